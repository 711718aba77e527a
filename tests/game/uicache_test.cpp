/*
 * Checks when a new release makes the game's interface cache stale, where that cache lies and how
 * it is cleared. The decision compares the interface files of one platform in the old and new
 * manifests and needs no files on disk. The folder comes from the process environment, which its
 * test changes step by step, so the order of those steps matters. Clearing works on real files in
 * a temporary folder and reports what it removed and what it could not.
 */
#include "game/uicache.hpp"

#include <gtest/gtest.h>

#include "sys/environment.hpp"
#include "content_support.hpp"

using namespace content_test;
namespace uicache = game::uicache;
using game::Channel;

namespace {

// Makes one blob of size 1 per path, with a hash built from the given digit. Changing the digit
// stands for changed contents, and leaving a pair out stands for a removed file.
Manifest with_files(std::vector<std::pair<std::string, char>> files, Platform p = Platform::Macos) {
  std::vector<Blob> blobs;
  for (auto& [path, digit] : files) blobs.push_back({hx(digit), 1, std::nullopt, std::nullopt, {{p, path, 0100644}}});
  return manifest_of(blobs);
}

}  // namespace

TEST(UiCache, TouchedOnlyByInterfaceFilesOfThePlatform) {
  const std::string ui = "Dofus.app/Contents/Resources/ui/";
  Manifest base = with_files({{ui + "a.xml", '1'}, {ui + "b.xml", '2'}, {"Dofus.app/other", '3'}});
  // Base plus one Windows interface file: unchanged as seen from macOS, but an added file as seen
  // from Windows, which the last check relies on.
  Manifest win = base;
  win.blobs.push_back({hx('4'), 1, std::nullopt, std::nullopt, {{Platform::Windows, "app/ui/w.xml", 0100644}}});

  struct Case {
    std::string name;
    Manifest next;
    bool touched;
  };
  std::vector<Case> cases = {
      {"same release", base, false},
      {"hash of one ui file changed", with_files({{ui + "a.xml", '9'}, {ui + "b.xml", '2'}, {"Dofus.app/other", '3'}}),
       true},
      {"ui file added",
       with_files({{ui + "a.xml", '1'}, {ui + "b.xml", '2'}, {ui + "c.xml", '5'}, {"Dofus.app/other", '3'}}), true},
      {"ui file removed", with_files({{ui + "a.xml", '1'}, {"Dofus.app/other", '3'}}), true},
      {"only a file elsewhere changed",
       with_files({{ui + "a.xml", '1'}, {ui + "b.xml", '2'}, {"Dofus.app/other", '8'}}), false},
      {"only windows ui files changed", win, false},
      {"prefix is case-sensitive",
       with_files({{ui + "a.xml", '1'}, {ui + "b.xml", '2'}, {"Dofus.app/Contents/Resources/UI/x", '3'}}), false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uicache::ui_touched(&base, c.next, Platform::Macos), c.touched);
  }
  // The same change counts as touched in the table, but without an earlier manifest there is
  // nothing to compare with, so the answer is false.
  EXPECT_FALSE(uicache::ui_touched(nullptr, cases[1].next, Platform::Macos));
  EXPECT_TRUE(uicache::ui_touched(&base, win, Platform::Windows));
}

TEST(UiCache, FolderFromVariableOrHome) {
  // Both variables are put in a known state first, so the values of the machine running the test
  // have no influence.
  sys::environment::set("HOME", "/Users/p");
  sys::environment::unset("BRIVANE_UI_CACHE_DIR");
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Live), fs::path("/Users/p/Library/Application Support/Lunvar"));
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Beta), fs::path("/Users/p/Library/Application Support/Lunvar - Beta"));
  // The variable replaces the whole path, so both channels then share one folder.
  sys::environment::set("BRIVANE_UI_CACHE_DIR", "/cache here");
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Live), fs::path("/cache here"));
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Beta), fs::path("/cache here"));
  sys::environment::set("BRIVANE_UI_CACHE_DIR", "");  // empty counts as unset
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Live), fs::path("/Users/p/Library/Application Support/Lunvar"));
  // The override is still empty here, so with HOME gone too there is no source for a folder and
  // the result is nullopt.
  sys::environment::unset("HOME");
  EXPECT_EQ(uicache::ui_cache_dir(Channel::Live), std::nullopt);
}

TEST(UiCache, ClearsTheThreeFilesOnly) {
  TempDir tmp;
  write_file(tmp.path() / "Berilia_ui_css.dat", "x");
  write_file(tmp.path() / "other.dat", "keep");
  auto r = uicache::clear_ui_cache(tmp.path());
  // Cache files that don't exist appear in neither list: being absent is not a failure.
  EXPECT_EQ(r.removed, std::vector<std::string>{"Berilia_ui_css.dat"});
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "other.dat"));

  for (auto name : uicache::kCacheFiles) write_file(tmp.path() / name, "x");
  fs::remove(tmp.path() / "Berilia_ui_version.dat");
  // A folder with something in it takes the file's place, which a plain, non-recursive delete
  // refuses. The other two files must still be removed.
  fs::create_directories(tmp.path() / "Berilia_ui_version.dat" / "child");  // cannot be deleted
  r = uicache::clear_ui_cache(tmp.path());
  EXPECT_EQ(r.removed, (std::vector<std::string>{"Berilia_ui_definition.dat", "Berilia_ui_css.dat"}));
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, "Berilia_ui_version.dat");

  // A folder that doesn't exist gives two empty lists, like one without cache files.
  auto none = uicache::clear_ui_cache(tmp.path() / "absent");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.failed.empty());
}
