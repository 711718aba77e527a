// The beta CDN token (with a fake access-token provider) and the signed manifest fetch, against
// the stand-in site.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "sys/app_handle.hpp"
#include "support/fake_app.hpp"
#include "support/logged_home.hpp"
#include "support/site.hpp"
#include "auth/access_token.hpp"
#include "commands/registry.hpp"
#include "support/signing.hpp"
#include "common/hex.hpp"
#include "game/cdn_token.hpp"
#include "game/manifest_fetch.hpp"
#include "settings/store.hpp"
#include "sys/environment.hpp"

namespace {

using Json = nlohmann::json;
using game::CdnToken;
using game::Channel;
using testing_support::log_records;
using testing_support::LoggedHome;
using testing_support::Site;

// Registration happens while static objects are initialised, so the environment's SetUp runs
// before the first test. Googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

// Whole seconds since the Unix epoch, the unit in which a token's expiry is compared. Tests add an
// offset to place an expiry on one side or the other of the 300-second margin.
uint64_t now_unix() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(CdnTokenApply, AppendsTheQueryAndEncodesOnlyThePath) {
  CdnToken t{"abc/+=", "/beta/", 1700000000};
  // The token goes in as it stands, with its slash, plus and equals signs, while "/beta/" becomes
  // "%2Fbeta%2F". Encoding the token as well would change this text.
  EXPECT_EQ(t.apply("https://cdn/x.json"), "https://cdn/x.json?token=abc/+=&token_path=%2Fbeta%2F&expires=1700000000");
  // An address that already has a query gets its parameters joined with "&", since a second "?"
  // would not start a new query.
  EXPECT_EQ(t.apply("https://cdn/x.json?v=1"),
            "https://cdn/x.json?v=1&token=abc/+=&token_path=%2Fbeta%2F&expires=1700000000");
}

TEST(CdnTokenApply, ScrubTakesOutTheQueryAndTheToken) {
  CdnToken t{"s3cr3t-token", "/beta/", 42};
  // The secret occurs twice, once inside the appended query and once bare in the prose, so
  // removing the query alone would still leave a copy.
  std::string text = "failed for " + t.apply("http://h/a?x=1") + " (token s3cr3t-token)";
  std::string clean = game::cdn_token::scrub(text, t);
  EXPECT_EQ(clean.find("s3cr3t"), std::string::npos) << clean;
  // The address's own query "x=1" must survive, so a reader of the message can still tell which
  // address failed.
  EXPECT_NE(clean.find("http://h/a?x=1"), std::string::npos) << clean;
}

// The comparison is strict: with now at 1,000,000, an expiry of 1,000,300 is already stale and
// 1,000,301 is the first fresh one. The zero expiry guards against computing expires minus now in
// unsigned arithmetic, which would wrap to a huge value and look fresh.
TEST(CdnTokenCache, FreshOnlyWhileExpiresIsBeyondNowPlus300) {
  const uint64_t now = 1'000'000;
  EXPECT_FALSE(game::cdn_token::is_fresh({"t", "p", now + 300}, now));
  EXPECT_TRUE(game::cdn_token::is_fresh({"t", "p", now + 301}, now));
  EXPECT_FALSE(game::cdn_token::is_fresh({"t", "p", 0}, now));
}

TEST(CdnTokenReply, Shapes) {
  using J = nlohmann::ordered_json;
  // The object form is read by key, so the unknown "extra" between the known fields does no harm.
  auto ok = CdnToken::from_json(J::parse(R"({"token":"a","extra":1,"tokenPath":"/b/","expires":5})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (CdnToken{"a", "/b/", 5}));
  // The array form is read by position: token, path, expiry. This expiry is the largest 64-bit
  // unsigned value, which a detour through a signed integer or a double would not preserve.
  auto arr = CdnToken::from_json(J::parse(R"(["a","/b/",18446744073709551615])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->expires, UINT64_MAX);
  // Each reply breaks one rule: a missing path, a negative expiry, a token that is not a string, a
  // fractional expiry, a null document, and an array one element short. Parsing must yield no
  // value rather than a half-filled token.
  for (const char* bad : {R"({"token":"a","expires":5})", R"({"token":"a","tokenPath":"/b/","expires":-1})",
                          R"({"token":1,"tokenPath":"/b/","expires":5})",
                          R"({"token":"a","tokenPath":"/b/","expires":1.5})", "null", R"(["a","/b/"])"})
    EXPECT_FALSE(CdnToken::from_json(J::parse(bad)).has_value()) << bad;
}

// Drives the token lookup against a scripted site and a scripted access-token source. The token
// cache outlives a fixture object, so it is cleared before and after each test; otherwise one
// test's token could answer another's request.
class BetaToken : public ::testing::Test {
 protected:
  void SetUp() override {
    game::cdn_token::clear();
    sys::environment::set("BRIVANE_WEBSITE_BASE", site.base());
    calls = 0;
    // The source reads the answer when it is called, not when it is built, so a test can change
    // the answer later. The counter shows whether the lookup asked for an access token at all.
    source = [this](sys::AppHandle&) -> auth::AccessTokenResult {
      ++calls;
      return answer;
    };
  }
  void TearDown() override { game::cdn_token::clear(); }
  // Asks for the channel's token the way an install run does.
  common::Result<std::optional<CdnToken>> for_channel(Channel channel) {
    return game::cdn_token::for_channel(app, source, channel);
  }
  testing_support::FakeApp app;
  auth::AccessTokenSource source;
  void token_reply(const Json& reply) { site.set_route("GET /api/launcher/beta-token", reply); }
  // Counts only requests to the token endpoint in the site's log, which tells a cached answer from
  // a fetched one.
  size_t token_requests() {
    size_t n = 0;
    for (const auto& r : site.requests())
      if (r["path"] == "/api/launcher/beta-token") ++n;
    return n;
  }

  Site site;
  std::atomic<int> calls{0};
  // Three outcomes fit in this type: a token, an empty optional for nobody signed in, and an error
  // for a failed refresh. The tests switch between them by assignment.
  auth::AccessTokenResult answer = std::optional<std::string>("fake-access");
};

// For the live channel the result is a success holding no token, which differs from an error.
// Neither the source nor the site may be contacted, so live works without an account.
TEST_F(BetaToken, LiveNeverAsks) {
  auto r = for_channel(Channel::Live);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(BetaToken, FetchedWithTheAccessTokenCachedAndClearedBySignOut) {
  // An hour ahead is well beyond the 300-second margin, so the second lookup below can be answered
  // from the cache.
  const uint64_t exp = now_unix() + 3600;
  token_reply({{"status", 200}, {"body", {{"token", "T1"}, {"tokenPath", "/beta/"}, {"expires", exp}}}});
  auto a = for_channel(Channel::Beta);
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ(**a, (CdnToken{"T1", "/beta/", exp}));
  Json reqs = site.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer fake-access");
  // The last matching record is the one to check, because the log can hold the same message from
  // earlier in the run.
  EXPECT_EQ(log_records("beta CDN token issued").back()["fields"]["expires"], exp);

  // Fresh: answered from the cache, without an access token (it works after the session lapsed).
  answer = std::optional<std::string>();
  auto b = for_channel(Channel::Beta);
  ASSERT_TRUE(b.has_value() && b->has_value());
  // Both counts stay at one. Had the lookup asked for an access token before looking in the cache,
  // the now empty answer would have made it fail.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(token_requests(), 1u);

  // With the cache emptied, the lookup has to ask the source again, and the empty answer now
  // becomes the login error.
  game::cdn_token::clear();
  auto c = for_channel(Channel::Beta);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "beta requires a logged-in account");
}

TEST_F(BetaToken, ATokenWithin300SecondsIsUsedOnceThenFetchedAgain) {
  // An expiry exactly 300 seconds ahead fails the strict freshness check. The first call still
  // returns the token it just fetched, but the second finds the cached one stale and repeats both
  // the access-token call and the request.
  token_reply({{"status", 200}, {"body", {{"token", "T2"}, {"tokenPath", "/b/"}, {"expires", now_unix() + 300}}}});
  auto a = for_channel(Channel::Beta);
  ASSERT_TRUE(a.has_value() && a->has_value());
  auto b = for_channel(Channel::Beta);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(calls, 2);
}

// Covers the failures in the order a lookup meets them from the far end: replies from the site,
// then a failing source, then a source without a session. A refusal with 403 has its own message,
// while other failures share a prefix.
TEST_F(BetaToken, RefusalsAndFailures) {
  struct Case {
    Json reply;
    std::string message;
  } cases[] = {
      {{{"status", 403}, {"body", "no"}}, "this account has no beta access"},
      {{{"status", 500}, {"body", "boom"}}, "beta token fetch failed: server returned 500: boom"},
      {{{"status", 200}, {"body", {{"token", "x"}, {"expires", 1}}}}, "beta token fetch failed: invalid JSON response"},
      {{{"status", 204}}, "beta token fetch failed: invalid JSON response"},
  };
  // Each pass replaces the route's reply and looks up again. The cache must stay empty after every
  // failure, or the next pass could be answered without reaching the site.
  for (const auto& c : cases) {
    token_reply(c.reply);
    auto r = for_channel(Channel::Beta);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(game::cdn_token::cached().has_value());
  }
  // An error from the source is passed on wrapped, and is not confused with the empty answer that
  // means nobody is signed in.
  answer = common::fail("website down");
  auto r = for_channel(Channel::Beta);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session refresh failed: website down");
  // The cause is a link of its own: logs and callers can tell it apart.
  EXPECT_EQ(r.error().links(), (std::vector<std::string>{"session refresh failed", "website down"}));

  source = auth::no_session();  // no session module: nobody can be signed in
  r = for_channel(Channel::Beta);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "beta requires a logged-in account");
}

TEST_F(BetaToken, MissingEndpointMeansAnOpenCdnAndKeepsTheOldToken) {
  // The old token has 100 seconds left, under the 300-second margin, so the second lookup goes to
  // the site and meets the 404 instead of using the cache.
  token_reply({{"status", 200}, {"body", {{"token", "OLD"}, {"tokenPath", "/b/"}, {"expires", now_unix() + 100}}}});
  ASSERT_TRUE(for_channel(Channel::Beta).has_value());
  token_reply({{"status", 404}, {"body", "nope"}});
  auto r = for_channel(Channel::Beta);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // Success without a token tells the caller to download with plain addresses. The lookup does not
  // hand out the old token here, though it stays in the cache.
  EXPECT_FALSE(r->has_value());
  auto warn = log_records("beta-token endpoint missing; assuming ungated CDN");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn.back()["level"], "WARN");
  EXPECT_EQ(warn.back()["fields"]["target"], "game");
  ASSERT_TRUE(game::cdn_token::cached().has_value());
  EXPECT_EQ(game::cdn_token::cached()->token, "OLD");
}

// ---- the manifest fetch --------------------------------------------------------------------

std::string sign_with_dev_key(std::string_view bytes) { return testing_support::dev_sign(bytes); }

// The signature covers these exact bytes, whitespace included. Tests derive both the served body
// and the signature from this constant, so they stay in step when it is edited.
const char* kManifest = R"({
  "version": "2.0.0-beta",
  "createdAt": "2026-01-01T00:00:00Z",
  "platforms": ["macos"],
  "chunkStoreBase": "http://cdn/store/",
  "totals": {"windows": {"bytes": 0, "files": 0}, "macos": {"bytes": 0, "files": 0}},
  "blobs": [],
  "bundles": []
})";

// Points the beta manifest address at a local site and supplies a ready token, so the fetch is
// tested apart from the token lookup. The variable is process-wide and is unset afterwards, so
// that no later test inherits an address of a stopped site.
class ManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/manifest-beta.json?v=7");
  }
  void TearDown() override { sys::environment::unset("BRIVANE_GAME_BETA_MANIFEST_URL"); }
  Site site;
  CdnToken token{"SECRET-TOKEN", "/beta/", 4102444800};
};

