// The two tar runs: unpacking beside the archive and the listing an uninstall removes by, both
// deaf to the user's TAR_OPTIONS.
#include "game/archive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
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
      // Chained: the first link is harmless, the one it names is not.
      {"Contents/x.tar", both(link("b", "a"), link("../../victim", "b")), "b"},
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
      // Links that stay inside the root are kept, dangling or not.
      {"Contents/x.tar", both(link("../Other/file", "up"), link("d/e", "down")), ""},
      // Climbing above the root is refused even when the text comes back in.
      {"Contents/x.tar", link("../../game/Contents/self", "through-root-name"), "through-root-name"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "game";
    const fs::path archive = game::paths::destination_abs(root, c.where);
    write_file(archive, archive_of(tmp.path(), c.fill));
    auto r = game::archive::unpack(root, archive);
    std::set<std::string> outside = tree_of(tmp.path());
    std::erase_if(outside, [](const std::string& n) { return n == "game" || n.starts_with("game/"); });
    EXPECT_TRUE(outside.empty()) << c.where << ": " << *outside.begin();
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r) << c.where << " " << c.refused;
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("unpack {} refused: {} ", archive.string(), c.refused)))
        << r.error().message();
    // Nothing published, no staging left: only the archive is there.
    std::set<std::string> left = tree_of(root);
    std::set<std::string> expected;
    for (fs::path p = fs::path(c.where); !p.empty(); p = p.parent_path()) expected.insert(p.generic_string());
    EXPECT_EQ(left, expected) << c.where << " " << c.refused;
  }
}

// No owner from the archive; no special bits, no group or world write; a folder of mode 000
// comes out usable, so the release can be replaced and removed.
TEST(Archive, ModesAreMaskedAndOwnersDropped) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  std::string tar = archive_of(
      tmp.path(),
      [](const fs::path& src) {
        write_file(src / "bin/setuid", "s");
        fs::permissions(src / "bin/setuid", fs::perms(04755));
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
  EXPECT_EQ(mode_of(c / "bin/setuid"), 0755u);
  EXPECT_EQ(mode_of(c / "bin/open"), 0644u);
  EXPECT_EQ(mode_of(c / "sticky"), 0755u);
  EXPECT_EQ(mode_of(c / "locked"), 0700u);
  EXPECT_EQ(mode_of(c / "locked/inner"), 0700u);
  EXPECT_EQ(read_file(c / "locked/inner/file"), "l");
  struct stat st {};
  ASSERT_EQ(::lstat((c / "bin/setuid").c_str(), &st), 0);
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
