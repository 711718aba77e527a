/*
 * Runs whole installs against a test site and compares what is on disk before and after. The
 * fixture lays out an old release, signs and serves a new one, and run() hands install_release the
 * release, the key and the download callback from fetch(). Most tests change one piece, such as
 * the archive, the installed list or a limit, and then call run(). They share release_, which a
 * test may replace up to that call. Refused installs are mostly checked with expect_untouched(),
 * which wants the old program in place and no staging folder.
 */
#include "updater/install.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/site.hpp"
#include "updater/client.hpp"

namespace {

using namespace updater_test;
namespace install = updater::install;

class InstallTest : public ::testing::Test {
 protected:
  // A table test also calls this by hand. It overwrites files but removes nothing, so a caller who
  // wants a clean folder must delete app_ first.
  void SetUp() override {
    fs::create_directories(app_ / "share");
    write_text(app_ / "brivane-launcher", "old");
    write_text(app_ / "share/old.bin", "old");
    // This list decides ownership: share/old.bin is named, so an update may drop it, while a file
    // that is not named counts as the player's.
    write_text(app_ / "release-files.txt", "brivane-launcher\nshare/\nshare/old.bin\n");
    write_text(tmp_ / "outside", "keep me");
    // About 100 KB of archive that unpacks to about 400 KB.
    std::string noise(100000, '\0');
    // Random bytes do not compress, which keeps the archive above 100,000 bytes, while the 300,000
    // equal bytes of data.bin shrink to very little. The disk-limit test needs the archive size to
    // lie between its two caps.
    randombytes_buf(noise.data(), noise.size());
    archive_ = make_tar_gz(with_file_list({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0755),
                                           file("Lunvar/share/noise.bin", noise),
                                           file("Lunvar/share/data.bin", std::string(300000, 'd'))}));
    serve("/a.tar.gz", archive_);
    release_ = release_for("/a.tar.gz", archive_);
  }

  void serve(const std::string& path, const std::string& bytes) {
    site_.set_route("GET " + path, {{"status", 200}, {"body_base64", base64(bytes)}});
  }

  // This only describes and signs. The bytes must be put on the site separately with serve(), and
  // a test can make the two differ. The version appears both in the release's fields and in the
  // signed trusted comment, so the two can be set apart.
  updater::Release release_for(const std::string& path, const std::string& bytes,
                               const std::string& trusted = "version:1.3.0") {
    write_text(tmp_ / "signed.tar.gz", bytes);
    auto sig = updater::minisign::Signature::parse(sign(dev_keys(), tmp_ / "signed.tar.gz", false, trusted));
    EXPECT_TRUE(sig);
    updater::Release r;
    r.version = "1.3.0";
    r.semver = *updater::Semver::parse("1.3.0");
    r.url = site_.base() + path;
    r.signature = *sig;
    return r;
  }

  // The archive as the self-update brings it: the client's download of the release's address.
  install::Fetch fetch(updater::Progress progress = nullptr) const {
    // The callback keeps `this` and reads release_ only when it is called, so it must not outlive
    // the fixture. The target file and the byte limit come from install_release and go straight to
    // the client.
    return [this, progress](const fs::path& file, uint64_t max_bytes) {
      updater::Config c;
      c.endpoints = {site_.base() + "/feed.json"};
      c.pubkey = read_text(dev_keys().pub);
      auto client = updater::Client::build(c);
      if (!client) return common::Result<common::Fd>(common::fail(std::move(client.error())));
      return client->download(release_.url, file, progress, max_bytes);
    };
  }

  common::Status run(const install::Limits& limits = {}, std::string_view program = "brivane-launcher") {
    auto key = updater::minisign::PublicKey::parse(read_text(dev_keys().pub));
    EXPECT_TRUE(key);
    return install::install_release(release_, *key, app_, fetch([this](uint64_t n, std::optional<uint64_t> total) {
                                      received_ += n;
                                      announced_ = total;
                                    }),
                                    limits, program);
  }

