// The two tar runs: unpacking beside the archive and the listing an uninstall removes by, both
// deaf to the user's TAR_OPTIONS.
#include "game/archive.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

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

// A tar archive of what `fill` puts into an empty folder (links, modes and all), made by
// /usr/bin/tar with `options` (test set-up only).
template <class Fill>
std::string archive_of(const fs::path& scratch, Fill fill, const std::string& options = "") {
  fs::path src = scratch / "src";
  fs::create_directories(src);
  fill(src);
  std::string cmd = "cd '" + src.string() + "' && TAR_OPTIONS= /usr/bin/tar -cf ../made.tar " + options + " $(ls -A)";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::error_code ec;
  fs::permissions(src, fs::perms::all, ec);
  fs::remove_all(src);
  std::string archive = read_file(scratch / "made.tar");
  fs::remove(scratch / "made.tar");
  return archive;
}

// Everything below `dir`, links not followed, as "/"-separated names.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().lexically_relative(dir).generic_string());
  return out;
}

// One entry of a hand-made archive: a file (with `text` as its bytes), a folder, a symbolic
// link (`text` its target), a hard link (`text` the name it links to), a fifo or a device.
struct Raw {
  enum Type { File, Folder, Link, HardLink, Fifo, Device } type;
  std::string name;
  std::string text;
  unsigned mode = 0644;
};