TEST_F(ManifestFetch, AddressesFollowTheEnvironment) {
  EXPECT_EQ(game::manifest_fetch::manifest_url_for(Channel::Beta), site.base() + "/manifest-beta.json?v=7");
  // An empty value counts as set: the address becomes empty instead of falling back to the
  // built-in one. The fetch then fails with "GET " followed by nothing.
  sys::environment::set("BRIVANE_GAME_MANIFEST_URL", "");
  EXPECT_EQ(game::manifest_fetch::manifest_url_for(Channel::Live), "");
  auto r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Live, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GET ");
  sys::environment::unset("BRIVANE_GAME_MANIFEST_URL");
  EXPECT_TRUE(game::manifest_fetch::manifest_url_for(Channel::Live).starts_with("https://"));
  EXPECT_TRUE(game::manifest_fetch::manifest_url_for(Channel::Live).ends_with("/manifest-latest.json"));
}

TEST_F(ManifestFetch, TokenGoesOnBothRequestsAndTheSignatureMayEndInALineFeed) {
  // With a query in the address, ".sig" lands at the end of that query: the site sees one path
  // and answers the manifest, then the signature.
  site.set_route("GET /manifest-beta.json", {{"sequence",
                                              {{{"status", 200}, {"body", kManifest}},
                                               {{"status", 200}, {"body", sign_with_dev_key(kManifest) + "\n"}}}}});
  auto r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->manifest.version, "2.0.0-beta");
  Json reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/manifest-beta.json");
  EXPECT_EQ(reqs[0]["query"], "v=7&token=SECRET-TOKEN&token_path=%2Fbeta%2F&expires=4102444800");
  // The suffix is added before the token: "v=7" becomes "v=7.sig", and the token's parameters
  // follow. In the opposite order ".sig" would end up on the expiry.
  EXPECT_EQ(reqs[1]["query"], "v=7.sig&token=SECRET-TOKEN&token_path=%2Fbeta%2F&expires=4102444800");
}

