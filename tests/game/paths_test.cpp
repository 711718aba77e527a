/*
 * Checks how a channel name turns into an install root and how a manifest's destination turns into
 * a path that may be written. The pure mapping functions work on text alone, while
 * resolve_parent_within and ParentFolders look at the real folders on the disk and refuse links
 * among them. The tests of those two build a tree with links beside real folders, then check that
 * nothing was created behind a link. The install root test works on the process's own environment
 * and leaves HOME unset at its end, so a test that needs HOME has to set it itself.
 */
#include "game/paths.hpp"

#include <gtest/gtest.h>

#include "sys/environment.hpp"
#include "content_support.hpp"

using game::Channel;
namespace paths = game::paths;
namespace fs = std::filesystem;

// Only "beta" selects Beta, in any mix of capitals. Spaces are not trimmed, and an absent, empty
// or unknown text falls back to Live without an error.
TEST(Channel, ParseAndLabels) {
  struct Case {
    std::optional<std::string_view> text;
    Channel want;
  };
  for (auto [text, want] : std::vector<Case>{{std::nullopt, Channel::Live},
                                             {"", Channel::Live},
                                             {"live", Channel::Live},
                                             {"staging", Channel::Live},
                                             {" beta", Channel::Live},
                                             {"beta ", Channel::Live},
                                             {"beta", Channel::Beta},
                                             {"Beta", Channel::Beta},
                                             {"BETA", Channel::Beta}}) {
    SCOPED_TRACE(text ? std::string(*text) : "<none>");
    EXPECT_EQ(Channel::parse(text), want);
  }
  EXPECT_EQ(Channel(Channel::Live).label(), "live");
  EXPECT_EQ(Channel(Channel::Beta).label(), "beta");
  EXPECT_EQ(Channel{}, Channel::Live);
}

