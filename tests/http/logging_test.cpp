// What the website client logs: reply bodies at DEBUG only and redacted, the health ping's
// outcome, never a token.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "sys/environment.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "http/client.hpp"
#include "logging/logging.hpp"
#include "site_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::string all_logs(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (auto t = common::read_regular(e.path(), SIZE_MAX)) out += *t;
  return out;
}
}  // namespace

TEST(HttpLogging, RepliesAreLoggedRedactedAndPingsLogTheirStatus) {
  char tmpl[] = "/tmp/brv-httplog-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  sys::environment::set("HOME", home.string());
  sys::environment::set("NO_COLOR", "1");
  auto guard = logging::try_init();
  ASSERT_TRUE(guard) << guard.error().message();

  testsite::Site site(json{
      {"GET /api/session",
       {{"status", 200}, {"body", {{"accessToken", "SECRET-ACCESS"}, {"user", {{"email", "p@example.org"}, {"id", 7}}}}}}},
      {"GET /ping", {{"status", 500}, {"body", "down"}}},
  });
  sys::environment::set("BRIVANE_WEBSITE_BASE", site.base());

  // At INFO nothing of the reply is logged.
  ASSERT_TRUE(logging::set_level("info"));
  ASSERT_TRUE(http::get_json("/api/session", "BEARER-SECRET"));
  ASSERT_TRUE(logging::flush());
  EXPECT_EQ(all_logs(logging::log_dir()).find("api response"), std::string::npos);

  ASSERT_TRUE(logging::set_level("debug"));
  ASSERT_TRUE(http::get_json("/api/session", "BEARER-SECRET"));
  sys::environment::set("BRIVANE_HEALTH_PING_URL", site.base() + "/ping");
  http::spawn_health_ping();
  sys::environment::set("BRIVANE_HEALTH_PING_URL", "http://127.0.0.1:1/ping");
  http::spawn_health_ping();
  std::string logs;
  for (int i = 0; i < 100; ++i) {
    logging::flush();
    logs = all_logs(logging::log_dir());
    if (logs.find("health ping sent") != std::string::npos && logs.find("health ping failed (ignored)") != std::string::npos)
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
  std::error_code ec;
  fs::remove_all(home, ec);
}
