/*
 * Drives the self-update from its configuration to the state it reports, with a test site for the
 * feed and the minimum version and a fake application that records events and restarts.
 * updater_handle() is tested first, since it applies the address override and refuses a
 * configuration without a key. The other tests create a SelfUpdate, run checks by hand or from the
 * background timer, and read a copy of its state. Work on other threads is awaited by polling with
 * an upper bound.
 */
#include "updater/self_update.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/fake_app.hpp"
#include "support/site.hpp"
#include "sys/environment.hpp"

namespace {

using namespace updater_test;

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so TearDown() has to clear both names or they
    // would reach the tests that follow.
    sys::environment::set("BRIVANE_WEBSITE_BASE", site_.base());
    sys::environment::unset("BRIVANE_UPDATER_URL");
    // By default neither reply asks for anything: a null minVersion sets no minimum, and a 204
    // from the feed means there is no update. Tests replace only the route they are about.
    site_.set_route("GET /api/launcher/min-version", {{"status", 200}, {"body", {{"minVersion", nullptr}}}});
    site_.set_route("GET /feed.json", {{"status", 204}});
  }
  void TearDown() override {
    sys::environment::unset("BRIVANE_WEBSITE_BASE");
    sys::environment::unset("BRIVANE_UPDATER_URL");
  }

  updater::Config config() const {
    // Everything but the endpoints stays as built in, including the public key, so
    // updater_handle() accepts this configuration as it is.
    updater::Config c = updater::built_in_config();
    c.endpoints = {site_.base() + "/feed.json"};
    return c;
  }

  size_t requests_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : site_.requests())
      if (r["path"] == path) ++n;
    return n;
  }

  testing_support::Site site_{nlohmann::json::object()};
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
};

TEST_F(SelfUpdateTest, TheOverrideReplacesTheEndpointsWhenNotBlank) {
  site_.set_route("GET /other.json", {{"status", 204}});
  for (const char* blank : {"", "  \t "}) {
    sys::environment::set("BRIVANE_UPDATER_URL", blank);
    auto u = updater::updater_handle(config());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->config().endpoints, config().endpoints);
  }
  // Blanks around the address are trimmed, and the result replaces the whole list of endpoints
  // instead of being added to it.
  sys::environment::set("BRIVANE_UPDATER_URL", "  " + site_.base() + "/other.json \n");
  auto u = updater::updater_handle(config());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->config().endpoints, std::vector<std::string>{site_.base() + "/other.json"});

  updater::Config no_key = config();
  no_key.pubkey = "";
  auto r = updater::updater_handle(no_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updater plugin: no update public key is configured");
}

TEST_F(SelfUpdateTest, AnOverrideThatIsNoAddressWithAHostIsInvalid) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"not a url", "BRIVANE_UPDATER_URL invalid: a blank or control character"},
      {"feed.json", "BRIVANE_UPDATER_URL invalid: relative URL without a base"},
      {"https:", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"https://", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"https:///latest.json", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"https://user@:443/latest.json", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"http:updates.example/latest.json", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"mailto:team@updates.example", "BRIVANE_UPDATER_URL invalid: empty host"},
      {"1http://updates.example/", "BRIVANE_UPDATER_URL invalid: relative URL without a base"},
      {"http://updates.example/latest.json", "BRIVANE_UPDATER_URL rejected: update addresses must use https"},
      {"ftp://updates.example/latest.json", "BRIVANE_UPDATER_URL rejected: "},
  };
  // The override is read before the updater is built: its fault shows even without a key.
  updater::Config no_key = config();
  no_key.pubkey = "";
  for (const auto& c : cases) {
    sys::environment::set("BRIVANE_UPDATER_URL", c.url);
    auto r = updater::updater_handle(no_key);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.url << ": " << r.error().message();
  }
  // An IPv6 address in brackets counts as a host, so the override passes and the missing key is
  // the next fault reported.
  sys::environment::set("BRIVANE_UPDATER_URL", "https://[::1]:8443/latest.json");
  EXPECT_EQ(updater::updater_handle(no_key).error().message(), "updater plugin: no update public key is configured");
}

