// The instance table and the handler's answers; game tokens and the shop checkout against the
// stand-in site.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "gamelink/handler.hpp"
#include "gamelink/instances.hpp"
#include "support.hpp"

namespace {

using namespace gamelink_test;
using common::now_unix;
using gamelink::InstanceOwner;
using gamelink::InstanceTable;
using Json = nlohmann::json;

// Registered while static objects are initialized, because the environment must be known before
// the tests run. GoogleTest takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

// A fixed account whose login and id the tests below expect. The channel comes first here but last
// in the returned structure, where the language goes before it.
InstanceOwner owner(std::string channel = "live", std::string language = "fr") {
  return {42, "login42", "Nick", std::move(language), std::move(channel)};
}

// ---- instance table ---------------------------------------------------------------------------

TEST(InstanceTable, IdsAreTheSmallestFreeAndReused) {
  InstanceTable t;
  EXPECT_EQ(t.allocate(owner()).id, 0u);
  EXPECT_EQ(t.allocate(owner()).id, 1u);
  EXPECT_EQ(t.allocate(owner()).id, 2u);
  t.release(1);
  t.release(7);  // not present: nothing changes
  // Ids 0 and 2 remain. Releasing an id that isn't in the table must not disturb the count.
  EXPECT_EQ(t.count_for_channel("live"), 2u);
  EXPECT_FALSE(t.by_id(1));
  // The gap at 1 is filled first; with 0, 1 and 2 taken again, the next id is 3.
  EXPECT_EQ(t.allocate(owner()).id, 1u);
  EXPECT_EQ(t.allocate(owner()).id, 3u);
}

TEST(InstanceTable, SessionsAreTenLettersOrDigitsAndDiffer) {
  InstanceTable t;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto a = t.allocate(owner());
    ASSERT_EQ(a.session.size(), 10u);
    // isalnum is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast.
    for (char c : a.session) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a.session;
    seen.insert(a.session);
    EXPECT_EQ(t.by_session(a.session)->id, a.id);
  }
  // The set drops duplicates, so 200 entries mean that no two sessions were equal.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(t.by_session(""));
}

TEST(InstanceTable, SoleAllocationIsRefusedWhileTheChannelHasAnInstance) {
  InstanceTable t;
  ASSERT_TRUE(t.allocate_sole(owner("live")));
  EXPECT_FALSE(t.allocate_sole(owner("live")));
  ASSERT_TRUE(t.allocate_sole(owner("beta")));
  // Ids are shared between channels: the live instance got 0 and the beta one 1. Releasing 0
  // therefore frees live and leaves beta occupied.
  t.release(0);
  EXPECT_TRUE(t.allocate_sole(owner("live")));

  // Many launches of one channel at once: exactly one gets an instance.
  InstanceTable race;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The check for an existing instance and the allocation must be one step under the table's
      // lock. Done separately, two threads could both find the channel empty and both get an
      // instance.
      if (race.allocate_sole(owner("beta"))) ++won;
    });
  // All threads must finish before the counter is read, and before the table and the counter they
  // refer to go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), 1);
}

// ---- handler answers without the website ----------------------------------------------------

