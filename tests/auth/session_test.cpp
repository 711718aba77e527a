// The session's upkeep against a scripted website: applying bundles, freshness, the
// single-flight refresh, the end of a session, sign-out, the boot probe and the refresher.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "auth/background.hpp"
#include "auth/commands.hpp"
#include "common/clock.hpp"
#include "auth_support.hpp"
#include "support/fake_app.hpp"

namespace {

using authtest::bundle;
using authtest::World;
using Kind = auth::RefreshOutcome::Kind;

// Builds the failure a scripted website answers with; a body given here turns up after the code in
// the error's text.
http::HttpError status(uint16_t code, std::string body = "") { return http::HttpError::status(code, std::move(body)); }

TEST(ApplyTokenBundle, StoresTheRefreshTokenAndFillsTheSession) {
  World w;
  // Planted to show that applying a bundle leaves a sign-in that is still waiting for its callback
  // alone.
  w.services->session->with([](auth::AuthState& a) { a.pending_login_state = "P"; });
  auto b = bundle("AT", "RT", 2000000000);
  // Replaces the expiry that bundle() filled in: 05:33:20.750 at +02:00 is 03:33:20 UTC, which is
  // 2000000000 once the fraction is dropped.
  b.access_expires_at = "2033-05-18T05:33:20.750+02:00";
  auto user = auth::apply_token_bundle(*w.services, b);
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->nickname, "Zoé");
  EXPECT_EQ(w.store->item(), "RT");
  auto st = w.state();
  EXPECT_EQ(st.access_token, "AT");
  EXPECT_EQ(st.access_expires_at, 2000000000);  // 03:33:20Z, the fraction dropped
  EXPECT_EQ(st.pending_login_state, "P");
  EXPECT_EQ(st.user->to_json().dump(), R"({"id":7,"login":"zoe","nickname":"Zoé","role":1,"betaAccess":true})");

  // Without an offset the time names no definite instant, so the expiry falls back to one hour
  // from now. The tolerance of two seconds covers the clock moving on between the call and the
  // check.
  b.access_expires_at = "2033-05-18T05:33:20";  // no offset
  ASSERT_TRUE(auth::apply_token_bundle(*w.services, b).has_value());
  int64_t expiry = *w.state().access_expires_at;
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(common::now_unix() + 3600), 2.0);
}

// The refresh token has to reach the store for the bundle to count. When the write fails, the
// caller gets the store's error and the old access token stays in use; the exact message also
// shows that the refresh token is not quoted in it.
TEST(ApplyTokenBundle, AStoreThatRefusesLeavesTheSessionAlone) {
  World w;
  w.sign_in("OLD", common::now_unix() + 1000);
  w.store->fail_writes = true;
  auto user = auth::apply_token_bundle(*w.services, bundle("AT", "RT-secret", common::now_unix() + 3600));
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().message(), "keychain write failed: no Secret Service provider is running");
  EXPECT_EQ(w.state().access_token, "OLD");
  EXPECT_EQ(w.store->item(), std::nullopt);
}

// The limit is strict: 301 seconds left is fresh, 300 is not. The cases at the ends of int64_t
// guard the arithmetic, since INT64_MAX minus a negative time does not fit and signed overflow is
// undefined behaviour.
TEST(Freshness, MoreThan300SecondsLeftIsFresh) {
  const int64_t now = 1'800'000'000;
  const struct {
    int64_t expires_at, now;
    bool fresh;
  } cases[] = {
      {now + 301, now, true}, {now + 5000, now, true},          {now + 300, now, false},
      {now, now, false},      {now - 10, now, false},           {INT64_MIN, now, false},
      {INT64_MAX, 0, true},   {INT64_MAX, INT64_MIN + 1, true}, {INT64_MIN, INT64_MAX, false},
  };
  for (auto c : cases) EXPECT_EQ(auth::is_fresh(c.expires_at, c.now), c.fresh) << c.expires_at << " at " << c.now;

  World w;
  EXPECT_EQ(auth::current_fresh_token(*w.services), std::nullopt);
  w.sign_in("AT", common::now_unix() + 3600);
  EXPECT_EQ(auth::current_fresh_token(*w.services), "AT");
  // Exactly on the limit, and time passing before the check can only make the token staler, so a
  // clock tick cannot turn the result.
  w.sign_in("AT", common::now_unix() + 300);
  EXPECT_EQ(auth::current_fresh_token(*w.services), std::nullopt);
}

