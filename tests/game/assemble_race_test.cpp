// Another process changing the install root while assembly runs: a game folder swapped for a
// link to a folder outside the root, back and forth, while an update is written. Nothing may
// land outside, and a run that answers ok leaves exactly the release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "content_support.hpp"
#include "game/assemble.hpp"
#include "game/verify.hpp"

using namespace content_test;
namespace assemble = game::assemble;

namespace {

std::string bytes_of(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 11;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A child process that exchanges two names as fast as it can until it is killed.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b) {
    // Only system calls after fork: the test process has other threads.
    const std::string sa = a.string(), sb = b.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::syscall(SYS_renameat2, AT_FDCWD, sa.c_str(), AT_FDCWD, sb.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Swapper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(AssembleRace, FolderSwappedForALinkOutsideLeadsNoWriteOutOfTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
  const fs::path resources = root / "Dofus.app/Contents/Resources";
  fs::create_directories(resources / "data");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, resources / "data.swap");

  // Each trial is an update: every file changes, so every one is written again. Small files
  // are built beside one another; the big one by chunk ranges on several workers.
  constexpr int kTrials = 12;
  int ok_runs = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Blob> blobs;
    for (int k = 0; k < 48; ++k)
      blobs.push_back(chunked_blob(root, bytes_of(6000, trial * 100 + k), 4096,
                                   fmt::format("Dofus.app/Contents/Resources/data/f{}.d2p", k)));
    blobs.push_back(chunked_blob(root, bytes_of(size_t{33} << 20, trial), size_t{4} << 20,
                                 "Dofus.app/Contents/Resources/data/big.d2p"));
    const Manifest m = manifest_of(std::move(blobs));

    common::Status run;
    {
      Swapper swapper(resources / "data", resources / "data.swap");
      run = assemble::assemble_all(root, m, manifest::Platform::Macos);
    }
    // The real folder back under its name.
    if (fs::is_symlink(resources / "data")) {
      fs::rename(resources / "data", resources / "data.tmp");
      fs::rename(resources / "data.swap", resources / "data");
      fs::rename(resources / "data.tmp", resources / "data.swap");
    }
    ASSERT_TRUE(fs::is_empty(outside)) << (run ? "ok" : run.error().message());
    if (run) {
      ++ok_runs;
      auto report = game::verify::verify_install(root, m, manifest::Platform::Macos);
      ASSERT_TRUE(report) << report.error().chain();
      EXPECT_EQ(report->mismatches.size(), 0u);
    } else {
      EXPECT_NE(run.error().message().find("is a link"), std::string::npos) << run.error().message();
    }
  }
  // Without the swapping, the same update goes through.
  std::vector<Blob> calm;
  for (int k = 0; k < 4; ++k)
    calm.push_back(
        chunked_blob(root, bytes_of(3000, k), 1024, fmt::format("Dofus.app/Contents/Resources/data/f{}.d2p", k)));
  const Manifest m = manifest_of(std::move(calm));
  ASSERT_TRUE(assemble::assemble_all(root, m, manifest::Platform::Macos));
  EXPECT_EQ(game::verify::verify_install(root, m, manifest::Platform::Macos)->mismatches.size(), 0u);
  RecordProperty("ok_runs", ok_runs);
}
