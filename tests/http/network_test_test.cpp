// network_test_connection: the four probes in order, any HTTP answer counted reachable, the
// time limit (5 s unless set), the proxy choice of the settings, and the update feed's address.
#include "http/commands.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "http/updater_feed_url.hpp"
#include "support/site.hpp"
#include "sys/environment.hpp"

namespace {

using commands::Json;

class NetworkTest : public ::testing::Test {
 protected:
  // The no_proxy variables are cleared too, since they could exempt the local addresses from the
  // proxy that TheProxyFollowsTheSettings sets. The base gets extra slashes so that the probes'
  // addresses also show the trimming.
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                          "all_proxy", "no_proxy", "BRIVANE_UPDATER_URL"})
      sys::environment::unset(v);
    sys::environment::set("BRIVANE_WEBSITE_BASE", site_.base() + "//");
    sys::environment::set("BRIVANE_GAME_MANIFEST_URL", site_.base() + "/manifest-latest.json");
  }
  void TearDown() override {
    for (const char* v : {"BRIVANE_WEBSITE_BASE", "BRIVANE_GAME_MANIFEST_URL", "BRIVANE_UPDATER_URL", "HTTP_PROXY"})
      sys::environment::unset(v);
  }

  // Runs the command with the settings a test wants to vary; the defaults are the "auto" proxy
  // mode, no configured feed endpoint and the real time limit. The manifest address is read from
  // the environment when the command asks for it, so a test can change the variable before
  // calling. On failure a null value is returned after the expectation has been recorded.
  Json run(http::ProxySettings network = {"auto"}, std::optional<std::string> endpoint = std::nullopt,
           std::chrono::milliseconds probe_timeout = http::NetworkTestDeps{}.probe_timeout) {
    http::NetworkTestDeps deps{[network] { return network; }, std::move(endpoint),
                               [] { return sys::environment::get("BRIVANE_GAME_MANIFEST_URL").value_or(""); },
                               probe_timeout};
    auto r = http::network_test_connection(deps);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }

  static http::ProxySettings proxy(std::string mode, std::string host = "", uint16_t port = 0) {
    return {std::move(mode), std::move(host), port};
  }

  // GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
  // carry over. The paths of the first and last probe are left out on purpose of the reachability
  // check: the site answers them with 404.
  testing_support::Site site_{
      nlohmann::json{{"GET /api/server-status", {{"status", 200}, {"body", {{"online", true}}}}},
                     {"GET /launcher-updates/latest.json", {{"status", 200}, {"body", "{}"}}},
                     {"GET /feed", {{"status", 503}, {"body", "busy"}}}}};
};

TEST_F(NetworkTest, FourProbesInOrderAnyAnswerIsReachable) {
  // The blanks around the override must be trimmed, as the third row is expected to show the bare
  // address.
  sys::environment::set("BRIVANE_UPDATER_URL", "  " + site_.base() + "/feed \t");
  Json rows = run();
  ASSERT_EQ(rows.size(), 4u);
  const std::string base = site_.base();
  const char* names[] = {"Site web", "État du serveur", "CDN des mises à jour", "CDN du jeu"};
  const std::string urls[] = {base + "/api/launcher/min-version", base + "/api/server-status", base + "/feed",
                              base + "/manifest-latest.json"};
  // These are the answers of the site in probe order: 404 for the two paths it has no route for,
  // 200 for the server status and 503 for the feed. All four rows must still say reachable,
  // because only the lack of an answer counts as a failure.
  const int statuses[] = {404, 200, 503, 404};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Json& row = rows[i];
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the keys as well as their names, so moving a field in the
    // row breaks this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "reachable", "latency_ms", "status", "error"}));
    EXPECT_EQ(row["name"], names[i]);
    EXPECT_EQ(row["url"], urls[i]);
    EXPECT_EQ(row["reachable"], true);
    EXPECT_EQ(row["status"], statuses[i]);
    EXPECT_TRUE(row["latency_ms"].is_number_unsigned());
    EXPECT_TRUE(row["error"].is_null());
  }
  for (const auto& r : site_.requests()) EXPECT_TRUE(r["user_agent"].is_null()) << "the test sends no user agent";
}

TEST_F(NetworkTest, AnAddressThatIsNoURLFailsOnlyItsProbe) {
  sys::environment::set("BRIVANE_GAME_MANIFEST_URL", "not a url");
  // The blank endpoint is treated as not set, so the feed address is built from the website base
  // and its probe succeeds.
  Json rows = run({}, "  ");
  EXPECT_EQ(rows[2]["url"], site_.base() + "/launcher-updates/latest.json");
  EXPECT_EQ(rows[2]["reachable"], true);
  const Json& last = rows[3];
  EXPECT_EQ(last["url"], "not a url");
  EXPECT_EQ(last["reachable"], false);
  // Without an answer there is nothing to time and no status, so both are null and only the error
  // carries text. The row itself stays in the list.
  EXPECT_TRUE(last["latency_ms"].is_null());
  EXPECT_TRUE(last["status"].is_null());
  EXPECT_TRUE(last["error"].is_string() && !last["error"].get<std::string>().empty());
}