// The rows separate the stages of the check. A trailing line feed is accepted, but a byte order
// mark before the hex is not. The body with an added space is still valid JSON, so only the
// signature can reject it, and the correctly signed "not json" gets as far as the parser.
TEST_F(ManifestFetch, SignatureAndParseRules) {
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/m.json");
  struct Case {
    std::string body, sig, message;
  } cases[] = {
      {kManifest, sign_with_dev_key(kManifest) + "\n", ""},
      {kManifest, "\xEF\xBB\xBF" + sign_with_dev_key(kManifest), "signature is not valid hex"},
      {std::string(kManifest) + " ", sign_with_dev_key(kManifest), "manifest signature verify failed"},
      {"not json", sign_with_dev_key("not json"), "manifest JSON parse failed"},
  };
  for (const auto& c : cases) {
    site.set_route("GET /m.json", {{"status", 200}, {"body", c.body}});
    site.set_route("GET /m.json.sig", {{"status", 200}, {"body", c.sig}});
    // Without a token the addresses stay bare, so the manifest and its signature have separate
    // routes, unlike in the test with a query.
    auto r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      EXPECT_EQ(r->manifest.version, "2.0.0-beta");
      EXPECT_EQ(r->manifest, manifest::Manifest::parse(kManifest).value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(ManifestFetch, ErrorsNameTheAddressWithoutTheToken) {
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/gone.json");
  // No route is set for this path, so the site answers 404. The token was on the request, yet the
  // message shows the address without it.
  auto r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "HTTP status client error (404 Not Found) for url (" + site.base() + "/gone.json)");
  // A missing signature fails the whole fetch after the manifest came.
  site.set_route("GET /m.json", {{"status", 200}, {"body", kManifest}});
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/m.json");
  r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "HTTP status client error (404 Not Found) for url (" + site.base() + "/m.json.sig)");
  site.set_route("GET /boom.json", {{"status", 503}});
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/boom.json");
  r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "HTTP status server error (503 Service Unavailable) for url (" + site.base() + "/boom.json)");

  // Nothing is expected to listen on port 1, so the request fails before there is any HTTP status.
  // The whole chain is searched for the token because a lower-level cause could quote the full
  // address.
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", "http://127.0.0.1:1/m.json");
  r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GET http://127.0.0.1:1/m.json");
  EXPECT_EQ(r.error().chain().find("SECRET"), std::string::npos) << r.error().chain();
}

