// api_get: any path goes below the website base as it is, the token goes only with
// requireAuth and only to the website's own scheme, host and port, and the website's replies
// reach the page as the client reads them.
#include "http/commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "commands/registry.hpp"
#include "support/fake_app.hpp"
#include "support/site.hpp"
#include "sys/environment.hpp"

namespace {

using commands::Json;

class ApiGetTest : public ::testing::Test {
 protected:
  // The two extra slashes must not show in what the site receives: the tests expect "/api/news",
  // not "///api/news".
  void SetUp() override { sys::environment::set("BRIVANE_WEBSITE_BASE", site_.base() + "//"); }
  // Unsets the variable instead of restoring an earlier value; this also clears the base that a
  // test body has set over SetUp's.
  void TearDown() override { sys::environment::unset("BRIVANE_WEBSITE_BASE"); }

  commands::Reply get(std::string_view path, bool auth) { return http::api_get(deps_, path, auth); }

  nlohmann::json requests() const { return site_.requests(); }

  testing_support::Site site_{nlohmann::json{{"GET /*", {{"status", 200}, {"body", {{"ok", true}}}}},
                                             {"GET /api/empty", {{"status", 204}}},
                                             {"GET /api/boom", {{"status", 500}, {"body", "boom"}}},
                                             {"GET /api/html", {{"status", 200}, {"body", "<html>hi</html>"}}}}};
  // A token is on offer in every call through get(), so a request without one shows that api_get
  // held it back.
  http::ApiGetDeps deps_{[] { return std::optional<std::string>("tok-123"); }};
};

TEST_F(ApiGetTest, ThePagePathsPass) {
  const char* paths[] = {"/api/server-status",       "/api/launcher/status",  "/api/launcher/notices",
                         "/api/news?limit=3",        "/api/launcher/discord", "/api/launcher/streams",
                         "/api/launcher/vote-status"};
  for (const char* p : paths) {
    auto r = get(p, std::string_view(p) == "/api/launcher/vote-status");
    ASSERT_TRUE(r) << p << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
  auto log = requests();
  // One request for each call, so log[i] belongs to paths[i]; the checks below rely on that.
  ASSERT_EQ(log.size(), std::size(paths));
  EXPECT_EQ(log[3]["path"], "/api/news");
  EXPECT_EQ(log[3]["query"], "limit=3");
  EXPECT_EQ(log[6]["path"], "/api/launcher/vote-status");
  // Without its leading "/" the path reaches the same address.
  ASSERT_TRUE(get("api/server-status", false));
  EXPECT_EQ(requests().back()["path"], "/api/server-status");
}

TEST_F(ApiGetTest, AnyPathGoesBelowTheBaseWithTheToken) {
  const struct {
    const char* path;
    const char* reaches;
  } cases[] = {
      {"//x", "//x"},                          // only one leading "/" is removed
      {"/other/thing", "/other/thing"},        // not limited to the API
      {"/api/a/../b", "/api/b"},               // dot segments resolved, as any URL is
      {"/api/a/%2e%2e/b", "/api/a/%2e%2e/b"},  // escapes are the website's to read
      {"http://elsewhere.example/x", "/http://elsewhere.example/x"},
      {"@elsewhere.example/x", "/@elsewhere.example/x"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, true);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    // A copy, because requests() returns a temporary that is gone after this statement.
    auto sent = requests().back();
    EXPECT_EQ(sent["path"], c.reaches) << c.path;
    EXPECT_EQ(sent["authorization"], "Bearer tok-123") << c.path;
  }
}

TEST_F(ApiGetTest, AnAddressThatDoesNotParseIsANetworkErrorAndSendsNothing) {
  // A space, a line break that would start a header line of its own, and a control byte. The
  // escape \x01 ends before the "x", which is no hex digit.
  for (const char* p : {"/api/x y", "/api/\r\nX-Injected: 1", "/api/\x01x"}) {
    auto r = get(p, true);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().starts_with("network error: ")) << p << ": " << r.error();
  }
  EXPECT_EQ(requests().size(), 0u);
}

// A base that names no host of its own cannot lend its token to the host a path supplies.
TEST_F(ApiGetTest, TheTokenStaysWithTheWebsitesOwnOrigin) {
  sys::environment::set("BRIVANE_WEBSITE_BASE", "http:");
  auto r = get("//127.0.0.1:" + std::to_string(site_.port()) + "/api/x", true);
  ASSERT_TRUE(r) << r.error();
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/x");
  EXPECT_TRUE(log[0]["authorization"].is_null());
}

TEST_F(ApiGetTest, TheTokenGoesOnlyWithRequireAuth) {
  ASSERT_TRUE(get("/api/launcher/vote-status", true));
  ASSERT_TRUE(get("/api/launcher/vote-status", false));
  // Signed out, requireAuth does not fail the call; the request goes out without the header.
  http::ApiGetDeps signed_out{[] { return std::optional<std::string>(); }};
  ASSERT_TRUE(http::api_get(signed_out, "/api/launcher/vote-status", true));
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["authorization"], "Bearer tok-123");
  EXPECT_TRUE(log[1]["authorization"].is_null());
  EXPECT_TRUE(log[2]["authorization"].is_null());
}

TEST_F(ApiGetTest, RepliesAsTheClientReadsThem) {
  EXPECT_EQ(get("/api/empty", false), commands::ok(nullptr));
  // The status is judged before the body: "boom" is not JSON either, yet the error names the 500.
  EXPECT_EQ(get("/api/boom", false), commands::err("server returned 500: boom"));
  auto html = get("/api/html", false);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("network error: ")) << html.error();
}

TEST(GeneralCommands, AreRegisteredWithTheirKindsAndArguments) {
  auto state = app::AppState::create(std::make_shared<settings::SettingsStore>("/nonexistent/launcher-settings.json",
                                                                               settings::LauncherSettings::defaults()));
  commands::Registry r = app::launcher_registry(*state);
  const std::pair<const char*, commands::Kind> kinds[] = {{"updater_status", commands::Kind::AtOnce},
                                                          {"updater_check", commands::Kind::Task},
                                                          {"updater_install_now", commands::Kind::Task},
                                                          {"network_test_connection", commands::Kind::Task},
                                                          {"api_get", commands::Kind::Task}};
  for (auto [name, kind] : kinds) {
    ASSERT_NE(r.find(name), nullptr) << name;
    EXPECT_EQ(r.find(name)->kind, kind) << name;
  }
  // The reply comes through a callback, so the future makes the call synchronous. The callback
  // holds p by reference and must run exactly once: without a reply get() waits forever, and a
  // second set_value would throw.
  auto call = [&](Json args) {
    std::promise<commands::Reply> p;
    commands::Context ctx{std::make_shared<testing_support::FakeApp>()};
    r.invoke(ctx, "api_get", std::move(args), [&](commands::Reply reply) { p.set_value(std::move(reply)); });
    return p.get_future().get();
  };
  // The path is valid here, so the error can only come from requireAuth.
  EXPECT_EQ(call(Json{{"path", "/api/x"}, {"requireAuth", "yes"}}),
            commands::err(
                "invalid args `requireAuth` for command `api_get`: invalid type: string \"yes\", expected a boolean"));
  // Both arguments are absent, and path is the one reported.
  EXPECT_EQ(call(Json::object()),
            commands::err("invalid args `path` for command `api_get`: command api_get missing required key path"));
  EXPECT_EQ(call(Json{{"path", 5}}),
            commands::err("invalid args `path` for command `api_get`: invalid type: integer `5`, expected a string"));
}

}  // namespace