// A tar archive of exactly `entries`, in order, written with libarchive: it holds what
// /usr/bin/tar would never make from a folder (a hard link to a missing name, entries below a
// link, a name given twice).
std::string raw_archive(const std::vector<Raw>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* into, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(into)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    archive_entry_set_perm(e, r.mode);
    switch (r.type) {
      case Raw::File:
        archive_entry_set_filetype(e, AE_IFREG), archive_entry_set_size(e, la_int64_t(r.text.size()));
        break;
      case Raw::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Raw::Link: archive_entry_set_filetype(e, AE_IFLNK), archive_entry_set_symlink(e, r.text.c_str()); break;
      case Raw::HardLink: archive_entry_set_filetype(e, AE_IFREG), archive_entry_set_hardlink(e, r.text.c_str()); break;
      case Raw::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Raw::Device: archive_entry_set_filetype(e, AE_IFCHR), archive_entry_set_rdev(e, makedev(1, 3)); break;
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (r.type == Raw::File) archive_write_data(a, r.text.data(), r.text.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Everything below `tmp` besides the install root "game".
std::set<std::string> outside_root(const fs::path& tmp) {
  std::set<std::string> outside = tree_of(tmp);
  std::erase_if(outside, [](const std::string& n) { return n == "game" || n.starts_with("game/"); });
  return outside;
}

// The folders of a destination and the destination itself: all a root holds when an archive
// there was refused.
std::set<std::string> only_the_archive(const std::string& where) {
  std::set<std::string> expected;
  for (fs::path p = fs::path(where); !p.empty(); p = p.parent_path()) expected.insert(p.generic_string());
  return expected;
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
  auto r = game::archive::unpack(tmp.path(), tmp.path() / "bad.tar");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("unpack {} failed: /usr/bin/tar exited exit status: 2: ", (tmp.path() / "bad.tar").string())))
      << r.error().message();
  EXPECT_TRUE(fs::exists(tmp.path() / "bad.tar"));
  EXPECT_EQ(game::archive::unpack(tmp.path(), "x.tar").error().message(), "archive x.tar has no parent directory");

  // A fifo where the archive should be is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.tar").c_str(), 0644), 0);
  r = game::archive::unpack(tmp.path(), tmp.path() / "fifo.tar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("unpack {} refused: it is not a regular file", (tmp.path() / "fifo.tar").string()));
  EXPECT_EQ(tree_of(tmp.path()), (std::set<std::string>{"bad.tar", "fifo.tar"}));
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
  Blob blob{ContentHash::of(archive),
            archive.size(),
            std::vector<ContentHash>{},
            std::nullopt,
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

// Hostile archives, each unpacked where a release would put it: nothing of a refused archive is
// published, nothing appears outside the install root, and the error names the entry.
TEST(Archive, LinksAreJudgedFromWhereTheyWillStand) {
  using Fill = std::function<void(const fs::path&)>;
  auto link = [](std::string target, std::string at) {
    return Fill([=](const fs::path& src) {
      fs::create_directories((src / at).parent_path());
      fs::create_symlink(target, src / at);
    });
  };
  auto file = [](std::string at) { return Fill([=](const fs::path& src) { write_file(src / at, "x"); }); };
  auto both = [](Fill a, Fill b) { return Fill([=](const fs::path& src) { a(src), b(src); }); };
  struct Case {
    std::string where;  // the archive's destination below the install root
    Fill fill;
    std::string refused;  // the entry named by the error; empty when the archive is accepted
  } cases[] = {
      // A dangling link at a name the launcher writes later, climbing far out.
      {"x.tar", link("../../../../../victim", "installed-manifest.json.tmp"), "installed-manifest.json.tmp"},
      {"Dofus.app/Contents/x.tar", link("../../../../../victim", "Resources/config-custom.xml.tmp"),
       "Resources/config-custom.xml.tmp"},
      // Dangling, leaving the root by one level only.
      {"Contents/x.tar", link("../../victim", "lib"), "lib"},
      {"Contents/x.tar", link("/etc/passwd", "abs"), "abs"},
      // Nested: judged from its own folder, not from the top.
      {"Contents/x.tar", link("../../../../victim", "d/e/deep"), "d/e/deep"},
      // Chained: the first link leads out through the one it names.
      {"Contents/x.tar", both(link("b", "a"), link("../../victim", "b")), "a"},
      // Each harmless on its text, but followed through the other they reach the store or the
      // installed manifest.
      {"Dofus.app/x.tar", both(link("..", "d"), link("d/_cas", "a")), "a"},
      {"Dofus.app/x.tar", both(link("..", "d"), link("d/installed-manifest.json", "m")), "m"},
      {"Dofus.app/Contents/x.tar", both(link("../..", "top"), link("top/.brivane-install.lock", "lock")), "lock"},
      // Past a name that does not exist yet (it may become a link to anywhere inside): no
      // climbing, no piece that could make a launcher's place.
      {"Contents/x.tar", link("later/../../victim", "l"), "l"},
      {"Contents/x.tar", link("later/_cas", "l"), "l"},
      {"Contents/x.tar", link("later/Resources/config-custom.xml.tmp", "l"), "l"},
      // A loop cannot be judged.
      {"Contents/x.tar", both(link("b", "a"), link("a", "b")), "a"},
      // Down, then up again: a piece walked down may be a link itself.
      {"Contents/x.tar", both(link(".", "here"), link("here/../../victim", "l")), "l"},
      // Into the store or a staging folder.
      {"x.tar", link("_cas/ab", "objects"), "objects"},
      {"Contents/x.tar", link("../_cas", "objects"), "objects"},
      {"Contents/x.tar", link(".x.tar.brivane-untar/a", "s"), "s"},
      // The launcher's own names as plain entries.
      {"x.tar", file("_cas/ab/planted"), "_cas"},
      {"x.tar", file("installed-manifest.json"), "installed-manifest.json"},
      {"Contents/x.tar", file("sub/.a.1.2.brivane-tmp"), "sub/.a.1.2.brivane-tmp"},
      // Links that stay inside the root are kept, dangling or not, chained or not.
      {"Contents/x.tar", both(link("../Other/file", "up"), link("d/e", "down")), ""},
      {"Contents/x.tar",
       both(both(link("A", "Fw/Versions/Current"), link("Versions/Current/Air", "Fw/Air")), file("Fw/Versions/A/Air")),
       ""},
      {"Dofus.app/x.tar", both(link("..", "d"), link("d/Other/file", "a")), ""},
      // Climbing above the root is refused even when the text comes back in.
      {"Contents/x.tar", link("../../game/Contents/self", "through-root-name"), "through-root-name"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "game";
    const fs::path archive = game::paths::destination_abs(root, c.where);
    write_file(archive, archive_of(tmp.path(), c.fill));
    auto r = game::archive::unpack(root, archive);
    std::set<std::string> outside = outside_root(tmp.path());
    EXPECT_TRUE(outside.empty()) << c.where << ": " << *outside.begin();
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r) << c.where << " " << c.refused;
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("unpack {} refused: {} ", archive.string(), c.refused)))
        << r.error().message();
    // Nothing published, no staging left: only the archive is there.
    EXPECT_EQ(tree_of(root), only_the_archive(c.where)) << c.where << " " << c.refused;
  }
}

// Links are followed through what already stands in the root as well (an earlier archive's
// link), and through the archive's own entries where they will replace it.
TEST(Archive, LinksAreFollowedThroughTheDisk) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  fs::create_directories(root / "Dofus.app/Contents");
  fs::create_symlink("..", root / "Dofus.app/up");
  const fs::path archive = root / "Dofus.app/Contents/x.tar";
  write_file(archive, raw_archive({{Raw::Link, "l", "../up/_cas/ab"}}));
  auto r = game::archive::unpack(root, archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with(fmt::format("unpack {} refused: l is a link into a place", archive.string())))
      << r.error().message();
  EXPECT_FALSE(fs::exists(root / "Dofus.app/Contents/l"));

  // The archive's own "up" replaces the one on disk when published: it is judged instead.
  write_file(archive, raw_archive({{Raw::Folder, "up", "", 0755}, {Raw::Link, "l", "up/_cas"}}));
  fs::create_symlink("../..", root / "Dofus.app/Contents/up");
  auto again = game::archive::unpack(root, archive);
  EXPECT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(fs::is_symlink(root / "Dofus.app/Contents/l"));
  EXPECT_FALSE(fs::is_symlink(root / "Dofus.app/Contents/up"));
}

// Entries that must never be created are refused from the archive's listing, before tar runs:
// behind each bad entry comes a hard link to a missing name, on which tar itself would fail
// with the bad entries already on disk. Nothing is created, not even the staging folder.
TEST(Archive, EntriesAreJudgedBeforeAnythingIsCreated) {
  const Raw good{Raw::File, "good", "g"};
  const Raw tar_fails{Raw::HardLink, "zz", "missing"};
  struct Case {
    std::vector<Raw> entries;
    std::string refused;  // the start of the error after "refused: "
  } cases[] = {
      {{good, {Raw::File, "bin/su", "s", 04755}, tar_fails}, "bin/su has a set-id mode (4755)"},
      {{good, {Raw::Folder, "shared", "", 02775}, tar_fails}, "shared has a set-id mode (2775)"},
      {{good, {Raw::Fifo, "pipe"}, tar_fails}, "pipe is a device, fifo or socket"},
      {{good, {Raw::Device, "null"}, tar_fails}, "null is a device, fifo or socket"},
      {{good, {Raw::Link, "root", "/"}, tar_fails}, "root is a link to the absolute path /"},
      {{good, tar_fails}, "zz is a hard link to missing, which is no earlier file"},
      // A hard link to a link would be a second link with the same text somewhere else.
      {{{Raw::Link, "sub/s", "../good"}, good, {Raw::HardLink, "h", "sub/s"}}, "h is a hard link to sub/s"},
      {{good, {Raw::File, "../victim", "v"}}, "../victim is a name that climbs out"},
      {{good, {Raw::File, "/victim", "v"}}, "/victim is an absolute name"},
      // Written through a link of the archive, or twice with two kinds.
      {{{Raw::Link, "d", "sub"}, {Raw::File, "d/f", "f"}}, "d/f lies below d, which the archive holds as no folder"},
      {{good, {Raw::Link, "good", "elsewhere"}}, "good names a place an earlier entry"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "game";
    const fs::path archive = root / "Contents/x.tar";
    write_file(archive, raw_archive(c.entries));
    auto r = game::archive::unpack(root, archive);
    ASSERT_FALSE(r) << c.refused;
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("unpack {} refused: {}", archive.string(), c.refused)))
        << r.error().message();
    EXPECT_EQ(tree_of(root), only_the_archive("Contents/x.tar")) << c.refused;
    EXPECT_TRUE(outside_root(tmp.path()).empty()) << c.refused;
  }
}

