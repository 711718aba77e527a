// libFuzzer target: bytes as a downloaded update archive could hold them, unpacked into an
// empty folder as an update install does. Whatever the archive holds, nothing is written
// outside that folder, nothing there has a set-id mode or is a device or fifo, and no link
// there leads out of it.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "fuzz_files.hpp"
#include "updater/unpack.hpp"

namespace ff = fuzz_files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ff::fs::path run = ff::scratch() / "run";
  const ff::fs::path dest = run / "dest";
  ff::fs::create_directories(dest);
  ff::fs::create_directories(run / "outside");

  common::Fd archive(::memfd_create("update-archive", MFD_CLOEXEC));
  if (!archive || !archive.write_all(std::string_view(reinterpret_cast<const char*>(data), size)))
    ff::found("memfd", run);
  (void)updater::unpack_archive(archive, dest, {.max_bytes = 1 << 20, .max_entries = 1000});

  ff::walk(run, [&](const ff::fs::path& p, const struct stat& st) {
    if (!ff::within(p, dest) && p != run / "outside") ff::found("written outside the folder", p);
    ff::plain_entry(p, st);
    if (S_ISLNK(st.st_mode) && !ff::within(ff::landing(p), dest)) ff::found("a link out of the folder", p);
  });
  if (!common::remove_tree(run, {.open_folders = true})) ff::found("cannot remove", run);
  return 0;
}
