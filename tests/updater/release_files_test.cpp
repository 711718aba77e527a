/*
 * Checks the rules that separate a release's own files from the player's. A parsed list answers
 * whether a path belongs to the release, read_installed() accepts a folder only if it has such a
 * list, and check_unpacked() compares a new release with its own list in both directions.
 * carry_foreign_entries() then uses the installed list to bring across whatever it does not hold.
 * The tests build small folders in a temporary place and compare the error texts as well as the
 * results.
 */
#include "updater/release_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace updater_test;
namespace rf = updater::release_files;

TEST(FileList, ReadsPathsAndFoldersAboveThem) {
  // The spellings are tidied while reading: a leading "./", a doubled or trailing slash and a
  // carriage return go, and blank lines and a bare "./" add nothing.
  auto list = rf::FileList::parse("brivane-launcher\n./share/\r\n\n  \nshare//data.bin\nlib/x/y.so\n./\n");
  ASSERT_TRUE(list) << list.error().chain();
  // paths() gives only what was listed, so lib and lib/x are missing here although holds() accepts
  // them as folders above lib/x/y.so. The list's own name is held without being listed, but only
  // at the top.
  EXPECT_EQ(list->paths(),
            (std::set<std::string, std::less<>>{"brivane-launcher", "share", "share/data.bin", "lib/x/y.so"}));
  for (const char* held :
       {"brivane-launcher", "share", "share/data.bin", "lib", "lib/x", "lib/x/y.so", "release-files.txt"})
    EXPECT_TRUE(list->holds(held)) << held;
  // Neighbours by prefix are not held: "li" is no folder above "lib/x/y.so", nor "lib/x/y" one.
  for (const char* foreign :
       {".env", "li", "lib/x/y", "lib/x/y.so.bak", "share/data.bin/x", "sharex", "lib/release-files.txt"})
    EXPECT_FALSE(list->holds(foreign)) << foreign;
}

TEST(FileList, RefusesLinesThatLeaveTheFolder) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"a\n/etc/passwd\n", "release-files.txt line 2: absolute name"},
      {"../up\n", "line 1: name with a \".\" or \"..\" part"},
      {"a/./b\n", "line 1: name with"},
      {"share/../../x\n", "line 1: name with"},
      {std::string("ok\na\0b\n", 7), "line 2: a control character"},
      {"a\tb\n", "line 1: a control character"},
  };
  for (const auto& c : cases) {
    auto list = rf::FileList::parse(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_NE(list.error().chain().find(c.error), std::string::npos) << list.error().chain();
  }
}

TEST(OwnFolder, OnlyAFolderWithAListIsTheLaunchers) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  // The program alone does not make the folder the launcher's; a folder such as a shared bin would
  // pass if it did.
  write_text(tmp / "bin/brivane-launcher", "x");
  auto r = rf::read_installed(tmp / "bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (tmp / "bin").string() +
                                   " is not the launcher's own application folder (it holds no release-files.txt); "
                                   "nothing was changed");
  // A folder named so is refused, not read; an oversized one too.
  fs::create_directories(tmp / "bin/release-files.txt");
  EXPECT_FALSE(rf::read_installed(tmp / "bin"));
  fs::remove(tmp / "bin/release-files.txt");
  write_text(tmp / "bin/release-files.txt", "brivane-launcher\n");
  auto ok = rf::read_installed(tmp / "bin");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_TRUE(ok->holds("brivane-launcher"));
}