TEST(SilentRefresh, WithoutAStoredTokenSendsNothing) {
  World w;
  EXPECT_EQ(auth::silent_refresh(*w.services).kind, Kind::SignInNeeded);
  EXPECT_EQ(w.site->refresh_count(), 0u);
  // Now there is a token, but reading it fails. The outcome is the same as for an empty store, and
  // still no request goes out.
  w.store->put("RT");
  w.store->fail_reads = true;  // an unreadable store counts as no token
  EXPECT_EQ(auth::silent_refresh(*w.services).kind, Kind::SignInNeeded);
  EXPECT_EQ(w.site->refresh_count(), 0u);
}

// Statuses 400 and 401 mean that the website refuses the token itself, so the stored one is
// deleted and a sign-in is needed. A 403, a 500, a network error or an unreadable answer says
// nothing final about it: the token stays and the outcome carries the error's text. In that text
// the token is masked, so "boom RT-1 boom" becomes "boom *** boom".
TEST(SilentRefresh, RefusedTokensAreClearedOtherFailuresKeepEverything) {
  const struct {
    http::HttpError error;
    Kind kind;
    bool item_kept;
    const char* text;
  } cases[] = {
      {status(401, "expired"), Kind::SignInNeeded, false, ""},
      {status(400), Kind::SignInNeeded, false, ""},
      {status(403, "no"), Kind::Failed, true, "server returned 403: no"},
      {status(500, "boom RT-1 boom"), Kind::Failed, true, "server returned 500: boom *** boom"},
      {http::HttpError::network("connection refused"), Kind::Failed, true, "network error: connection refused"},
      {http::HttpError::json("missing field"), Kind::Failed, true, "invalid JSON response"},
  };
  for (const auto& c : cases) {
    World w;
    w.store->put("RT-1");
    w.sign_in("AT", common::now_unix() + 10);
    w.site->refresh_replies = {std::unexpected(c.error)};
    auth::RefreshOutcome r = auth::silent_refresh(*w.services);
    EXPECT_EQ(r.kind, c.kind) << c.error.display();
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(w.store->item().has_value(), c.item_kept) << c.error.display();
    // Ending the session is left to the caller, as ensure_fresh_access_token does after a refusal.
    EXPECT_EQ(w.state().access_token, "AT") << "a refresh alone never ends the session";
    EXPECT_EQ(w.site->refreshes, std::vector<std::string>{"RT-1"});
  }
}

// The 401 is about RT-old, the token that was sent. By the time it arrives the store holds RT-new,
// so clearing must compare the stored token with the refused one; deleting whatever is there would
// throw away the newer sign-in.
TEST(SilentRefresh, ARefusalKeepsATokenStoredMeanwhile) {
  World w;
  w.store->put("RT-old");
  w.site->refresh_replies = {std::unexpected(status(401))};
  w.site->during_refresh = [&] { w.store->put("RT-new"); };  // a sign-in landed meanwhile
  EXPECT_EQ(auth::silent_refresh(*w.services).kind, Kind::SignInNeeded);
  EXPECT_EQ(w.store->item(), "RT-new");
}

TEST(EnsureFresh, ConcurrentCallersShareOneRefresh) {
  World w;
  w.store->put("RT-1");
  // With 100 seconds left the token is below the 300 second limit, so each caller wants a refresh.
  w.sign_in("STALE", common::now_unix() + 100);
  w.site->refresh_replies = {bundle("NEW", "RT-2", common::now_unix() + 3600)};
  // Holds the refresh in flight long enough for the other callers to arrive and join it. One that
  // comes later still finds NEW fresh in the session, so the expected results do not depend on the
  // timing.
  w.site->during_refresh = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  testing_support::FakeApp app;

  std::vector<std::future<auth::AccessTokenResult>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return auth::ensure_fresh_access_token(app, *w.services); }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "NEW");
  }
  // One request for eight callers. The website hands out a new refresh token with each bundle,
  // RT-2 here, and that one must replace RT-1 in the store.
  EXPECT_EQ(w.site->refresh_count(), 1u);
  EXPECT_EQ(w.store->item(), "RT-2");
  EXPECT_TRUE(app.events.empty());
}

