// What the website client logs: reply bodies at DEBUG only and redacted, the health ping's
// outcome, never a token.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sys/environment.hpp"
#include "http/client.hpp"
#include "logging/logging.hpp"
#include "support/logged_home.hpp"
#include "support/site.hpp"

using nlohmann::json;

namespace {
using testing_support::log_text;
// The variable exists only so that the registration runs during static initialization, before the
// tests start. GoogleTest takes ownership of the environment object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing_support::LoggedHome);
}  // namespace

TEST(HttpLogging, RepliesAreLoggedRedactedAndPingsLogTheirStatus) {
  testing_support::Site site(json{
      {"GET /api/session",
       {{"status", 200},
        {"body", {{"accessToken", "SECRET-ACCESS"}, {"user", {{"email", "p@example.org"}, {"id", 7}}}}}}},
      {"GET /ping", {{"status", 500}, {"body", "down"}}},
  });
  sys::environment::set("BRIVANE_WEBSITE_BASE", site.base());

  // At INFO nothing of the reply is logged.
  ASSERT_TRUE(logging::set_level("info"));
  ASSERT_TRUE(http::get_json("/api/session", "BEARER-SECRET"));
  // The flush comes before the search because a record still waiting to be written would look the
  // same as one never logged.
  ASSERT_TRUE(logging::flush());
  EXPECT_EQ(log_text().find("api response"), std::string::npos);

  ASSERT_TRUE(logging::set_level("debug"));
  ASSERT_TRUE(http::get_json("/api/session", "BEARER-SECRET"));
  sys::environment::set("BRIVANE_HEALTH_PING_URL", site.base() + "/ping");
  http::spawn_health_ping();
  // The address is changed right after the first ping is started, so the test counts on
  // spawn_health_ping reading it before returning. The first ping gets a 500, which still counts
  // as sent; the second goes to a closed port and fails.
  sys::environment::set("BRIVANE_HEALTH_PING_URL", "http://127.0.0.1:1/ping");
  http::spawn_health_ping();
  std::string logs;
  // Both pings finish in the background in no fixed order, so the loop waits up to 5 s for both
  // records. If one never comes, the checks below fail and print the log.
  for (int i = 0; i < 100; ++i) {
    logs = log_text();
    if (logs.find("health ping sent") != std::string::npos &&
        logs.find("health ping failed (ignored)") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(logs.find("api response"), std::string::npos) << logs;
  EXPECT_NE(logs.find("***redacted***"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SECRET-ACCESS"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("BEARER-SECRET"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("p@example.org"), std::string::npos) << logs;
  EXPECT_NE(logs.find("health ping sent"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"status\":500"), std::string::npos) << logs;
  EXPECT_NE(logs.find("health ping failed (ignored)"), std::string::npos) << logs;
  sys::environment::unset("BRIVANE_HEALTH_PING_URL");
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}
