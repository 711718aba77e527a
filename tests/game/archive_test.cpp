// The two tar runs: unpacking beside the archive and the listing an uninstall removes by, both
// deaf to the user's TAR_OPTIONS.
#include "game/archive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "content_support.hpp"
#include "game/uninstall.hpp"
#include "sys/environment.hpp"

using namespace content_test;

namespace {

// A tar archive of `files` (path, bytes), made by /usr/bin/tar itself (test set-up only).
std::string make_archive(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path src = scratch / "src";
  std::string names;
  for (const auto& [rel, bytes] : files) {
    write_file(src / rel, bytes);
    names += " '" + rel + "'";
  }
  std::string cmd = "cd '" + src.string() + "' && TAR_OPTIONS= /usr/bin/tar -cf ../made.tar" + names;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove_all(src);
  std::string archive = read_file(scratch / "made.tar");
  fs::remove(scratch / "made.tar");
  return archive;
}

// Sets TAR_OPTIONS for one test.
struct TarOptions {
  explicit TarOptions(const char* value) { sys::environment::set("TAR_OPTIONS", value); }
  ~TarOptions() { sys::environment::unset("TAR_OPTIONS"); }
};

}  // namespace

TEST(Archive, TarFailureNamesTheExitAndLeavesTheArchive) {
  TempDir tmp;
  write_file(tmp.path() / "bad.tar", std::string(1024, 'x'));
  auto r = game::archive::unpack(tmp.path() / "bad.tar");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("unpack {} failed: /usr/bin/tar exited exit status: 2: ", (tmp.path() / "bad.tar").string())))
      << r.error().message();
  EXPECT_TRUE(fs::exists(tmp.path() / "bad.tar"));
  EXPECT_EQ(game::archive::unpack("x.tar").error().message(), "archive x.tar has no parent directory");
}

TEST(Archive, ListingIsDeafToTarOptions) {
  TempDir tmp;
  write_file(tmp.path() / "fw.tar",
             make_archive(tmp.path(), {{"Frameworks/a.dylib", "a"}, {"Frameworks/Sub/b", "b"}, {"top.txt", "t"}}));
  // A verbose listing would put modes and owners where the names are.
  TarOptions verbose("-v");
  EXPECT_EQ(game::archive::top_names(tmp.path() / "fw.tar"), (std::set<std::string>{"Frameworks", "top.txt"}));
  EXPECT_TRUE(game::archive::top_names(tmp.path() / "missing.tar").empty());
}

TEST(Uninstall, RemovesWhatAnArchiveUnpackedWhateverTarOptionsSay) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  std::string archive = make_archive(tmp.path(), {{"Frameworks/lib.dylib", "library"}});
  Blob blob{ContentHash::of(archive), archive.size(), std::vector<ContentHash>{}, std::nullopt,
            {{Platform::Macos, "Contents/Frameworks.tar", 0100644}}};
  write_file(root / "Contents/Frameworks.tar", archive);
  write_file(root / "Contents/Frameworks/lib.dylib", "library");
  write_file(root / "Contents/players-notes.txt", "mine");
  write_file(root / "installed-manifest.json", manifest_of({blob}).serialize());

  TarOptions verbose("-v");
  ASSERT_TRUE(game::uninstall::remove_installation(root));
  EXPECT_FALSE(fs::exists(root / "Contents/Frameworks"));
  EXPECT_FALSE(fs::exists(root / "Contents/Frameworks.tar"));
  EXPECT_FALSE(fs::exists(root / "installed-manifest.json"));
  EXPECT_EQ(read_file(root / "Contents/players-notes.txt"), "mine");
}