// A refusal is an answer and no error: the result has a value, and that value is an empty token.
// Callers must therefore tell "no session" (nullopt) from "could not find out" (an error, as in
// the next test).
TEST(EnsureFresh, ARefusedRefreshEndsTheSessionAndTellsThePlayer) {
  World w;
  w.store->put("RT-1");
  w.sign_in("STALE", common::now_unix() - 5);
  w.services->session->with([](auth::AuthState& a) { a.pending_login_state = "P"; });
  w.site->refresh_replies = {std::unexpected(status(401))};
  testing_support::FakeApp app;

  auto r = auth::ensure_fresh_access_token(app, *w.services);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  auto st = w.state();
  // The session's three fields go together; a waiting browser sign-in is no part of the session
  // and survives.
  EXPECT_FALSE(st.access_token || st.access_expires_at || st.user);
  EXPECT_EQ(st.pending_login_state, "P");
  EXPECT_EQ(w.store->item(), std::nullopt);
  EXPECT_EQ(app.shown, 1);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "auth:needs-login");
  EXPECT_EQ(app.events[0].second.dump(), R"({"reason":"session-expired"})");
}

// The counterpart of a refusal: a website that is down must not sign the player out. The error
// goes to the caller, while the old access token, the stored token and the player's screen stay as
// they are.
TEST(EnsureFresh, AFailedRefreshLeavesTheSessionAsItWas) {
  World w;
  w.store->put("RT-1");
  w.sign_in("STALE", common::now_unix() + 100);
  w.site->refresh_replies = {std::unexpected(status(500, "down"))};
  testing_support::FakeApp app;
  auto r = auth::ensure_fresh_access_token(app, *w.services);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "server returned 500: down");
  EXPECT_EQ(w.state().access_token, "STALE");
  EXPECT_EQ(w.store->item(), "RT-1");
  EXPECT_TRUE(app.events.empty());
}

// Nothing is in memory here, as after a start of the launcher: the stored token alone is enough to
// get an access token and fill in the user.
TEST(EnsureFresh, SignsInSilentlyFromAStoredToken) {
  World w;
  w.store->put("RT-1");
  w.site->refresh_replies = {bundle("NEW", "RT-2", common::now_unix() + 3600)};
  testing_support::FakeApp app;
  auto r = auth::ensure_fresh_access_token(app, *w.services);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "NEW");
  EXPECT_EQ(w.state().user->id, 7);
}

TEST(Logout, DuringASlowRefreshThePlayerStaysSignedOut) {
  World w;
  w.store->put("RT-1");
  w.sign_in("STALE", common::now_unix() + 100);
  // Two signals fix the order: the refresh is sent, then the sign-out runs to its end, and the
  // website's bundle arrives last. Without them the sign-out could land before or after the
  // refresh and the test would miss the overlap.
  std::promise<void> refresh_sent, logged_out;
  auto logged_out_f = logged_out.get_future().share();
  w.site->during_refresh = [&] {
    refresh_sent.set_value();
    logged_out_f.wait();
  };
  w.site->refresh_replies = {bundle("NEW", "RT-2", common::now_unix() + 3600)};
  testing_support::FakeApp app;

  auto call = std::async(std::launch::async, [&] { return auth::ensure_fresh_access_token(app, *w.services); });
  refresh_sent.get_future().wait();
  // Must return while the refresh is still in flight. If the sign-out waited for it, neither could
  // go on, since the refresh is released by the next line.
  EXPECT_EQ(auth::auth_logout(*w.services), commands::ok());
  logged_out.set_value();

  // The refresh succeeded, but its bundle belongs to a session that is over: the caller gets no
  // token, and neither NEW nor RT-2 is kept.
  auto r = call.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  auto st = w.state();
  EXPECT_FALSE(st.access_token || st.user);
  EXPECT_EQ(w.store->item(), std::nullopt);
  EXPECT_TRUE(app.events.empty()) << "a sign-out is no expired session";
  // Both tokens are revoked: RT-1, which was stored at the sign-out, and RT-2, which the website
  // issued too late to be used. They are sorted because the order in which the two arrive is not
  // part of the promise.
  auto revoked = w.site->revoked(2);
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, (std::vector<std::string>{"RT-1", "RT-2"}));
}