  // Requests are counted by the end of their path, whatever the reply was, so a 404 counts too.
  // The count covers the whole test; callers subtract one taken earlier.
  size_t archive_requests() const {
    size_t n = 0;
    for (const auto& r : site_.requests())
      if (r["path"].get<std::string>().ends_with(".tar.gz")) ++n;
    return n;
  }

  void expect_untouched() {
    EXPECT_EQ(read_text(app_ / "brivane-launcher"), "old");
    // symlink_status does not follow links, so a staging name left as a dangling link is caught
    // too; a plain exists() would call it absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install::staging_dir_for(app_)))) << "staging folder left behind";
    EXPECT_EQ(read_text(tmp_ / "outside"), "keep me");
  }

  // Must stay above app_, which is built from it; members are initialised in the order of their
  // declaration.
  TempDir tmp_;
  // The last part matches the top folder inside the archives. An archive whose folder is named
  // otherwise is refused.
  fs::path app_ = tmp_ / "Lunvar";
  testing_support::Site site_{nlohmann::json::object()};
  std::string archive_;
  updater::Release release_;
  // Summed over runs and not reset, so it equals the archive size only after a single run().
  uint64_t received_ = 0;
  std::optional<uint64_t> announced_;
};

TEST_F(InstallTest, ReplacesTheFolderAndRemovesTheStaging) {
  ASSERT_TRUE(run()) << run().error().chain();
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
  EXPECT_EQ(fs::file_size(app_ / "share/data.bin"), 300000u);
  EXPECT_FALSE(fs::exists(app_ / "share/old.bin")) << "a file of the old release goes";
  EXPECT_GT(archive_.size(), 100000u);
  EXPECT_EQ(received_, archive_.size());
  EXPECT_EQ(announced_, archive_.size());
  EXPECT_FALSE(fs::exists(install::staging_dir_for(app_)));
  // The staging folder is a hidden sibling of the application folder. Sharing a parent normally
  // puts both on one file system, which a rename between them needs.
  EXPECT_EQ(install::staging_dir_for(app_), tmp_ / ".Lunvar.update");
}

TEST_F(InstallTest, ClearsWhatAStoppedInstallLeft) {
  // A run killed mid-unpack leaves its staging folder; a planted link there must not lead the
  // clean-up outside.
  fs::path staging = install::staging_dir_for(app_);
  fs::create_directories(staging / "unpacked/Lunvar");
  write_text(staging / "archive.tar.gz", "half");
  // Opening a FIFO for reading blocks until a writer comes, so a clean-up that opened entries
  // instead of unlinking them would hang here.
  ASSERT_EQ(::mkfifo((staging / "unpacked/Lunvar/fifo").c_str(), 0600), 0);
  fs::create_directory(tmp_ / "victim");
  write_text(tmp_ / "victim/file", "v");
  fs::create_directory_symlink(tmp_ / "victim", staging / "unpacked/Lunvar/link");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
  EXPECT_EQ(read_text(tmp_ / "victim/file"), "v");

  // The staging name itself a link to a folder outside: the link goes, the folder stays.
  fs::create_directory_symlink(tmp_ / "victim", staging);
  release_ = release_for("/a.tar.gz", archive_);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(tmp_ / "victim/file"), "v");
}