TEST(Handler, SettingsAndUserInfo) {
  FakeProviders p;
  // The context is made once, but the answers behind it stay reachable through p. A test can
  // change one later and the same context gives the new value.
  auto ctx = p.ctx();
  auto a = p.table->allocate(owner("live", "es"));
  // The language belongs to the instance behind the session, here "es". A session that isn't in
  // the table gets "fr".
  EXPECT_EQ(ctx.settings_get(a.session, "language"), "es");
  EXPECT_EQ(ctx.settings_get("other", "language"), "fr");
  EXPECT_EQ(ctx.settings_get(a.session, "connectionPort"), "448");
  // A key that isn't known gets the answer "ignore" instead of an error, and keys are compared
  // with case.
  EXPECT_EQ(ctx.settings_get(a.session, ""), "ignore");
  EXPECT_EQ(ctx.settings_get(a.session, "Language"), "ignore");
  *p.auto_connect = "2";
  // This setting is asked from the provider at each call and needs no valid session.
  EXPECT_EQ(ctx.settings_get("", "autoConnectType"), "2");
  // Only the exact spelling "lastCharacter" gives "2"; a different case or another choice gives
  // "1".
  EXPECT_EQ(gamelink::handler::auto_connect_type_value("lastCharacter"), "2");
  EXPECT_EQ(gamelink::handler::auto_connect_type_value("LastCharacter"), "1");
  EXPECT_EQ(gamelink::handler::auto_connect_type_value("characterSelection"), "1");
  EXPECT_EQ(ctx.user_info_get(a.session), "login42");
  // Sessions must match whole: one trailing space already makes this one unknown.
  EXPECT_EQ(ctx.user_info_get(a.session + " "), "no-account");
  // Here the game is known by its instance id alone, and the answer is the session it uses in
  // later calls. Once the instance is released, the same id gives "no-account".
  EXPECT_EQ(ctx.connect("", "", static_cast<int32_t>(a.id), ""), a.session);
  p.table->release(a.id);
  EXPECT_EQ(ctx.connect("", "", static_cast<int32_t>(a.id), ""), "no-account");
  // A negative id compares as its 32-bit pattern.
  EXPECT_EQ(ctx.connect("", "", -1, ""), "no-account");
}

TEST(Handler, SessionTextIsNeverLogged) {
  FakeProviders p;
  auto ctx = p.ctx();
  auto a = p.table->allocate(owner());
  ctx.release_exit_and_repair(a.session);
  auto records = log_records("release_exitAndRepair requested");
  ASSERT_FALSE(records.empty());
  // The instance id stands in for the session, so a log line can still be traced to one game.
  EXPECT_EQ(records.back()["fields"]["instance_id"], a.id);
  // The whole record is searched as text, so the session can't hide in another field or in the
  // message.
  EXPECT_EQ(records.back().dump().find(a.session), std::string::npos);
}

TEST(Handler, GameTokenWithoutAUsableSession) {
  FakeProviders p;
  auto ctx = p.ctx();
  // The session is looked up before anything else, so an unknown one is refused without asking for
  // an access token; the call counter stays at 0.
  auto unknown = ctx.fetch_or_cache_token("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 3);
  EXPECT_EQ(unknown.error().message, "unknown game session");
  EXPECT_EQ(p.access_calls->load(), 0);

  auto a = p.table->allocate(owner());
  *p.access = std::optional<std::string>();
  // The provider succeeded but had no token: the user must log in again, which has its own code,
  // 2001.
  auto expired = ctx.fetch_or_cache_token(a.session);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, 2001);
  EXPECT_EQ(expired.error().message, "launcher session expired");

  *p.access = common::fail("network error: refused");
  // The provider itself failed. Its message is passed on unchanged with code 1001, which keeps a
  // network fault apart from an ended login.
  auto failed = ctx.fetch_or_cache_token(a.session);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 1001);
  EXPECT_EQ(failed.error().message, "network error: refused");
}

// ---- against the stand-in site ---------------------------------------------------------------

class WebsiteTest : public WebsiteSuite {
 protected:
  // Sets what the site answers to the next token requests. The reply holds both the status and the
  // body, so failures are set the same way.
  void mint_reply(const Json& reply) { site_->set_route("POST /api/launcher/game-token", reply); }

  // Must stay above ctx: members are initialized in the order they are declared, and ctx is made
  // from p.
  FakeProviders p;
  gamelink::HandlerCtx ctx = p.ctx();
};