// When tar fails on an archive whose listing was sound (a name too long for the file system),
// the error is tar's own and the staging folder with what tar wrote before is removed.
TEST(Archive, AFailedTarLeavesNoStagingFolder) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  const fs::path archive = root / "Contents/x.tar";
  write_file(archive, raw_archive({{Raw::File, "first", "f"}, {Raw::File, std::string(300, 'n'), "n"}}));
  auto r = game::archive::unpack(root, archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("unpack {} failed: /usr/bin/tar exited exit status: 2: ", archive.string())))
      << r.error().message();
  EXPECT_EQ(tree_of(root), only_the_archive("Contents/x.tar"));
}

// No owner from the archive; no sticky bit, no group or world write; a folder of mode 000
// comes out usable, so the release can be replaced and removed.
TEST(Archive, ModesAreMaskedAndOwnersDropped) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  std::string tar = archive_of(
      tmp.path(),
      [](const fs::path& src) {
        write_file(src / "bin/run", "r");
        fs::permissions(src / "bin/run", fs::perms(0777));
        write_file(src / "bin/open", "o");
        fs::permissions(src / "bin/open", fs::perms(0666));
        fs::create_directories(src / "sticky");
        fs::permissions(src / "sticky", fs::perms(01777));
        write_file(src / "locked/inner/file", "l");
        fs::permissions(src / "locked/inner", fs::perms(0));
        fs::permissions(src / "locked", fs::perms(0));
      },
      "--owner=4321 --group=4321 --numeric-owner");
  write_file(root / "Contents/x.tar", tar);
  ASSERT_TRUE(game::archive::unpack(root, root / "Contents/x.tar"));
  const fs::path c = root / "Contents";
  EXPECT_EQ(mode_of(c / "bin/run"), 0755u);
  EXPECT_EQ(mode_of(c / "bin/open"), 0644u);
  EXPECT_EQ(mode_of(c / "sticky"), 0755u);
  EXPECT_EQ(mode_of(c / "locked"), 0700u);
  EXPECT_EQ(mode_of(c / "locked/inner"), 0700u);
  EXPECT_EQ(read_file(c / "locked/inner/file"), "l");
  struct stat st {};
  ASSERT_EQ(::lstat((c / "bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A stale staging folder holding a folder of mode 000 is cleared, and a second unpack
  // replaces what the first published.
  const fs::path stale = c / ".x.tar.brivane-untar";
  write_file(stale / "locked/inner/file", "old");
  fs::permissions(stale / "locked/inner", fs::perms(0));
  fs::permissions(stale / "locked", fs::perms(0));
  ASSERT_TRUE(game::archive::unpack(root, root / "Contents/x.tar"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(read_file(c / "locked/inner/file"), "l");
}

// The same for a user who is not root (who is stopped by a folder's missing bits): a release
// holding a folder of mode 000 can be unpacked again, over its stale staging and its own
// published folder.
TEST(Archive, FolderOfMode000StaysRemovableForAPlainUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  std::string tar = archive_of(tmp.path(), [](const fs::path& src) {
    write_file(src / "locked/inner/file", "l");
    fs::permissions(src / "locked/inner", fs::perms(0));
    fs::permissions(src / "locked", fs::perms(0));
  });
  write_file(root / "x.tar", tar);
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // never returns into the test runner
    int code = 0;
    try {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(10);
      if (!game::archive::unpack(root, root / "x.tar")) code |= 1;
      // A stale staging folder with a locked folder in it, as an interrupted run leaves it.
      const fs::path stale = root / ".x.tar.brivane-untar";
      fs::create_directories(stale / "locked/inner");
      write_file(stale / "locked/inner/file", "old");
      fs::permissions(stale / "locked/inner", fs::perms(0));
      fs::permissions(stale / "locked", fs::perms(0));
      auto again = game::archive::unpack(root, root / "x.tar");
      if (!again) {
        fmt::print(stderr, "{}\n", again.error().chain());
        code |= 2;
      }
      if (read_file(root / "locked/inner/file") != "l") code |= 4;
      std::error_code ec;
      fs::remove_all(root / "locked", ec);
      if (ec) code |= 8;
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}\n", e.what());
      code |= 16;
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