TEST_F(InstallTest, FailuresLeaveTheInstalledFolderAlone) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
    install::Limits limits = {};
  };
  // The lambdas run inside the loop, after release_ has been rebuilt, so a changed address or
  // signature does not leak into the next case.
  const Case cases[] = {
      {"archive missing", [&] { release_.url = site_.base() + "/missing.tar.gz"; }, "status 404"},
      {"changed after signing",
       [&] {
         std::string bad = archive_;
         // One flipped bit keeps the length the same, and release_ still carries the signature of
         // the unchanged bytes.
         bad[bad.size() / 2] ^= 1;
         serve("/bad.tar.gz", bad);
         release_.url = site_.base() + "/bad.tar.gz";
       },
       "does not match the file"},
      {"signed, but not a tar",
       [&] {
         // The junk is signed as it is served, so the signature holds and the failure has to come
         // from unpacking.
         serve("/junk.tar.gz", "junk");
         release_ = release_for("/junk.tar.gz", "junk");
       },
       "unpacking the update archive"},
      {"redirect to plain http",
       [&] {
         site_.set_route("GET /moved.tar.gz",
                         {{"status", 302}, {"headers", {{"Location", "http://cdn.example/a.tar.gz"}}}});
         release_.url = site_.base() + "/moved.tar.gz";
       },
       "redirect refused: update addresses must use https"},
      {"too large", [] {}, "larger than 1000 bytes", {.max_archive = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_ = release_for("/a.tar.gz", archive_);
    c.arrange();
    auto r = run(c.limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    expect_untouched();
  }
}

TEST_F(InstallTest, AFullDiskLeavesNothing) {
  // A file-size limit stands in for a full disk: writes fail part-way through the download
  // (64 KiB), or part-way through unpacking (200 KiB).
  for (rlim_t cap : {rlim_t{64} << 10, rlim_t{200} << 10}) {
    SCOPED_TRACE(cap);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ would end the process by default. With it ignored, the write fails with EFBIG, whose
    // text is "File too large".
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, because an ordinary process cannot raise a lowered hard
    // limit again.
    small.rlim_cur = cap;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Limit and handler are put back before the assertions: a failed ASSERT returns at once and
    // would leave the cap on later tests.
    auto r = run();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(cap < archive_.size() ? "File too large" : "unpacking"), std::string::npos)
        << r.error().chain();
    expect_untouched();
  }
}

TEST_F(InstallTest, TheApplicationFolderMustBeAFolder) {
  fs::remove_all(app_);
  ASSERT_EQ(::mkfifo(app_.c_str(), 0600), 0);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("is not a folder"), std::string::npos) << r.error().chain();
  // With nothing at the path the install must fail as well, and must not create the folder.
  fs::remove(app_);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_FALSE(fs::exists(install::staging_dir_for(app_)));
}

TEST_F(InstallTest, ALinkedFolderIsReplacedWhereItReallyIs) {
  fs::path link = tmp_ / "current";
  fs::create_directory_symlink(app_, link);
  auto key = updater::minisign::PublicKey::parse(read_text(dev_keys().pub));
  ASSERT_TRUE(install::install_release(release_, *key, link, fetch()));
  // A swap at the link's own name would leave a real folder here and the old release in app_.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link / "brivane-launcher"), "new");
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
}