TEST_F(NetworkTest, AProbeEndsAtItsTimeLimit) {
  // The default limit is checked as a value only; the run below uses 1 s so that the test need not
  // wait the full 5 s.
  EXPECT_EQ(http::NetworkTestDeps{}.probe_timeout, std::chrono::seconds(5));
  // The answer would come long after the limit the test sets.
  const auto limit = std::chrono::seconds(1);
  site_.set_route("GET /api/server-status", {{"status", 200}, {"body", "late"}, {"delay", 30}});
  auto started = std::chrono::steady_clock::now();
  Json rows = run({}, std::nullopt, limit);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(rows[1]["reachable"], false);
  EXPECT_NE(rows[1]["error"].get<std::string>().find("timed out"), std::string::npos) << rows[1]["error"];
  EXPECT_EQ(rows[2]["reachable"], true) << "the next probe runs";
  // The 100 ms of slack allows for a timer that fires slightly early; the lower bound shows that
  // the probe really waited for its limit.
  EXPECT_GE(took, limit - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(30)) << "ended at the limit, not with the answer";
}

TEST_F(NetworkTest, TheProxyFollowsTheSettings) {
  // Every address names a closed port; only a proxy can answer. The stand-in site serves as
  // that proxy (it answers a request for an absolute address by its path).
  testing_support::Site proxy_site{nlohmann::json::object()};
  const std::string closed = "http://127.0.0.1:1";
  sys::environment::set("BRIVANE_WEBSITE_BASE", closed);
  sys::environment::set("BRIVANE_GAME_MANIFEST_URL", closed + "/manifest-latest.json");
  const uint16_t port = static_cast<uint16_t>(proxy_site.port());
  auto reachable = [](const Json& rows) {
    int n = 0;
    for (const auto& r : rows) n += r["reachable"].get<bool>();
    return n;
  };

  EXPECT_EQ(reachable(run(proxy("manual", "127.0.0.1", port))), 4);
  EXPECT_EQ(proxy_site.requests().size(), 4u);
  EXPECT_EQ(proxy_site.requests()[0]["path"], "/api/launcher/min-version");

  // The variable stays set for the rest of the test and TearDown removes it. From here on, 4 means
  // the working proxy was used and 0 means it was not.
  sys::environment::set("HTTP_PROXY", proxy_site.base());
  EXPECT_EQ(reachable(run(proxy("none"))), 0) << "none ignores the proxy variables";
  EXPECT_EQ(reachable(run(proxy("auto"))), 4) << "auto follows them";
  EXPECT_EQ(reachable(run(proxy("manual", "127.0.0.1", 0))), 4) << "port 0: as auto";
  EXPECT_EQ(reachable(run(proxy("manual", "", port))), 4) << "no host: as auto";
  // Port 1 is closed, so had "Manual" been taken as manual the count would be 0; 4 shows that the
  // variable's proxy was used.
  EXPECT_EQ(reachable(run(proxy("Manual", "127.0.0.1", 1))), 4) << "only \"manual\" is manual";
  // HTTP_PROXY still names a working proxy here, so 0 also shows that a manual proxy that fails is
  // not replaced by the one from the environment.
  EXPECT_EQ(reachable(run(proxy("manual", "127.0.0.1", 1))), 0) << "an unreachable proxy fails every probe";
}

TEST(TestProxy, ChoiceTable) {
  auto kind = [](std::string mode, std::string host, uint16_t port) {
    return http::test_proxy({std::move(mode), std::move(host), port}).kind;
  };
  using K = http::ProxyChoice::Kind;
  EXPECT_EQ(kind("manual", "proxy.example", 8080), K::Manual);
  // The space in front of the host is not trimmed away; it makes the manual entry unusable, and
  // the choice falls back to the environment.
  EXPECT_EQ(kind("manual", " proxy.example", 8080), K::Environment) << "a host the client cannot take";
  EXPECT_EQ(kind("none", "proxy.example", 8080), K::None);
  EXPECT_EQ(kind("auto", "proxy.example", 8080), K::Environment);
  EXPECT_EQ(kind("", "", 0), K::Environment);
}

// The arguments are tried in order: the override, then the endpoint, then the base with the feed
// path added. A blank one is skipped, so " \t" falls through to the base, and a chosen one is
// trimmed. Only the base gets the path; the other two are used as complete addresses.
TEST(UpdaterFeedUrl, OverrideThenEndpointThenBase) {
  using http::updater_feed_url;
  EXPECT_EQ(updater_feed_url(std::nullopt, std::nullopt, "https://lunvar.fr///"),
            "https://lunvar.fr/launcher-updates/latest.json");
  EXPECT_EQ(updater_feed_url(" \t", std::nullopt, "https://lunvar.fr/"),
            "https://lunvar.fr/launcher-updates/latest.json");
  EXPECT_EQ(updater_feed_url("  https://a.example/f.json  ", "https://b.example/f.json", "https://lunvar.fr"),
            "https://a.example/f.json");
  EXPECT_EQ(updater_feed_url("", " https://b.example/f.json\n", "https://lunvar.fr"), "https://b.example/f.json");
  EXPECT_EQ(updater_feed_url("not an address", std::nullopt, "x"), "not an address") << "not checked";
}

}  // namespace