TEST(UnpackedRelease, ItsListNamesExactlyWhatItCarries) {
  TempDir tmp;
  fs::path staged = tmp / "Lunvar";
  fs::create_directories(staged / "share/empty");
  write_text(staged / "brivane-launcher", "x");
  write_text(staged / "share/a", "a");
  fs::create_symlink("a", staged / "share/b");
  // Folders may be left out when a path below them is listed; an empty one must be listed.
  write_text(staged / "release-files.txt", "brivane-launcher\nshare/a\nshare/b\nshare/empty/\n");
  auto ok = rf::check_unpacked(staged);
  ASSERT_TRUE(ok) << ok.error().chain();

  write_text(staged / "release-files.txt", "brivane-launcher\nshare/a\nshare/b\n");
  auto r = rf::check_unpacked(staged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the update archive carries share/empty, which its release-files.txt does not name");

  // An empty folder may be listed without its trailing slash, so the one fault left is share/c,
  // which is listed but not there.
  write_text(staged / "release-files.txt", "brivane-launcher\nshare/a\nshare/b\nshare/empty\nshare/c\n");
  r = rf::check_unpacked(staged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the update archive's release-files.txt names share/c, which it does not carry");
}

class CarryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_ / "share");
    fs::create_directories(staged_ / "share");
    write_text(app_ / "brivane-launcher", "old");
    write_text(staged_ / "brivane-launcher", "new");
  }
  // The list is that of the installed release: what it names is left behind, and the rest of app_
  // is to appear in staged_.
  common::Status carry(const std::string& list) {
    auto l = rf::FileList::parse(list);
    EXPECT_TRUE(l);
    return rf::carry_foreign_entries(app_, *l, staged_);
  }
  TempDir tmp_;
  // Both folders lie in one temporary folder and so on one file system, without which hard links
  // between them could not be made.
  fs::path app_ = tmp_ / "app", staged_ = tmp_ / "staged";
};

TEST_F(CarryTest, LinksWhatIsNotTheReleasesAndLeavesTheInstalledFolderAlone) {
  write_text(app_ / "share/old", "release");
  write_text(app_ / "share/mine", "mine");
  write_text(app_ / "notes", "notes");
  fs::create_directories(app_ / "gone/deep");
  write_text(app_ / "gone/deep/kept", "kept");
  fs::create_directories(app_ / "locked");
  write_text(app_ / "locked/kept", "kept");
  // The folder has no write permission. An ordinary user cannot add entries to such a folder, so
  // its mode can only be applied to the new one once its contents are in.
  fs::permissions(app_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  write_text(app_ / "gone/released", "release");
  // The FIFO and the dangling link have to be carried as entries: opening the first would block,
  // and following the second would find nothing.
  ASSERT_EQ(::mkfifo((app_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/nowhere", app_ / "dangling");
  // gone is the release's only as the folder above gone/released. The staged release has no such
  // folder, so it must be made for gone/deep/kept, without the released file.
  ASSERT_TRUE(carry("brivane-launcher\nshare/old\ngone/released\n"));

  EXPECT_EQ(read_text(staged_ / "brivane-launcher"), "new");
  EXPECT_FALSE(fs::exists(staged_ / "share/old"));
  EXPECT_FALSE(fs::exists(staged_ / "gone/released"));
  EXPECT_EQ(read_text(staged_ / "share/mine"), "mine");
  EXPECT_EQ(read_text(staged_ / "notes"), "notes");
  EXPECT_EQ(read_text(staged_ / "gone/deep/kept"), "kept");
  EXPECT_EQ(read_text(staged_ / "locked/kept"), "kept");
  EXPECT_EQ(fs::status(staged_ / "locked").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_fifo(staged_ / "pipe"));
  EXPECT_EQ(fs::read_symlink(staged_ / "dangling"), "/nowhere");
  // The same files, not copies; the installed folder still has every name.
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((app_ / "share/mine").c_str(), &a), 0);
  ASSERT_EQ(::stat((staged_ / "share/mine").c_str(), &b), 0);
  // Equal inode numbers mean hard links: one file under two names, so no data is copied and the
  // installed folder keeps its own entry.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(read_text(app_ / "share/old"), "release");
  EXPECT_EQ(read_text(app_ / "gone/deep/kept"), "kept");
}

TEST_F(CarryTest, ATakenPlaceIsRefusedByName) {
  write_text(app_ / "share/mine", "mine");
  write_text(staged_ / "share/mine", "release");
  // brivane-launcher is also in both folders but is listed, so it is no clash. share/mine is not
  // listed and its place is taken.
  auto r = carry("brivane-launcher\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("share/mine is not part of the installed release"), std::string::npos)
      << r.error().chain();
  EXPECT_EQ(read_text(app_ / "share/mine"), "mine");

  // A folder of the player's where the new release has a file.
  fs::remove(staged_ / "share/mine");
  fs::remove_all(staged_ / "share");
  write_text(staged_ / "share", "file");
  r = carry("brivane-launcher\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("the folder share is not part of the installed release"), std::string::npos)
      << r.error().chain();

  // A file of the player's below a folder of the release, where the new release has a file.
  r = carry("brivane-launcher\nshare/\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find(
                "share/mine is not part of the installed release, and the new release has a file at share"),
            std::string::npos)
      << r.error().chain();
}

}  // namespace