TEST_F(ManifestFetch, EndlessStalledAndOversizedBodiesEndTheFetch) {
  sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site.base() + "/m.json");
  game::manifest_fetch::FetchLimits limits;
  // The limit is 1,048,576 bytes, which 16 pieces of 65,536 fill exactly. The endless body would
  // send a million pieces, so the fetch must stop while reading, not after.
  limits.max_manifest_bytes = 1 << 20;
  // One byte a second for 600 seconds would stay far below the size limit, so only this time limit
  // can end that case quickly.
  limits.low_speed_time = std::chrono::seconds(2);
  const std::string address = site.base() + "/m.json";
  struct Case {
    const char* what;
    Json manifest, signature;
    std::string url;
  } cases[] = {
      {"endless manifest", {{"stream", {{"text", std::string(65536, 'x')}, {"times", 1000000}}}}, {}, address},
      {"a byte a second", {{"stream", {{"text", "x"}, {"every", 1.0}, {"times", 600}}}}, {}, address},
      {"long signature",
       {{"status", 200}, {"body", kManifest}},
       {{"status", 200}, {"body", std::string(1025, 'a')}},
       address + ".sig"},
  };
  for (const auto& c : cases) {
    site.set_route("GET /m.json", c.manifest);
    // A null signature marks the cases that fail on the manifest itself and never get to ask for
    // one.
    if (!c.signature.is_null()) site.set_route("GET /m.json.sig", c.signature);
    auto r = game::manifest_fetch::fetch_and_verify_manifest_for(Channel::Beta, &token, limits);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "error reading response body for url (" + c.url + ")") << c.what;
    EXPECT_EQ(r.error().chain().find("SECRET"), std::string::npos) << r.error().chain();
  }
}

}  // namespace
