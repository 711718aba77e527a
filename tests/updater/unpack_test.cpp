/*
 * Packs lists of entries into a gzip tar inside a temporary folder and has updater::unpack_archive
 * unpack it into "dest" beside it. A small file named "outside" stands next to "dest" as a
 * witness: after an unpacking, accepted or refused, tests can check that the folder holds nothing
 * new and that the witness kept its text. Refusals are told apart by a fragment of the error
 * chain, so an archive turned down for another reason fails the test. The last test judges link
 * targets directly, with no archive.
 */
#include "updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace updater_test;

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dest_);
    write_text(tmp_ / "outside", "keep me");
  }

  // Overwrites the same archive file on each call but leaves dest_ as it is, so a test that
  // unpacks twice must empty dest_ in between.
  common::Result<std::string> unpack(const std::vector<Entry>& entries, updater::UnpackLimits limits = {}) {
    write_text(tmp_ / "a.tar.gz", make_tar_gz(entries));
    auto fd = common::Fd::open(tmp_ / "a.tar.gz", O_RDONLY);
    EXPECT_TRUE(fd);
    return updater::unpack_archive(*fd, dest_, limits);
  }

  // Nothing appeared beside the destination, and the file there is unchanged.
  void expect_nothing_outside() {
    // The order of a directory iteration is unspecified, hence the sort. The expected list
    // includes "a.tar.gz", so unpack() must have run first.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.tar.gz", "dest", "outside"}));
    EXPECT_EQ(read_text(tmp_ / "outside"), "keep me");
  }

  // lstat reads a link's own mode, not its target's. The mask keeps the setuid, setgid and sticky
  // bits, so a leftover 04000 would show up as 04755 instead of 0755.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // tmp_ must stay declared before dest_, whose initializer uses it.
  TempDir tmp_;
  fs::path dest_ = tmp_ / "dest";
};