TEST_F(SelfUpdateTest, MinimumVersionReplies) {
  struct Case {
    nlohmann::json reply;
    bool violation;
  };
  // Only a readable minimum above the running version is a violation. A missing, null or mistyped
  // value, an empty reply and a 503 all count as no minimum, and the check still succeeds.
  const Case cases[] = {
      {{{"status", 200}, {"body", {{"minVersion", "1.3.0"}}}}, true},
      {{{"status", 200}, {"body", {{"minVersion", "1.2"}}}}, false},
      {{{"status", 200}, {"body", {{"minVersion", nullptr}}}}, false},
      {{{"status", 200}, {"body", nlohmann::json::object()}}, false},
      {{{"status", 200}, {"body", {{"minVersion", 13}}}}, false},  // does not fit: no minimum
      {{{"status", 204}}, false},
      {{{"status", 503}, {"body", "down"}}, false},
  };
  for (const auto& c : cases) {
    site_.set_route("GET /api/launcher/min-version", c.reply);
    // Created anew for each reply, so a violation or an error left by one case cannot show up in
    // the next.
    auto self = updater::SelfUpdate::create(config());
    ASSERT_TRUE(self->check_once(app_, false)) << c.reply.dump();
    auto s = self->state()->copy();
    EXPECT_EQ(s.min_version_violation, c.violation) << c.reply.dump();
    EXPECT_EQ(s.error, c.violation ? std::optional<std::string>(updater::kMinVersionRefusal) : std::nullopt);
  }
  EXPECT_EQ(std::string(updater::kMinVersionRefusal).size(), 77u);  // 75 characters, two of them 2 bytes
}

TEST_F(SelfUpdateTest, TheCheckerChecksFirstSoonThenPeriodically) {
  auto self = updater::SelfUpdate::create(config());
  // Taken before the checker is started, so the measured time can only be longer than the real
  // delay and the lower bound of 50 ms holds.
  const auto started = std::chrono::steady_clock::now();
  std::optional<updater::BackgroundChecker> checker = updater::spawn_background_checker(
      self, app_, {.first = std::chrono::milliseconds(50), .period = std::chrono::milliseconds(100)});
  // A timer is only ever late: the first request comes no sooner than the first delay, however
  // busy the machine is.
  for (int i = 0; i < 1000 && requests_to("/feed.json") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50)) << "not before the first delay";
  // Waits up to 30 seconds, 600 times 50 ms, but leaves as soon as three events are in, so the
  // long bound costs time only when something is wrong.
  for (int i = 0; i < 600 && app_->events_named("launcher://update-status").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(app_->events_named("launcher://update-status").size(), 3u);
  EXPECT_GE(requests_to("/feed.json"), 3u);

  // Once stopped, no check is running and none starts: the next run, already on the timer,
  // ends at once and lets go of the checker's state, and with it of `self`.
  checker->stop();
  const size_t asked = requests_to("/feed.json");
  // Drops the handle's own share of the state. The references that remain belong to the run still
  // on the timer, and the loop below waits for them to go.
  checker.reset();
  for (int i = 0; i < 1000 && self.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The count of 1 is this test's own pointer. Comparing the requests after that point covers the
  // last timer run too.
  EXPECT_EQ(self.use_count(), 1) << "the checker still runs";
  EXPECT_EQ(requests_to("/feed.json"), asked);
}

TEST_F(SelfUpdateTest, ABootCheckThatFindsAReleaseStartsInstalling) {
  TempDir tmp;
  // Gives the signing helper a file to work on, so the feed entry carries a well-formed signature.
  write_text(tmp / "a.tar.gz", "x");
  nlohmann::json feed = {
      {"version", "1.3.0"},
      {"platforms",
       {{"macos-x86_64", {{"url", site_.base() + "/a.tar.gz"}, {"signature", sign(dev_keys(), tmp / "a.tar.gz")}}}}}};
  site_.set_route("GET /feed.json", {{"status", 200}, {"body", feed}});
  // An application folder the launcher can update, and a release whose archive does not unpack:
  // the install must fail, not touch anything.
  updater::Config c = config();
  c.app_dir = tmp / "app";
  fs::create_directories(c.app_dir);
  write_text(c.app_dir / "release-files.txt", "brivane-launcher\n");
  auto self = updater::SelfUpdate::create(c);
  ASSERT_TRUE(self->check_once(app_, true));
  EXPECT_TRUE(self->state()->copy().auto_installing);
  // The install goes on after check_once() has returned. Waiting for it also keeps the temporary
  // folder in existence for as long as the install uses it.
  for (int i = 0; i < 500 && self->state()->copy().auto_installing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One copy is taken so that the flags and the error are from the same moment.
  auto s = self->state()->copy();
  EXPECT_FALSE(s.auto_installing);
  EXPECT_FALSE(s.installing);
  ASSERT_TRUE(s.error.has_value());
  // Only the prefix is compared, so the test does not depend on which step of the install refuses.
  EXPECT_TRUE(s.error->starts_with("install failed: ")) << *s.error;
  EXPECT_EQ(read_text(c.app_dir / "release-files.txt"), "brivane-launcher\n");
  EXPECT_EQ(app_->restarts, 0);
  // A later check that finds it again does not install by itself.
  ASSERT_TRUE(self->check_once(app_, false));
  EXPECT_FALSE(self->state()->copy().auto_installing);
  EXPECT_EQ(self->state()->copy().error, std::nullopt);
}

}  // namespace