TEST(Logout, EmptiesEverythingAndRevokesOnlyAStoredToken) {
  World w;
  // The number of owners while no revoke is running, taken before the first sign-out; the wait
  // below compares with it.
  const long idle = w.site.use_count();
  w.sign_in("AT", common::now_unix() + 1000);
  w.services->session->with([](auth::AuthState& a) { a.pending_login_state = "P"; });
  EXPECT_EQ(auth::auth_logout(*w.services), commands::ok());
  auto st = w.state();
  EXPECT_FALSE(st.access_token || st.access_expires_at || st.user || st.pending_login_state);
  EXPECT_EQ(w.sign_outs, 1);
  // A revoke's task holds the website from the sign-out on, until it has sent its request.
  const auto revokes_sent = [&] {
    // Waits ten seconds at most, 1000 rounds of 10 ms. Counting owners also works when no revoke
    // is expected, where there would be no request to wait for.
    for (int i = 0; i < 1000 && w.site.use_count() > idle; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.site.use_count(), idle) << "a revoke is still on its way";
    // Revokes are sent from tasks of their own, so the list is read under the website's lock.
    std::lock_guard l(w.site->mu);
    return w.site->revokes;
  };
  // The player had an access token but no stored refresh token, so there was nothing to revoke.
  EXPECT_TRUE(revokes_sent().empty());

  w.store->put("RT-9");
  auth::auth_logout(*w.services);
  EXPECT_EQ(revokes_sent(), std::vector<std::string>{"RT-9"});
  EXPECT_EQ(w.store->item(), std::nullopt);
}