TEST_F(WebsiteTest, MintsOnceThenReusesWhileMoreThanSixtySecondsRemain) {
  mint_reply({{"status", 200}, {"body", {{"token", "game-1"}, {"expiresInSeconds", 3600}}}});
  auto a = p.table->allocate(owner());
  EXPECT_EQ(ctx.fetch_or_cache_token(a.session).value(), "game-1");
  EXPECT_EQ(ctx.fetch_or_cache_token(a.session).value(), "game-1");
  // Two calls gave one request, so the second answer came from the token stored with the instance.
  auto posts = requests("/api/launcher/game-token");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  // The request carries no parameters, yet its body is the JSON text null and not an empty one.
  EXPECT_EQ(posts[0]["body"], "null");
  EXPECT_EQ(posts[0]["content_type"], "application/json");
  EXPECT_EQ(posts[0]["authorization"], "Bearer access-1");
  EXPECT_EQ(p.table->by_session(a.session)->game_token, "game-1");

  // 61 seconds left: reused; 60: minted again.
  mint_reply({{"status", 200}, {"body", {{"token", "game-2"}}}});
  // Puts a token with a chosen expiry straight into the table, so both sides of the limit are
  // tested without waiting.
  p.table->set_game_token(a.session, "cached", now_unix() + 61);
  EXPECT_EQ(ctx.fetch_or_cache_token(a.session).value(), "cached");
  p.table->set_game_token(a.session, "cached", now_unix() + 60);
  EXPECT_EQ(ctx.fetch_or_cache_token(a.session).value(), "game-2");
  // One request for game-1 and one for game-2; the token with 61 seconds left caused none.
  EXPECT_EQ(requests("/api/launcher/game-token").size(), 2u);
  EXPECT_FALSE(log_records("cached game token stale; re-minting").empty());
  // No default lifetime given: 600 seconds.
  int64_t expiry = p.table->by_session(a.session)->game_token_expiry;
  // The clock may move on between minting and this check, so up to two seconds of delay are
  // accepted.
  EXPECT_GE(expiry, now_unix() + 598);
  EXPECT_LE(expiry, now_unix() + 600);
}

TEST_F(WebsiteTest, LifetimeReadings) {
  struct Case {
    Json lifetime;  // null: key absent
    int64_t expected;
  };
  using L = std::numeric_limits<int64_t>;
  // Integers that fit in 64 signed bits are kept as they are, even negative ones. A fraction, a
  // text, a boolean, an absent key and 2^63, one above the maximum, all fall back to 600.
  const std::vector<Case> cases = {
      {-5, -5},
      {0, 0},
      {1.5, 600},
      {"300", 600},
      {nullptr, 600},
      {true, 600},
      {L::max(), L::max()},
      {static_cast<uint64_t>(L::max()) + 1, 600},
      {L::min(), L::min()},
  };
  for (const Case& c : cases) {
    Json body = {{"token", "t"}};
    // A null row leaves the key out of the reply instead of sending a null.
    if (!c.lifetime.is_null()) body["expiresInSeconds"] = c.lifetime;
    mint_reply({{"status", 200}, {"body", body}});
    // Calls the mint directly, past the cache, so each row makes exactly one request. The counts
    // further down build on that.
    auto minted = gamelink::handler::mint_game_token("access");
    ASSERT_TRUE(minted) << minted.error().chain();
    EXPECT_EQ(minted->lifetime, c.expected) << c.lifetime.dump();
  }
  // An expiry in the past is minted again next time; one far in the future saturates and
  // stays cached.
  auto a = p.table->allocate(owner());
  mint_reply({{"status", 200}, {"body", {{"token", "t"}, {"expiresInSeconds", -5}}}});
  ctx.fetch_or_cache_token(a.session).value();
  ctx.fetch_or_cache_token(a.session).value();
  // Nine rows plus two calls make 11 requests: a token that expired five seconds before it was
  // stored is never reused.
  EXPECT_EQ(requests("/api/launcher/game-token").size(), cases.size() + 2);
  mint_reply({{"status", 200}, {"body", {{"token", "t"}, {"expiresInSeconds", L::max()}}}});
  ctx.fetch_or_cache_token(a.session).value();
  // The current time plus the largest lifetime would overflow into the past and cause a new mint
  // at each call, so the sum stops at the maximum.
  EXPECT_EQ(p.table->by_session(a.session)->game_token_expiry, L::max());
  ctx.fetch_or_cache_token(a.session).value();
  // One more request, 12 in all: the first call replaced the expired token and the second reused
  // the new one.
  EXPECT_EQ(requests("/api/launcher/game-token").size(), cases.size() + 3);
}

