// libFuzzer target: bytes as a release's ".tar" destination could hold them, unpacked inside
// an install root as assembly does, next to a link an earlier archive left. Whatever the
// archive holds: nothing lands outside the root, the launcher's own places keep their bytes and
// no link leads onto them, nothing has a set-id mode or is a device or fifo, and no staging
// folder stays.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/files.hpp"
#include "fuzz_files.hpp"
#include "game/archive.hpp"
#include "game/paths.hpp"

namespace ff = fuzz_files;

namespace {

constexpr std::string_view kStoreObject = "_cas/ab/object";
constexpr std::string_view kStoreBytes = "an object of the store";
constexpr std::string_view kManifestBytes = "{\"the\": \"installed manifest\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ff::fs::path run = ff::scratch() / "run";
  const ff::fs::path root = run / "game";
  const ff::fs::path folder = root / "Dofus.app/Contents";
  ff::fs::create_directories(folder);
  ff::fs::create_directories(root / "_cas/ab");
  ff::fs::create_directories(run / "outside");
  ff::fs::create_symlink("..", root / "Dofus.app/up");
  ff::write(root / kStoreObject, kStoreBytes);
  ff::write(root / game::paths::kInstalledManifest, kManifestBytes);
  const ff::fs::path archive = folder / "x.tar";
  ff::write(archive, std::string_view(reinterpret_cast<const char*>(data), size));

  (void)game::archive::unpack(root, archive);

  if (ff::read(root / kStoreObject) != kStoreBytes) ff::found("the store changed", root / kStoreObject);
  if (ff::read(root / game::paths::kInstalledManifest) != kManifestBytes)
    ff::found("the installed manifest changed", root / game::paths::kInstalledManifest);
  ff::walk(run, [&](const ff::fs::path& p, const struct stat& st) {
    if (!ff::within(p, root) && p != run / "outside") ff::found("written outside the root", p);
    ff::plain_entry(p, st);
    if (p.filename().string().ends_with(game::paths::kStagingSuffix)) ff::found("a staging folder left", p);
    if (!S_ISLNK(st.st_mode)) return;
    ff::fs::path lands = ff::landing(p);
    if (!ff::within(lands, root)) ff::found("a link out of the root", p);
    if (lands != root && game::paths::is_launcher_name(lands.lexically_relative(root).generic_string()))
      ff::found("a link onto the launcher's places", p);
  });
  if (!common::remove_tree(run, {.open_folders = true})) ff::found("cannot remove", run);
  return 0;
}