// The probe first tries a silent refresh. Success gives auth:ready and a failure auth:server-down;
// when a sign-in is needed, the website is probed to choose between the sign-in screen and an
// outage. The payload's source tells which of the two steps found the outage.
TEST(BootProbe, EachOutcomeSendsItsEvent) {
  struct Case {
    const char* name;
    bool stored;
    http::ApiResult<auth::TokenBundle> refresh;
    http::ApiResult<http::Json> probe;
    const char* event;
    const char* payload;
  };
  // The cases without a token still script a 500 for the refresh: if one were sent by mistake, the
  // event would name silent-refresh as its source, or report an outage where the sign-in screen is
  // due.
  const Case cases[] = {
      {"renewed", true, bundle("AT", "RT-2", 2000000000), http::Json(nullptr), "auth:ready",
       R"({"user":{"id":7,"login":"zoe","nickname":"Zoé","role":1,"betaAccess":true}})"},
      {"refresh failed", true, std::unexpected(status(502, "bad gateway")), http::Json(nullptr), "auth:server-down",
       R"({"message":"server returned 502: bad gateway","source":"silent-refresh"})"},
      {"no token, site up", false, std::unexpected(status(500)), http::Json(nullptr), "auth:needs-login", "{}"},
      {"refused, site up", true, std::unexpected(status(401)), http::Json(nullptr), "auth:needs-login", "{}"},
      {"no token, site down", false, std::unexpected(status(500)),
       std::unexpected(http::HttpError::network("Couldn't connect to server")), "auth:server-down",
       R"({"message":"network error: Couldn't connect to server","source":"health-probe"})"},
  };
  for (const Case& c : cases) {
    World w;
    if (c.stored) w.store->put("RT-1");
    w.site->refresh_replies = {c.refresh};
    w.site->probe_reply = c.probe;
    testing_support::FakeApp app;
    auth::run_boot_probe(app, *w.services);
    ASSERT_EQ(app.events.size(), 1u) << c.name;
    EXPECT_EQ(app.events[0].first, c.event) << c.name;
    EXPECT_EQ(app.events[0].second.dump(), c.payload) << c.name;
    EXPECT_EQ(app.shown, 0) << c.name;
    // An outage is kept for a page that subscribes after the event went by.
    auto kept = w.state().server_down;
    EXPECT_EQ(kept ? kept->to_json().dump() : "none",
              std::string_view(c.event) == "auth:server-down" ? c.payload : "none")
        << c.name;
  }
}

// The kept outage is state that a page can read late, so it has to end when it is no longer true.
// A failed retry keeps it; auth:ready and auth:needs-login both clear it.
TEST(BootProbe, AKeptOutageLastsUntilASessionOrTheSignInScreen) {
  for (bool session_back : {true, false}) {
    World w;
    testing_support::FakeApp app;
    w.site->probe_reply = std::unexpected(http::HttpError::network("Couldn't connect to server"));
    auth::run_boot_probe(app, *w.services);
    ASSERT_TRUE(w.state().server_down.has_value()) << session_back;

    // With a token stored, the retry gets as far as asking the website and fails there, so the
    // outage goes on.
    w.store->put("RT-1");
    w.site->refresh_replies = {std::unexpected(http::HttpError::network("timed out"))};
    (void)auth::auth_retry_silent_refresh(app, *w.services);  // still down
    EXPECT_TRUE(w.state().server_down.has_value()) << session_back;

    // Then either the session comes back or, with none stored, the sign-in screen is shown.
    if (session_back)
      w.site->refresh_replies = {std::unexpected(status(502)), bundle("AT", "RT-2", 2000000000)};
    else
      auth::clear_refresh_token(*w.services);
    (void)auth::auth_retry_silent_refresh(app, *w.services);
    // Events pile up over the three calls, so the last one is the answer to the final retry.
    EXPECT_EQ(app.events.back().first, session_back ? "auth:ready" : "auth:needs-login");
    EXPECT_FALSE(w.state().server_down.has_value()) << session_back;
  }
}

// Three ticks against one scripted reply. The first two must send nothing: a stored token without
// a session does not start one, and 1000 seconds left is fresh. The third has 300 seconds left,
// which is already stale, and takes the reply.
TEST(Refresher, ActsOnlyForASignedInPlayerWithAStaleToken) {
  World w;
  testing_support::FakeApp app;
  w.store->put("RT-1");
  w.site->refresh_replies = {bundle("NEW", "RT-2", common::now_unix() + 3600)};
  auth::refresher_tick(app, *w.services);  // a stored token alone
  EXPECT_EQ(w.site->refresh_count(), 0u);

  w.sign_in("AT", common::now_unix() + 1000);
  auth::refresher_tick(app, *w.services);  // fresh
  EXPECT_EQ(w.site->refresh_count(), 0u);

  w.sign_in("AT", common::now_unix() + 300);
  auth::refresher_tick(app, *w.services);
  EXPECT_EQ(w.site->refresh_count(), 1u);
  EXPECT_EQ(w.state().access_token, "NEW");
}

// The command's own result is the same whether the refresh works or not; a caller that needs the
// outcome has to listen for the event. With an empty store that is auth:needs-login.
TEST(RetrySilentRefresh, AnswersNullAndReportsByEvent) {
  World w;
  testing_support::FakeApp app;
  EXPECT_EQ(auth::auth_retry_silent_refresh(app, *w.services), commands::ok());
  w.store->put("RT-1");
  w.site->refresh_replies = {std::unexpected(http::HttpError::network("timed out"))};
  EXPECT_EQ(auth::auth_retry_silent_refresh(app, *w.services), commands::ok());
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].first, "auth:needs-login");
  EXPECT_EQ(app.events[0].second.dump(), "{}");
  EXPECT_EQ(app.events[1].first, "auth:server-down");
  // Unlike the boot probe's payload, this one has a retry flag in place of the source.
  EXPECT_EQ(app.events[1].second.dump(), R"({"message":"network error: timed out","retry":true})");
}

// This command neither checks the expiry nor refreshes: a token that ran out 100 seconds ago is
// sent, and the website's 401 comes back as the error.
TEST(Me, SendsTheTokenAsItIs) {
  World w;
  EXPECT_EQ(auth::auth_me(*w.services), commands::err("not signed in"));
  w.sign_in("STALE", common::now_unix() - 100);
  w.site->me_reply = std::unexpected(status(401, "expired"));
  EXPECT_EQ(auth::auth_me(*w.services), commands::err("server returned 401: expired"));
  // One entry for two calls: the call made while signed out never reached the website.
  EXPECT_EQ(w.site->me_tokens, std::vector<std::string>{"STALE"});
  EXPECT_EQ(w.site->refresh_count(), 0u);
}

}  // namespace