TEST_F(InstallTest, OnlyItsOwnFolderIsReplaced) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
    // Tells whether the archive is requested at all. A bad installed list is refused before the
    // download; faults in the archive and clashes with its files can only show after it.
    bool downloads;
  };
  auto archive_with = [&](std::vector<Entry> entries) {
    std::string bytes = make_tar_gz(entries);
    serve("/other.tar.gz", bytes);
    release_ = release_for("/other.tar.gz", bytes);
  };
  const Case cases[] = {
      {"no list: a shared folder", [&] { fs::remove(app_ / "release-files.txt"); },
       "is not the launcher's own application folder (it holds no release-files.txt); nothing was changed", false},
      {"the list a FIFO",
       [&] {
         fs::remove(app_ / "release-files.txt");
         ASSERT_EQ(::mkfifo((app_ / "release-files.txt").c_str(), 0600), 0);
       },
       "not a regular file", false},
      {"the list a link",
       [&] {
         // The link's target is a valid list in itself, so the refusal is about the link and not
         // the contents.
         fs::remove(app_ / "release-files.txt");
         write_text(tmp_ / "list", "brivane-launcher\n");
         fs::create_symlink(tmp_ / "list", app_ / "release-files.txt");
       },
       "release-files.txt", false},
      {"a list with a path out", [&] { write_text(app_ / "release-files.txt", "brivane-launcher\n../outside\n"); },
       "release-files.txt line 2", false},
      {"the release's folder named otherwise",
       [&] {
         archive_with(with_file_list({dir("Other"), file("Other/brivane-launcher", "new", 0755)}));
       },
       "(the release's folder is named Other); nothing was changed", true},
      {"an archive without a list",
       [&] {
         archive_with({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0755)});
       },
       "must hold release-files.txt", true},
      {"a list that misses a file",
       [&] {
         archive_with({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0755), file("Lunvar/extra", "x"),
                       file("Lunvar/release-files.txt", "brivane-launcher\n")});
       },
       "carries extra, which its release-files.txt does not name", true},
      {"a list that names a missing file",
       [&] {
         archive_with({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0755),
                       file("Lunvar/release-files.txt", "brivane-launcher\nlib/gone.so\n")});
       },
       "names lib/gone.so, which it does not carry", true},
      {"no program to restart into",
       [&] {
         archive_with(with_file_list({dir("Lunvar"), file("Lunvar/other", "x", 0755)}));
       },
       "holds no program brivane-launcher", true},
      {"a program that cannot run",
       [&] {
         // Mode 0644 has no execute bit, so the right name alone does not make it a program.
         archive_with(with_file_list({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0644)}));
       },
       "holds no program brivane-launcher", true},
      {"a file of the player's where the new release puts one", [&] { write_text(app_ / "share/data.bin", "mine"); },
       "share/data.bin is not part of the installed release", true},
      {"a file of the player's where the new release puts a folder",
       [&] {
         // The list now implies share only as the folder above share/old.bin. A plain file of that
         // name still counts as the player's.
         write_text(app_ / "release-files.txt", "brivane-launcher\nshare/old.bin\n");
         fs::remove_all(app_ / "share");
         write_text(app_ / "share", "mine");
       },
       "share is not part of the installed release", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp() deletes nothing, so without this a share/data.bin from one case would reach the
    // next, and writing the list into a leftover FIFO would block.
    fs::remove_all(app_);
    SetUp();
    size_t before = archive_requests();
    c.arrange();
    // The entry itself is examined, without following links, because reading the FIFO would block.
    // For a FIFO, a link or no entry the text stays empty and the comparison below is skipped.
    std::string list = fs::is_regular_file(fs::symlink_status(app_ / "release-files.txt"))
                           ? read_text(app_ / "release-files.txt")
                           : "";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_EQ(archive_requests() - before, c.downloads ? 1u : 0u);
    expect_untouched();
    if (!list.empty()) {
      EXPECT_EQ(read_text(app_ / "release-files.txt"), list);
    }
    // The old release has no share/data.bin, so one found here was written by the case; other
    // contents would mean the refused release had overwritten it.
    if (fs::is_regular_file(app_ / "share/data.bin")) {
      EXPECT_EQ(read_text(app_ / "share/data.bin"), "mine");
    }
  }
}

