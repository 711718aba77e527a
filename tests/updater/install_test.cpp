#include "updater/install.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../http/site_fixture.hpp"
#include "support.hpp"

namespace {

using namespace updater_test;
namespace install = updater::install;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_ / "share");
    write_text(app_ / "brivane-launcher", "old");
    write_text(tmp_ / "outside", "keep me");
    // About 100 KB of archive that unpacks to about 400 KB.
    std::string noise(100000, '\0');
    randombytes_buf(noise.data(), noise.size());
    archive_ = make_tar_gz({dir("Lunvar"), file("Lunvar/brivane-launcher", "new", 0755),
                            file("Lunvar/share/noise.bin", noise), file("Lunvar/share/data.bin", std::string(300000, 'd'))});
    serve("/a.tar.gz", archive_);
    release_ = release_for("/a.tar.gz", archive_);
  }

  void serve(const std::string& path, const std::string& bytes) {
    site_.set_route("GET " + path, {{"status", 200}, {"body_base64", base64(bytes)}});
  }

  updater::Release release_for(const std::string& path, const std::string& bytes) {
    write_text(tmp_ / "signed.tar.gz", bytes);
    auto sig = updater::minisign::Signature::parse(sign(dev_keys(), tmp_ / "signed.tar.gz"));
    EXPECT_TRUE(sig);
    updater::Release r;
    r.version = "1.3.0";
    r.semver = *updater::Semver::parse("1.3.0");
    r.url = site_.base() + path;
    r.signature = *sig;
    return r;
  }

  common::Status run(const install::Limits& limits = {}) {
    auto key = updater::minisign::PublicKey::parse(read_text(dev_keys().pub));
    EXPECT_TRUE(key);
    return install::install_release(release_, *key, app_, [this](uint64_t n, std::optional<uint64_t> total) {
      received_ += n;
      announced_ = total;
    }, limits);
  }

  void expect_untouched() {
    EXPECT_EQ(read_text(app_ / "brivane-launcher"), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(install::staging_dir_for(app_)))) << "staging folder left behind";
    EXPECT_EQ(read_text(tmp_ / "outside"), "keep me");
  }

  TempDir tmp_;
  fs::path app_ = tmp_ / "Lunvar";
  testsite::Site site_{nlohmann::json::object()};
  std::string archive_;
  updater::Release release_;
  uint64_t received_ = 0;
  std::optional<uint64_t> announced_;
};

TEST_F(InstallTest, ReplacesTheFolderAndRemovesTheStaging) {
  ASSERT_TRUE(run()) << run().error().chain();
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
  EXPECT_EQ(fs::file_size(app_ / "share/data.bin"), 300000u);
  EXPECT_GT(archive_.size(), 100000u);
  EXPECT_EQ(received_, archive_.size());
  EXPECT_EQ(announced_, archive_.size());
  EXPECT_FALSE(fs::exists(install::staging_dir_for(app_)));
  EXPECT_EQ(install::staging_dir_for(app_), tmp_ / ".Lunvar.update");
}

TEST_F(InstallTest, ClearsWhatAStoppedInstallLeft) {
  // A run killed mid-unpack leaves its staging folder; a planted link there must not lead the
  // clean-up outside.
  fs::path staging = install::staging_dir_for(app_);
  fs::create_directories(staging / "unpacked/Lunvar");
  write_text(staging / "archive.tar.gz", "half");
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
  const Case cases[] = {
      {"archive missing", [&] { release_.url = site_.base() + "/missing.tar.gz"; }, "status 404"},
      {"changed after signing",
       [&] {
         std::string bad = archive_;
         bad[bad.size() / 2] ^= 1;
         serve("/bad.tar.gz", bad);
         release_.url = site_.base() + "/bad.tar.gz";
       },
       "does not match the file"},
      {"signed, but not a tar",
       [&] {
         serve("/junk.tar.gz", "junk");
         release_ = release_for("/junk.tar.gz", "junk");
       },
       "unpacking the update archive"},
      {"redirect to plain http",
       [&] {
         site_.set_route("GET /moved.tar.gz", {{"status", 302}, {"headers", {{"Location", "http://cdn.example/a.tar.gz"}}}});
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
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = cap;
    ::setrlimit(RLIMIT_FSIZE, &small);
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
  ASSERT_TRUE(install::install_release(release_, *key, link, nullptr));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link / "brivane-launcher"), "new");
  EXPECT_EQ(read_text(app_ / "brivane-launcher"), "new");
}

TEST(Swap, ExchangesTwoFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "staging/new");
  fs::create_directories(tmp / "app");
  write_text(tmp / "staging/new/v", "2");
  write_text(tmp / "app/v", "1");
  ASSERT_TRUE(install::swap_into_place(tmp / "staging/new", tmp / "app"));
  EXPECT_EQ(read_text(tmp / "app/v"), "2");
  EXPECT_EQ(read_text(tmp / "staging/new/v"), "1");
  // Nothing to swap with: a clear error, the folder stays.
  auto r = install::swap_into_place(tmp / "staging/none", tmp / "app");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(tmp / "app/v"), "2");
}

}  // namespace
