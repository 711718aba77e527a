// What interrupted runs leave: the launcher's temporaries found by their names (and nothing of
// the player's taken for one), the pending list of written game files, and uninstall of a
// chosen folder after an interrupted run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "content_support.hpp"
#include "game/install_root.hpp"
#include "game/leftovers.hpp"
#include "game/pending.hpp"
#include "game/uninstall.hpp"

using namespace content_test;
namespace leftovers = game::leftovers;

namespace {

// 64 lower-case hex digits (60 + 4), the shape of an object's name in the store.
const std::string kHex = std::string(60, 'a') + "0f19";

// Lists what is not a folder, relative to the root. Folders left empty do not show up, so tests
// that care about them check for them separately.
std::set<std::string> all_files(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Each kind has near misses that differ in one respect: a process number that is missing or not a
// number, a stem that is no hash or is in capitals, no leading dot, or nothing between the dot and
// the suffix. A name matches one kind at most.
TEST(Leftovers, NamesOfTheLaunchersTemporariesOnly) {
  struct Case {
    std::string name;
    bool scratch, temp, staging;
  } cases[] = {
      {kHex + ".4120.7.tmp", true, false, false},
      {kHex + ".tmp", false, false, false},
      {kHex + ".x.7.tmp", false, false, false},
      {"notes.4120.7.tmp", false, false, false},
      {std::string(64, 'A') + ".1.2.tmp", false, false, false},
      {".DofusInvoker.swf.4120.0.brivane-tmp", false, true, false},
      {"DofusInvoker.swf.4120.0.brivane-tmp", false, false, false},
      {".a.brivane-tmp", false, false, false},
      {".Air.framework.tar.brivane-untar", false, false, true},
      {".brivane-untar", false, false, false},
      {"Air.framework.tar.brivane-untar", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leftovers::is_store_scratch(c.name), c.scratch);
    EXPECT_EQ(leftovers::is_assembly_temp(c.name), c.temp);
    EXPECT_EQ(leftovers::is_staging(c.name), c.staging);
  }
}

TEST(Leftovers, SweepTakesOursAndLeavesThePlayersFiles) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path ui = root / "Dofus.app/Contents/Resources/ui";
  write_file(root / "_cas/aa" / (kHex + ".99.3.tmp"), "partial");
  write_file(root / "_cas/aa" / kHex, "object");
  write_file(ui / ".theme.xml.99.1.brivane-tmp", "partial");
  // The next line takes all permissions from the inner folder. Unless the test runs as root, the
  // sweep has to give itself access before it can delete the file inside.
  write_file(ui / ".Air.tar.brivane-untar/locked/f", "unpacked");
  ::chmod((ui / ".Air.tar.brivane-untar/locked").c_str(), 0);
  write_file(ui / "theme.xml.bak", "mine");
  write_file(ui / ".hidden", "mine");
  // This temporary and the next one lie outside the folders handed to sweep, which must look in
  // those two places by itself.
  write_file(root / "installed-manifest.json.tmp", "{");
  write_file(root / "Dofus.app/Contents/Resources/config-custom.xml.tmp", "<");

  // theme.xml itself does not exist; its folder is enough. A destination whose folder is missing
  // and one that climbs out of the root are dropped without an error.
  auto folders = leftovers::folders_of(root, {"Dofus.app/Contents/Resources/ui/theme.xml", "gone/x", "../x"});
  EXPECT_EQ(folders, std::set<fs::path>{ui});
  auto swept = leftovers::sweep(root, folders);
  ASSERT_TRUE(swept) << swept.error().chain();
  // One store scratch file, one assembly temporary, one staging folder counted once whatever it
  // holds, and the .tmp files of the manifest and of config-custom.xml: 5.
  EXPECT_EQ(*swept, 5u);
  EXPECT_TRUE(fs::exists(root / "_cas/aa" / kHex));
  EXPECT_TRUE(fs::exists(ui / "theme.xml.bak"));
  EXPECT_TRUE(fs::exists(ui / ".hidden"));
  EXPECT_FALSE(fs::exists(ui / ".Air.tar.brivane-untar"));
  EXPECT_FALSE(fs::exists(root / "installed-manifest.json.tmp"));
}

TEST(PendingList, GrowsBeforeARunAndKeepsOnlyWhatTheInstalledManifestLacks) {
  TempDir tmp;
  // No file yet reads as an empty list.
  EXPECT_TRUE(game::pending::read(tmp.path()).empty());
  ASSERT_TRUE(game::pending::List::at(tmp.path()).add({"a", "b"}));
  // "b" is already listed, so it keeps its place and is not repeated.
  ASSERT_TRUE(game::pending::List::at(tmp.path()).add({"b", "c"}));
  EXPECT_EQ(game::pending::read(tmp.path()), (std::vector<std::string>{"a", "b", "c"}));
  Manifest m = manifest_of(
      {{hx('1'), 3, std::nullopt, hx('2'), {{Platform::Macos, "a", 0100644}, {Platform::Windows, "c", 0100644}}},
       {hx('3'), 3, std::nullopt, hx('2'), {{Platform::Macos, "b", 0100644}}}});
  // settle drops the paths that the manifest places on macOS. It does so for "a" and "b", but "c"
  // is there for Windows only and so stays pending.
  ASSERT_TRUE(game::pending::List::at(tmp.path()).settle(m));
  EXPECT_EQ(game::pending::read(tmp.path()), std::vector<std::string>{"c"});
  ASSERT_TRUE(game::pending::List::at(tmp.path()).add({}));
  Manifest all = manifest_of({{hx('1'), 3, std::nullopt, hx('2'), {{Platform::Macos, "c", 0100644}}}});
  // "c" is now a macOS file too, which empties the list; the file is then removed, not kept with
  // no entries.
  ASSERT_TRUE(game::pending::List::at(tmp.path()).settle(all));
  EXPECT_FALSE(fs::exists(tmp.path() / "pending-destinations.json"));
}

// A run writes its additions while it downloads and puts them in place only once it has all
// the objects: until then the file is the list before, and a run that ends first leaves no
// temporary of it.
TEST(PendingList, PreparedAdditionsReplaceTheFileOnlyWhenCommitted) {
  TempDir tmp;
  ASSERT_TRUE(game::pending::List::at(tmp.path()).add({"a"}));
  // "a" is already pending and stands in the middle here, so the merged list shows whether old
  // entries come first and duplicates go: a, b, c.
  const std::vector<std::string> added = {"b", "a", "c"};
  {
    // This list goes out of scope without commit_add, standing for a run that ended early. The
    // check after the block finds the pending file alone, so the prepared temporary went with the
    // object.
    game::pending::List listed = game::pending::List::at(tmp.path());
    ASSERT_TRUE(listed.prepare_add(std::vector<std::string_view>(added.begin(), added.end())));
    EXPECT_EQ(game::pending::read(tmp.path()), std::vector<std::string>{"a"});
  }
  EXPECT_EQ(all_files(tmp.path()), std::set<std::string>{"pending-destinations.json"});

  game::pending::List listed = game::pending::List::at(tmp.path());
  ASSERT_TRUE(listed.prepare_add(std::vector<std::string_view>(added.begin(), added.end())));
  ASSERT_TRUE(listed.commit_add());
  EXPECT_EQ(game::pending::read(tmp.path()), (std::vector<std::string>{"a", "b", "c"}));
  // The list object answers with the merged names as well, not just the file read back.
  EXPECT_EQ(listed.entries(), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(all_files(tmp.path()), std::set<std::string>{"pending-destinations.json"});
}

// The list reads as it always did: one-space indented JSON with a final line feed, texts that
// need escaping escaped.
TEST(PendingList, TextIsTheIndentedJsonItWasBefore) {
  TempDir tmp;
  // A quote, a backslash, a tab and a control character need escapes in JSON, while the accented
  // letter and the arrow are UTF-8 that dump writes as it is.
  const std::vector<std::string> names = {"Dofus.app/Contents/Info.plist", "quote\"back\\slash", "tab\tbell\x07",
                                          "caf\xC3\xA9/\xE2\x86\x92.txt"};
  ASSERT_TRUE(game::pending::List::at(tmp.path()).add(std::vector<std::string_view>(names.begin(), names.end())));
  std::ifstream in(tmp.path() / "pending-destinations.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, nlohmann::ordered_json({{"destinations", names}}).dump(1) + "\n");
  EXPECT_EQ(game::pending::read(tmp.path()), names);
}

TEST(Uninstall, AChosenFolderAfterAnInterruptedRunKeepsOnlyThePlayersFiles) {
  TempDir tmp;
  const fs::path root = tmp.path() / "Games";
  write_file(root / "notes.txt", "mine");
  // A run that wrote two game files and a temporary, then died before installed-manifest.json.
  ASSERT_TRUE(game::pending::List::at(root).add({"Dofus.app/Contents/Info.plist", "Dofus.app/Contents/MacOS/Dofus"}));
  // Of the two listed files just this one was written; MacOS/Dofus has only its temporary.
  // Uninstall must accept a listed file that is not there.
  write_file(root / "Dofus.app/Contents/Info.plist", "<plist/>");
  write_file(root / "Dofus.app/Contents/MacOS/.Dofus.7.0.brivane-tmp", "part");
  write_file(root / "_cas/aa" / (kHex + ".7.1.tmp"), "part");
  write_file(root / ".brivane-install.lock", "");
  ASSERT_TRUE(game::uninstall::remove_installation(root));
  EXPECT_EQ(all_files(root), std::set<std::string>{"notes.txt"});
  // all_files would not show empty folders, so this checks that the folders emptied by the removal
  // went too.
  EXPECT_FALSE(fs::exists(root / "Dofus.app"));

  // A root the launcher made goes whole, whatever it holds.
  const fs::path own = tmp.path() / "own";
  ASSERT_TRUE(game::install_root::ensure(own));
  EXPECT_TRUE(game::install_root::created_by_launcher(own));
  // No list or manifest names this file, so it can go only because the whole root does.
  write_file(own / "Dofus.app/Contents/Resources/ui/my-mod.css", "x");
  ASSERT_TRUE(game::uninstall::remove_installation(own));
  EXPECT_FALSE(fs::exists(own));
  // An existing folder is not marked.
  ASSERT_TRUE(game::install_root::ensure(root));
  // The root is still there because notes.txt was kept, so ensure finds a folder it did not make.
  EXPECT_FALSE(game::install_root::created_by_launcher(root));
}

}  // namespace