TEST(InstallRoot, FromVariablesOrHome) {
  // The shell that starts the tests may have these set, and either one would win over HOME.
  sys::environment::unset("BRIVANE_GAME_INSTALL_DIR");
  sys::environment::unset("BRIVANE_GAME_BETA_INSTALL_DIR");
  sys::environment::set("HOME", "/Users/p");
  EXPECT_EQ(*paths::install_root_for(Channel::Live), fs::path("/Users/p/Library/Application Support/Brivane/game"));
  EXPECT_EQ(*paths::install_root_for(Channel::Beta),
            fs::path("/Users/p/Library/Application Support/Brivane/game-beta"));
  EXPECT_EQ(paths::content_root(*paths::install_root_for(Channel::Live)),
            fs::path("/Users/p/Library/Application Support/Brivane/game/Dofus.app/Contents/Resources"));

  // Taken unchanged, and only for its own channel.
  sys::environment::set("BRIVANE_GAME_INSTALL_DIR", "/Volumes/Other/ game ");
  EXPECT_EQ(*paths::install_root_for(Channel::Live), fs::path("/Volumes/Other/ game "));
  EXPECT_EQ(*paths::install_root_for(Channel::Beta),
            fs::path("/Users/p/Library/Application Support/Brivane/game-beta"));
  sys::environment::set("BRIVANE_GAME_BETA_INSTALL_DIR", "/b");
  EXPECT_EQ(*paths::install_root_for(Channel::Beta), fs::path("/b"));

  // An empty variable counts as unset.
  sys::environment::set("BRIVANE_GAME_INSTALL_DIR", "");
  EXPECT_EQ(*paths::install_root_for(Channel::Live), fs::path("/Users/p/Library/Application Support/Brivane/game"));

  sys::environment::unset("BRIVANE_GAME_INSTALL_DIR");
  sys::environment::unset("BRIVANE_GAME_BETA_INSTALL_DIR");
  sys::environment::unset("HOME");
  // With both variables and HOME gone, neither channel has a root to fall back on, and both give
  // the same error.
  for (Channel c : {Channel(Channel::Live), Channel(Channel::Beta)}) {
    auto r = paths::install_root_for(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HOME env var not set on macOS");
  }
}

TEST(StorePaths, ObjectPathBelowTheStoreFolder) {
  // The first two digits differ from the rest and from each other, so a folder name cut from the
  // wrong place would show: the folder is "0f", and the file keeps all 64 digits.
  std::string hex(64, 'a');
  hex[0] = '0';
  hex[1] = 'f';
  EXPECT_EQ(paths::cas_object_path("/r", manifest::ContentHash::parse("b3:" + hex).value()),
            fs::path("/r") / "_cas" / "0f" / hex);
}

TEST(StorePaths, DestinationMappingAndRefusals) {
  // destination_abs just joins and skips empty pieces; it refuses nothing. "a//b/" maps to a path
  // here, while check_destination below turns down both "a//b" and "a/".
  EXPECT_EQ(paths::destination_abs("/r", "a//b/"), fs::path("/r/a/b"));
  EXPECT_EQ(paths::destination_abs("/r", "Dofus.app/Contents/MacOS/Dofus"),
            fs::path("/r/Dofus.app/Contents/MacOS/Dofus"));
  // Joined as path's own operator would: no doubled separator after a root ending in one, none
  // before the first piece below an empty root.
  EXPECT_EQ(paths::destination_abs("/r/", "a/b").native(), (fs::path("/r/") / "a" / "b").native());
  // The texts are compared through native() because path equality goes piece by piece and would
  // take "/r//a" for "/r/a". The leading slash gives an empty piece that is skipped, so the result
  // stays relative: "a/b".
  EXPECT_EQ(paths::destination_abs("", "/a/b").native(), (fs::path("") / "a" / "b").native());
  EXPECT_EQ(paths::destination_abs("/r", "").native(), "/r");

  // Near misses of the refused names. _cas and the manifest's temporary are reserved as the first
  // piece only, "..x" and "x.." are not "..", and the launcher's suffix counts only at the end of
  // a name.
  for (std::string ok :
       {"a", "a/b/c.txt", "Dofus.app/Contents/Resources/ui/x", "x/_cas", ".hidden/..x/x..", "_casx",
        "Dofus.app/Contents/Resources/config-custom.xml", "x/installed-manifest.json.tmp", "a.brivane-tmp.txt"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(paths::check_destination(ok));
  }
  // The explicit length 3 keeps the zero byte in "a\0b"; without it the text would end at "a" and
  // be a good destination.
  for (std::string bad :
       {std::string("../../x"), std::string("/etc/x"), std::string("a/./b"), std::string("a/../b"), std::string("a//b"),
        std::string("a/"), std::string(""), std::string("."), std::string("a\\b"), std::string("a\0b", 3),
        std::string("_cas/ab/x"), std::string("installed-manifest.json"), std::string(".."),
        // The launcher's own places: its temporaries and staging folders anywhere.
        std::string("_cas"), std::string("installed-manifest.json.tmp"), std::string("installed-manifest.json/x"),
        std::string("Dofus.app/Contents/Resources/config-custom.xml.tmp"), std::string("ui/.a.txt.1.2.brivane-tmp"),
        std::string("ui/.x.tar.brivane-untar/a"),
        // The run's own files in the root: the pending list, the lock file, the root marker.
        std::string("pending-destinations.json"), std::string(".brivane-install.lock/x"),
        std::string(".brivane-created-root"), std::string("installed-files.index"),
        std::string("installed-files.index.tmp")}) {
    SCOPED_TRACE(bad);
    auto r = paths::check_destination(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refused"), std::string::npos);
  }
}

// No link is followed on the way to a game file, wherever it leads: out of the root, to a
// folder inside it, into the store, or to the root itself.
TEST(StorePaths, FoldersOnTheWayMustBeRealFolders) {
  // Four links, one for each place a link can lead: outside the root, a folder inside it, the
  // store, and the root itself.
  content_test::TempDir tmp;
  fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink("inner", root / "in");
  fs::create_directories(root / "_cas" / "ab");
  fs::create_directory_symlink("_cas/ab", root / "objects");
  fs::create_directory_symlink(".", root / "here");

  for (std::string_view dest :
       {"out/sub/file", "in/sub/file", "objects/file", "here/installed-manifest.json", "here/notes.txt"}) {
    SCOPED_TRACE(dest);
    auto refused = paths::resolve_parent_within(root, dest, true);
    ASSERT_FALSE(refused);
    // The link is the first piece of each destination: for "out/sub/file" the message must name
    // root/out, not the folder below it.
    const fs::path link = root / dest.substr(0, dest.find('/'));
    EXPECT_EQ(refused.error().message(),
              fmt::format("destination {} refused: {} is a link (game files are written only through real folders)",
                          dest, link.string()));
  }
  // Folders may be created in these calls, so this shows that the refusal came before any was made
  // through a link.
  EXPECT_FALSE(fs::exists(root / "inner" / "sub"));
  EXPECT_TRUE(fs::is_empty(outside));

  auto good = paths::resolve_parent_within(root, "inner/sub/file", true);
  ASSERT_TRUE(good) << good.error().chain();
  // The answer includes the file's name, though only the folders above it are created.
  EXPECT_EQ(*good, root / "inner" / "sub" / "file");
  EXPECT_TRUE(fs::is_directory(root / "inner" / "sub"));

  EXPECT_TRUE(paths::ensure_store_folder(root));
  fs::remove_all(root / "_cas");
  // The store folder becomes a link to an empty folder. Both ensure calls must refuse it, or
  // objects would be written outside the root.
  fs::create_directory_symlink(outside, root / "_cas");
  auto linked = paths::ensure_store_folder(root);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "store folder " + (root / "_cas").string() + " refused: it is a link");
  EXPECT_FALSE(paths::ensure_object_folder(root, manifest::ContentHash::of("x")));
  EXPECT_TRUE(fs::is_empty(outside));

  // Without creating: a missing folder simply means the file cannot be there.
  auto absent = paths::resolve_parent_within(root, "nope/deeper/file", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(fs::exists(root / "nope"));
}

// One resolution serves every file of a folder: each refusal still names its own destination,
// links on the way are refused for each, and a folder counts as fresh only when this
// set made it.
TEST(StorePaths, ParentFoldersJudgeEachDestinationOnce) {
  content_test::TempDir tmp;
  fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
  fs::create_directories(root / "old");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(".", root / "here");
  { std::ofstream(root / "plain"); }

  paths::ParentFolders folders(root, /*create=*/true);
  // Both files share one linked folder, so the second refusal may rest on what the first call
  // found. It must still name out/b, not out/a.
  for (std::string_view dest : {"out/a", "out/b"}) {
    auto refused = folders.resolve(dest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("destination {} refused: {} is a link (game files are written only through real folders)",
                          dest, (root / "out").string()));
  }
  // "plain" is a regular file, which gets a message of its own, apart from the one for links.
  auto not_folder = folders.resolve("plain/x");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(),
            fmt::format("destination plain/x refused: {} is not a folder", (root / "plain").string()));
  EXPECT_FALSE(folders.resolve("here/installed-manifest.json"));
  EXPECT_FALSE(folders.resolve("here/notes.txt"));

  auto made = folders.resolve("new/deep/a");
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(made->fresh);
  EXPECT_EQ(made->file, root / "new" / "deep" / "a");
  EXPECT_TRUE(folders.resolve("new/deep/b")->fresh);  // the same folder, resolved once
  // "old" was there before the set was made, and the parent of "top" is the root itself, so
  // neither counts as fresh.
  EXPECT_FALSE(folders.resolve("old/a")->fresh);
  EXPECT_FALSE(folders.resolve("top")->fresh);
  EXPECT_TRUE(fs::is_empty(outside));

  // A set made later finds the folder there.
  paths::ParentFolders again(root, /*create=*/true);
  // The folder is the one the first set created, which shows that freshness belongs to a set and
  // is not read from the disk.
  EXPECT_FALSE(again.resolve("new/deep/c")->fresh);
}