TEST_F(WebsiteTest, MintFailuresTravelAsCode1001) {
  auto a = p.table->allocate(owner());
  struct Case {
    Json reply;
    std::string message;
  };
  // The cases cover a missing token, a token that isn't text, a body that isn't an object, an
  // error status and a body that isn't JSON.
  for (const Case& c : std::vector<Case>{
           {{{"status", 200}, {"body", {{"expiresInSeconds", 5}}}}, "game-token response missing 'token'"},
           {{{"status", 200}, {"body", {{"token", 5}}}}, "game-token response missing 'token'"},
           {{{"status", 200}, {"body", Json::array({"token"})}}, "game-token response missing 'token'"},
           {{{"status", 500}, {"body", "boom"}}, "server returned 500: boom"},
           {{{"status", 200}, {"body", "not json"}}, "network error: "},
       }) {
    mint_reply(c.reply);
    // One session serves all rows. That works because a failed mint stores nothing, so the next
    // row asks the site again.
    auto r = ctx.fetch_or_cache_token(a.session);
    ASSERT_FALSE(r) << c.reply.dump();
    EXPECT_EQ(r.error().code, 1001);
    // rfind from position 0 tests for a prefix. The text after "network error: " comes from the
    // parser and is not fixed here.
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(p.table->by_session(a.session)->game_token);
  EXPECT_FALSE(log_records("auth_getGameToken mint failed").empty());
}

// Waits for the url opener, which the checkout task calls on a thread of its own.
struct Opened {
  // Guards urls, which the checkout thread fills while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
  // The returned function keeps a plain pointer to this object, so the object must outlive every
  // checkout that was given it.
  gamelink::handler::UrlOpener opener() {
    return [this](const std::string& u) {
      std::lock_guard l(mu);
      urls.push_back(u);
      cv.notify_all();
    };
  }
  // Returns false after ten seconds, so a checkout that never opens anything fails the test
  // instead of hanging it. The condition is tested before waiting too, so an address that came
  // early is not missed.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return urls.size() >= n; });
  }
};

TEST_F(WebsiteTest, ShopCheckoutOpensTheAddressTheWebsiteGives) {
  Opened opened;
  ctx.url_opener = opened.opener();
  site_->set_route("POST /api/launcher/shop/checkout",
                   {{"status", 200}, {"body", {{"checkoutUrl", "https://shop.example/pay?c=1"}}}});
  // The purchase travels inside a settings key, as product and user id between bars. The game gets
  // "ignore" at once while the checkout runs on its own thread, so the test has to wait before it
  // looks at the result.
  EXPECT_EQ(ctx.settings_get("any", "[SHOP]|gold-pack|42"), "ignore");
  ASSERT_TRUE(opened.wait_for(1));
  EXPECT_EQ(opened.urls[0], "https://shop.example/pay?c=1");
  auto posts = requests("/api/launcher/shop/checkout");
  ASSERT_EQ(posts.size(), 1u);
  // The user id arrives as text but is sent as a JSON number.
  EXPECT_EQ(posts[0]["body"], R"({"productKey":"gold-pack","userId":42})");
  EXPECT_EQ(posts[0]["authorization"], "Bearer access-1");
}