TEST_F(UnpackTest, UnpacksAnApplicationFolderWithMaskedModes) {
  // "Lunvar/share" has no entry of its own, so its files also need the parent folder created for
  // them. The leading "./" and trailing "/" of the first name must not reach the returned folder
  // name.
  auto top = unpack({
      dir("./Lunvar/", 0777),
      dir("Lunvar/bin", 02775),
      file("Lunvar/bin/brivane-launcher", "#!/bin/sh\n", 04777),
      file("Lunvar/share/data.txt", "data", 0666),
      file("Lunvar/private.txt", "p", 0600),
      dir("Lunvar/Frameworks/A"),
      sym("Lunvar/Frameworks/Current", "A"),
      sym("Lunvar/share/run", "../bin/brivane-launcher"),
      sym("Lunvar/Frameworks/A/up", "../../share/./data.txt"),
      hard("Lunvar/share/copy.txt", "Lunvar/share/data.txt"),
  });
  ASSERT_TRUE(top) << top.error().chain();
  EXPECT_EQ(*top, "Lunvar");
  fs::path app = dest_ / "Lunvar";
  EXPECT_EQ(read_text(app / "bin/brivane-launcher"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(app), 0755u);
  EXPECT_EQ(mode_of(app / "bin"), 0755u);
  EXPECT_EQ(mode_of(app / "bin/brivane-launcher"), 0755u);
  EXPECT_EQ(mode_of(app / "share/data.txt"), 0644u);
  // Modes are normalized in both directions: 0600 gains read bits here, while 0666 loses write
  // bits above.
  EXPECT_EQ(mode_of(app / "private.txt"), 0644u);
  EXPECT_EQ(fs::read_symlink(app / "Frameworks/Current"), "A");
  EXPECT_EQ(read_text(app / "share/run"), "#!/bin/sh\n");
  // From Lunvar/Frameworks/A, two steps up reach Lunvar, then share/data.txt: a target may climb
  // as long as it stays within the top folder.
  EXPECT_EQ(read_text(app / "Frameworks/A/up"), "data");
  EXPECT_EQ(read_text(app / "share/copy.txt"), "data");
  expect_nothing_outside();
}

TEST_F(UnpackTest, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error;
  };
  // In "dot-dot after a name", s links to ".", so on disk "s/.." is the parent of App, while
  // counting name parts would give App itself. That is why ".." is refused once a name has come
  // before it.
  const std::vector<Case> cases = {
      {"dot-dot name", {dir("App"), file("App/../../outside", "x")}, "\"..\" part"},
      {"dot-dot at the start", {file("../outside", "x")}, "\"..\" part"},
      {"absolute name", {file("/tmp/brv-absolute-entry", "x")}, "absolute name"},
      {"link to an absolute path", {dir("App"), sym("App/l", "/etc")}, "absolute path"},
      {"link above the folder", {dir("App"), sym("App/l", "../outside")}, "outside the application folder"},
      {"link far above",
       {dir("App"), dir("App/a"), sym("App/a/l", "../../../outside")},
       "outside the application folder"},
      {"dot-dot after a name", {dir("App"), sym("App/s", "."), sym("App/l", "s/../..")}, "after a name"},
      {"write through a link", {dir("App"), dir("App/sub"), sym("App/l", "sub"), file("App/l/x", "x")}, "App/l/x"},
      {"hard link outside", {dir("App"), hard("App/h", "../outside")}, "hard link"},
      {"hard link absolute", {dir("App"), hard("App/h", "/etc/passwd")}, "hard link"},
      {"hard link beside the folder", {dir("App"), dir("Other"), file("Other/f", "x")}, "one application folder"},
      {"two top folders", {dir("App"), dir("Other")}, "one application folder"},
      {"a file at the top", {file("README", "x")}, "must be a folder"},
      {"a link at the top", {sym("App", "/tmp")}, "must be a folder"},
      {"a FIFO", {dir("App"), special("App/fifo", AE_IFIFO)}, "not a file, a folder or a link"},
      {"a device", {dir("App"), special("App/dev", AE_IFCHR)}, "not a file, a folder or a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty folder, since a refused archive may leave entries such as App
    // behind that would affect the next one.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto r = unpack(c.entries);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    expect_nothing_outside();
  }
  // This name would land outside the temporary folder, where expect_nothing_outside() does not
  // look.
  EXPECT_FALSE(fs::exists("/tmp/brv-absolute-entry"));
}

TEST_F(UnpackTest, CapsSizeAndEntries) {
  // Each file is under the limit alone; only the running total, 600 + 600 = 1200, passes 1000.
  auto r = unpack({dir("App"), file("App/a", std::string(600, 'a')), file("App/b", std::string(600, 'b'))},
                  {.max_bytes = 1000, .max_entries = 100});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("more than 1000 bytes"), std::string::npos);
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  // Folders count as entries: App and two files make 3, while the files alone would just fit the
  // limit of 2.
  r = unpack({dir("App"), file("App/a", "a"), file("App/b", "b")}, {.max_bytes = 1000, .max_entries = 2});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("more than 2 entries"), std::string::npos);
}

TEST_F(UnpackTest, RefusesWhatIsNotAGzipTar) {
  // Empty input must be an error too, not an archive with no entries. The last input begins as a
  // real gzip stream and breaks off after 20 bytes.
  for (std::string bytes : {std::string("not an archive"), std::string(), make_tar_gz({dir("App")}).substr(0, 20)}) {
    write_text(tmp_ / "a.tar.gz", bytes);
    auto fd = common::Fd::open(tmp_ / "a.tar.gz", O_RDONLY);
    EXPECT_FALSE(updater::unpack_archive(*fd, dest_));
  }
}

TEST(SymlinkTarget, IsJudgedFromWhereTheLinkStands) {
  struct Case {
    const char* name;
    const char* target;
    bool ok;
  };
  // A link in App/a may go up once, to App, but not twice. "x/../y" is refused although it would
  // stay inside, and doubled slashes add no depth.
  const Case cases[] = {
      {"App/l", "x", true},           {"App/l", "./x/y", true},    {"App/a/l", "../x", true},
      {"App/a/b/l", "../../x", true}, {"App/l", "..", false},      {"App/a/l", "../../x", false},
      {"App/l", "x/../y", false},     {"App/l", "/x", false},      {"App/l", "", false},
      {"./App/a/l", "../x", true},    {"App//a//l", "../x", true}, {"App/a/l", "..//..", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!updater::refuse_symlink_target(c.name, c.target), c.ok) << c.name << " -> " << c.target;
}

}  // namespace