TEST_F(InstallTest, FilesNotOfTheReleaseAreKept) {
  // The old release had a plugins folder the new one drops; the player keeps files beside
  // the program, in a folder of their own, and in the release's folders.
  write_text(app_ / "release-files.txt", "brivane-launcher\nshare/old.bin\nplugins/\nplugins/p.so\n");
  fs::create_directories(app_ / "plugins");
  write_text(app_ / "plugins/p.so", "old");
  write_text(app_ / "plugins/mine.so", "mine");
  write_text(app_ / ".env", "BRIVANE_WEBSITE_BASE=https://example.test\n");
  // A file recreated with default permissions would show as a different mode below; the 0700 on
  // mods does the same for a folder.
  fs::permissions(app_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
  write_text(app_ / "notes.txt", "notes");
  write_text(app_ / "share/mine.txt", "mine");
  fs::create_directories(app_ / "mods/a");
  write_text(app_ / "mods/a/b.txt", "b");
  fs::permissions(app_ / "mods", fs::perms::owner_all);
  fs::create_symlink(tmp_ / "outside", app_ / "outside-link");

  ASSERT_TRUE(run()) << run().error().chain();
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
  EXPECT_FALSE(fs::exists(app_ / "share/old.bin"));
  EXPECT_FALSE(fs::exists(app_ / "plugins/p.so"));
  EXPECT_EQ(read_text(app_ / "plugins/mine.so"), "mine");
  EXPECT_EQ(read_text(app_ / ".env"), "BRIVANE_WEBSITE_BASE=https://example.test\n");
  EXPECT_EQ(fs::status(app_ / ".env").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(app_ / "notes.txt"), "notes");
  EXPECT_EQ(read_text(app_ / "share/mine.txt"), "mine");
  EXPECT_EQ(fs::file_size(app_ / "share/data.bin"), 300000u);
  EXPECT_EQ(read_text(app_ / "mods/a/b.txt"), "b");
  EXPECT_EQ(fs::status(app_ / "mods").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(app_ / "outside-link"), tmp_ / "outside");
  EXPECT_EQ(read_text(tmp_ / "outside"), "keep me");
  EXPECT_FALSE(fs::exists(install::staging_dir_for(app_)));

  // The next update keeps them again: they are still not the release's.
  archive_ = make_tar_gz(with_file_list({dir("Lunvar"), file("Lunvar/brivane-launcher", "newer", 0755)}));
  serve("/b.tar.gz", archive_);
  release_ = release_for("/b.tar.gz", archive_);
  ASSERT_TRUE(run()) << run().error().chain();
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "newer");
  // The first update's list named data.bin, so this one removes it, while mine.txt keeps its place
  // although the new release has no share folder. That depends on each install leaving its own
  // list behind.
  EXPECT_FALSE(fs::exists(app_ / "share/data.bin"));
  EXPECT_EQ(read_text(app_ / "share/mine.txt"), "mine");
  EXPECT_EQ(read_text(app_ / "mods/a/b.txt"), "b");
  EXPECT_EQ(read_text(app_ / ".env"), "BRIVANE_WEBSITE_BASE=https://example.test\n");
}

TEST_F(InstallTest, TheVersionMustBeTheSignedOne) {
  struct Case {
    const char* what;
    std::string trusted;
    std::string feed_version;
    const char* error;
  };
  const Case cases[] = {
      {"a feed above its signed archive", "version:1.3.0", "9.9.9",
       "the feed announces version 9.9.9 but its archive is signed as version 1.3.0"},
      {"no version signed", "", "1.3.0", "names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = archive_requests();
    release_ = release_for("/a.tar.gz", archive_, c.trusted);
    // release_for() fills in 1.3.0, so the feed's claim is set afterwards, in both fields, to keep
    // the text and its parsed form in step.
    release_.version = c.feed_version;
    release_.semver = *updater::Semver::parse(c.feed_version);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_EQ(archive_requests(), before) << "refused before the download";
    expect_untouched();
  }
}

TEST(Swap, ExchangesTwoFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "staging/new");
  fs::create_directories(tmp / "app");
  write_text(tmp / "staging/new/v", "2");
  write_text(tmp / "app/v", "1");
  ASSERT_TRUE(install::swap_into_place(tmp / "staging/new", tmp / "app"));
  EXPECT_EQ(read_text(tmp / "app/v"), "2");
  // The old contents now sit at the staging path: the two folders trade places, and neither is
  // deleted by the swap.
  EXPECT_EQ(read_text(tmp / "staging/new/v"), "1");
  // Nothing to swap with: a clear error, the folder stays.
  auto r = install::swap_into_place(tmp / "staging/none", tmp / "app");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(tmp / "app/v"), "2");
}

}  // namespace