TEST_F(WebsiteTest, ShopCheckoutRefusals) {
  Opened opened;
  auto opener = opened.opener();
  const auto& tokens = ctx.access_token_provider;
  // Nothing starts without both a product key and a user id: the task would ask for a token
  // first.
  for (const char* key : {"[SHOP]|gold", "[SHOP]||42", "[SHOP]|", "[SHOP]gold|42"})
    EXPECT_EQ(ctx.settings_get("", key), "ignore");
  // A whole key last: its task starts after any of theirs, asks for its token first too, and
  // is seen once the site has answered it and its address is opened.
  Opened marker;
  // Kept apart from opened, so the marker's address doesn't enter the final count of addresses
  // opened by the direct calls below.
  ctx.url_opener = marker.opener();
  site_->set_route("POST /api/launcher/shop/checkout", {{"status", 200}, {"body", {{"checkoutUrl", "http://shop/m"}}}});
  EXPECT_EQ(ctx.settings_get("", "[SHOP]|marker|1"), "ignore");
  ASSERT_TRUE(marker.wait_for(1));
  EXPECT_EQ(p.access_calls->load(), 1) << "only the whole key started a checkout";

  struct Case {
    std::string user_id;
    Json reply;  // null: no request expected
    std::string error;
  };
  // The first four user ids are a digit with a letter, 2^63 (one above the signed maximum), a sign
  // alone and a leading space. The later rows have a valid id and fail on the site's answer.
  const std::vector<Case> cases = {
      {"4a", nullptr, "non-numeric userId from game"},
      {"9223372036854775808", nullptr, "non-numeric userId from game"},
      {"+", nullptr, "non-numeric userId from game"},
      {" 42", nullptr, "non-numeric userId from game"},
      {"42", {{"status", 200}, {"body", {{"url", "x"}}}}, "checkout response missing 'checkoutUrl'"},
      {"42", {{"status", 402}, {"body", "no money"}}, "server returned 402: no money"},
      {"42",
       {{"status", 200}, {"body", {{"checkoutUrl", "file:///etc/passwd"}}}},
       "checkout address is not an absolute http or https address"},
      {"42",
       {{"status", 200}, {"body", {{"checkoutUrl", "/relative/pay"}}}},
       "checkout address is not an absolute http or https address"},
      {"42",
       {{"status", 200}, {"body", {{"checkoutUrl", "javascript:alert(1)"}}}},
       "checkout address is not an absolute http or https address"},
  };
  for (const Case& c : cases) {
    // Starts each row with no recorded requests, so the count below belongs to that row alone.
    site_->reset();
    if (!c.reply.is_null()) site_->set_route("POST /api/launcher/shop/checkout", c.reply);
    // Called directly, the checkout runs to its end on this thread, so requests and log can be
    // checked at once without waiting.
    gamelink::handler::open_shop_checkout("p", c.user_id, tokens, opener);
    // A bad user id is refused before the site is contacted. A bad address can only be refused
    // afterwards, so those rows show one request.
    EXPECT_EQ(requests("/api/launcher/shop/checkout").size(), c.reply.is_null() ? 0u : 1u) << c.user_id;
    auto failures = log_records("shop checkout failed");
    ASSERT_FALSE(failures.empty());
    // Failures of earlier rows are still in the log; the last record is the one from this row.
    std::string logged = failures.back()["fields"]["error"];
    EXPECT_EQ(logged.rfind(c.error, 0), 0u) << logged;
  }
  // Signs and range ends are numbers.
  site_->set_route("POST /api/launcher/shop/checkout", {{"status", 200}, {"body", {{"checkoutUrl", "http://shop/x"}}}});
  for (const char* id : {"+7", "-9223372036854775808"}) {
    site_->reset();
    gamelink::handler::open_shop_checkout("p", id, tokens, opener);
    auto posts = requests("/api/launcher/shop/checkout");
    ASSERT_EQ(posts.size(), 1u);
    // The sign is read but not sent: "+7" becomes 7, so the expected text skips the first
    // character. The smallest 64-bit number must come through unchanged.
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["userId"].dump(),
              std::string(id[0] == '+' ? id + 1 : id));
  }
  *p.access = std::optional<std::string>();
  site_->reset();
  // Without a login the checkout stops before the request and logs a line of its own, not a
  // checkout failure.
  gamelink::handler::open_shop_checkout("p", "1", tokens, opener);
  EXPECT_TRUE(requests("/api/launcher/shop/checkout").empty());
  EXPECT_FALSE(log_records("shop checkout: no fresh session").empty());
  // Only "+7" and the smallest number led to an opened address. None of the refused rows, and not
  // the call without a session, reached the opener.
  EXPECT_EQ(opened.urls.size(), 2u);
}

}  // namespace
