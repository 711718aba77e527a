/*
 * Checks that folders opened below a root are real ones, and that a link on the way stops the
 * walk, even a link that stays inside the root. Each test opens the root once, then opens relative
 * paths through its descriptor, first on a still tree and then while a child process keeps
 * swapping a folder for a link. In the second test files are committed through the opened
 * descriptor, and the folder outside must stay empty. The tests run once for each way of walking,
 * chosen by a process-wide switch that is set before each test and put back after it.
 */
#include "common/beneath.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace common;
using testing_support::TempDir;

namespace {

// Both ways of walking: openat2 in one call, and the O_NOFOLLOW walk a kernel without it gets.
class Beneath : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { use_openat2(GetParam()); }
  void TearDown() override { use_openat2(true); }
};

// The table is indexed by the numeric value of `kind`, so its order must match the enum's. `{:?}`
// puts the path in quotes, as the expected texts have it.
std::string describe(const BeneathError& e) {
  static const char* kinds[] = {"missing", "link", "not a folder", "system"};
  return fmt::format("{} at {:?}", kinds[static_cast<int>(e.kind)], e.at);
}

}  // namespace

TEST_P(Beneath, OpensRealFoldersAndStopsAtLinksNamingWhere) {
  TempDir d;
  const fs::path root = d.path() / "root", outside = d.path() / "outside";
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "real");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "a/out");
  fs::create_directory_symlink("../real", root / "a/in");  // inside, and still refused
  std::ofstream(root / "a/file") << "x";
  auto top = open_root(root.string());
  ASSERT_TRUE(top);

  struct Case {
    std::string rel;
    bool create;
    std::string want;  // "" when it opens
  };
  // The error names the piece where the walk stopped, not the whole path: `a/out/x` stops at
  // `a/out`. An empty path opens the root itself, and doubled or trailing slashes do not matter. A
  // path that climbs above the root is refused as a whole.
  for (const Case& c : std::vector<Case>{
           {"", false, ""},
           {"a//b/", false, ""},
           {"a/out", false, "link at \"a/out\""},
           {"a/out/x", true, "link at \"a/out\""},
           {"a/in/x", true, "link at \"a/in\""},
           {"a/file/x", true, "not a folder at \"a/file\""},
           {"a/none/x", false, "missing at \"a/none\""},
           {"a/../..", false, "system at \"a/../..\""},
       }) {
    SCOPED_TRACE(c.rel);
    auto r = open_folder_beneath(*top, c.rel, c.create);
    EXPECT_EQ(r ? "" : describe(r.error()), c.want);
  }
  // With `create` set, a walk that followed `a/out` would have made `x` in here.
  EXPECT_TRUE(fs::is_empty(outside));

  // Made piece by piece, and said so; a second open finds it made.
  auto made = open_folder_beneath(*top, "a/new/deeper", true);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->made);
  EXPECT_TRUE(fs::is_directory(root / "a/new/deeper"));
  auto again = open_folder_beneath(*top, "a/new/deeper", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
}

// A file committed through a folder's descriptor stays in that folder while another process
// exchanges the folder with a link to a folder outside, again and again.
TEST_P(Beneath, WritesThroughAnOpenFolderNeverFollowASwap) {
  TempDir d;
  const fs::path root = d.path() / "root", outside = d.path() / "outside";
  fs::create_directories(root / "game/data");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "game/data.swap");
  auto top = open_root(root.string());
  ASSERT_TRUE(top);

  const std::string a = (root / "game/data").string(), b = (root / "game/data.swap").string();
  const pid_t child = ::fork();
  if (child == 0) {
    // The exchange swaps both names in one step, so `game/data` always exists as either the folder
    // or the link. That is why a failed open below may only be of the kind Link. The loop has no
    // end; the parent has to kill the child.
    for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  int written = 0, refused = 0;
  for (int k = 0; k < 2000; ++k) {
    auto folder = open_folder_beneath(*top, "game/data", true);
    if (!folder) {
      EXPECT_EQ(folder.error().kind, BeneathError::Kind::Link) << describe(folder.error());
      ++refused;
      continue;
    }
    const fs::path target = root / "game/data" / fmt::format("f{}", k);
    // The target's path may lead through the link by now. Passing the open folder's descriptor
    // ties the file to the folder that was checked, whatever its name points to at the commit.
    auto f = AtomicFile::create(target, {.sync_folder = false, .folder = &folder->fd});
    ASSERT_TRUE(f) << f.error().chain();
    ASSERT_TRUE(f->write("bytes"));
    ASSERT_TRUE(f->commit());
    ++written;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_TRUE(fs::is_empty(outside));
  // The child can be killed after an odd or an even number of swaps, so the real folder may be
  // under either name.
  const fs::path real = fs::is_symlink(root / "game/data") ? root / "game/data.swap" : root / "game/data";
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(real)) ++files;
  // Each round uses its own file name, so the counts match only if every commit landed here and no
  // temporary file was left behind.
  EXPECT_EQ(files, static_cast<size_t>(written));
  // Only recorded, since the number of refusals depends on how the two processes happen to
  // interleave.
  RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Walks, Beneath, testing::Values(true, false),
                         [](const auto& walk) { return walk.param ? "openat2" : "piece_by_piece"; });
