// The loopback server and the browser sign-in over real loopback sockets, against a scripted
// website.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/callback.hpp"
#include "auth/commands.hpp"
#include "common/clock.hpp"
#include "auth/loopback_server.hpp"
#include "auth/sign_in.hpp"
#include "auth_support.hpp"
#include "support/fake_app.hpp"

namespace {

using authtest::get;
using authtest::raw_request;
using authtest::SignIn;
using namespace std::chrono_literals;

// A running server with the port to reach it on. The server is owned here, so it lives as long as
// the test holds this.
struct Started {
  std::unique_ptr<auth::loopback::Server> server;
  uint16_t port = 0;
};

Started serve(auth::loopback::ServerOptions options = {}) {
  auto listener = common::TcpListener::bind_loopback();
  EXPECT_TRUE(listener.has_value());
  Started s;
  // Read before the listener is moved into the server, which owns it from then on.
  s.port = *listener->local_port();
  s.server = std::move(*auth::loopback::Server::start(std::move(*listener), options));
  return s;
}

// Waits for the first request the server hands out.
std::unique_ptr<auth::loopback::Exchange> next(auth::loopback::Server& server, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    // Short waits in a loop. An error and an empty result both mean another round, until the time
    // is up.
    auto got = server.recv_timeout(50ms);
    if (got && *got) return std::move(**got);
  }
  // Null when no request came in time, so callers check the pointer before they use it.
  return nullptr;
}

TEST(LoopbackServer, OnlyACompleteHeadCountsAndOnlyTheFirst) {
  // The limit of 16 KiB is what the 17 KiB target below runs into. Eight connections leave room
  // for the two that stay open and the requests beside them.
  auto s = serve({.max_head = 16 * 1024, .idle_timeout = 2s, .max_connections = 8});
  // An idle connection and half a head come first; neither is a request.
  auto idle = common::connect_loopback(s.port);
  auto half = common::connect_loopback(s.port);
  ASSERT_TRUE(idle && half);
  // The empty line that would end the head is missing, so this stays half a request.
  ASSERT_TRUE(half->write_all("GET /?code=1 HTTP/1.1\r\nHost: x\r\n"));
  auto too_big = std::async(std::launch::async, [&] {
    return raw_request(s.port, "GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n");
  });
  auto malformed = std::async(std::launch::async, [&] { return raw_request(s.port, "HELLO\r\n\r\n"); });
  EXPECT_EQ(too_big.get().status, 431);
  EXPECT_EQ(malformed.get().status, 400);

  // Runs on its own thread because raw_request waits for the answer, and the answer is not given
  // until respond() further down.
  auto reply = std::async(std::launch::async, [&] { return raw_request(s.port, get("/cb?x=1")); });
  auto ex = next(*s.server);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->request().method, "GET");
  EXPECT_EQ(ex->request().target, "/cb?x=1");
  EXPECT_EQ(ex->request().header("host"), "127.0.0.1");

  // A second complete request is not handed out.
  EXPECT_EQ(raw_request(s.port, get("/second")).status, 503);
  // A value that holds nothing: the wait ran out without an error. The 503 came from the server
  // itself, and the second request never reached its user.
  auto again = s.server->recv_timeout(100ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  ex->respond({200, "text/plain", "hello"});
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_NE(r.head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(r.head.find("Content-Length: 5"), std::string::npos);

  s.server->close();
  EXPECT_FALSE(common::connect_loopback(s.port).has_value()) << "the port refuses connections after close";
}

// Two limits are at work. The silent connection falls to the idle timeout of 1.5 s; the trickling
// one sends often enough to escape that and falls to the 3 s allowed for a whole head.
TEST(LoopbackServer, SilentAndTricklingConnectionsAreClosedUnanswered) {
  // The idle limit is far above the trickle's pace, so that a busy machine's late wake-ups
  // cannot make the trickle look idle.
  auto s = serve({.max_head = 1024, .idle_timeout = 1500ms, .head_timeout = 3s, .max_connections = 8});
  // Looks without waiting. A read of 0 bytes is the end of the stream; no data yet, an error or a
  // byte of an answer all count as not closed.
  auto closed_unanswered = [](common::TcpStream& conn) {
    char c;
    auto n = conn.read_some(&c, 1, 0ms);
    return n.has_value() && n->has_value() && **n == 0;
  };
  auto idle = common::connect_loopback(s.port);
  auto trickle = common::connect_loopback(s.port);
  ASSERT_TRUE(idle && trickle);
  auto start = std::chrono::steady_clock::now();
  bool idle_closed = false, trickle_closed = false;
  while (std::chrono::steady_clock::now() - start < 15s && !trickle_closed) {
    (void)trickle->write_all("G");  // one byte every 100 ms: never idle, never a head
    std::this_thread::sleep_for(100ms);
    // Remembered across rounds, since the idle connection goes first and the loop runs on until
    // the trickle is closed as well.
    idle_closed = idle_closed || closed_unanswered(*idle);
    trickle_closed = closed_unanswered(*trickle);
  }
  EXPECT_TRUE(idle_closed);
  EXPECT_TRUE(trickle_closed);
  // Shows that the trickle outlived the idle limit. The bound is 100 ms short of the 3 s because
  // the connection was opened a little before the clock was read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST(LoopbackServer, BodiesAreReadAfter100ContinueAndAnUnansweredRequestGets500) {
  auto s = serve();
  auto conn = common::connect_loopback(s.port);
  ASSERT_TRUE(conn.has_value());
  // The client announces five bytes but holds them back until the server asks for them, as Expect:
  // 100-continue provides.
  ASSERT_TRUE(conn->write_all("POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto ex = next(*s.server);
  ASSERT_NE(ex, nullptr);
  // On its own thread: it waits for the five bytes, which the test sends only after it has seen
  // the interim answer.
  auto body_read = std::async(std::launch::async, [&] { ex->discard_body(); });
  char buf[256];
  auto n = conn->read_some(buf, sizeof buf, 3s);
  ASSERT_TRUE(n.has_value() && n->has_value());
  EXPECT_EQ(std::string(buf, **n), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn->write_all("abcde"));
  body_read.get();
  // Destroying the exchange without respond() is what sends the 500, so a browser is not left
  // waiting when a handler gives up.
  ex.reset();  // dropped unanswered
  std::string rest;
  // The answer closes its connection, so reading until 0 bytes collects it whole; an error or 3 s
  // of silence also ends the loop.
  while (true) {
    auto m = conn->read_some(buf, sizeof buf, 3s);
    if (!m || !m->has_value() || **m == 0) break;
    rest.append(buf, **m);
  }
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << rest;
  EXPECT_NE(rest.find("Content-Length: 0\r\n"), std::string::npos);
}

// True once the port refuses connections (the wait closes it just after its events).
bool refuses_soon(uint16_t port) {
  // Tries for at least two seconds, 100 times with 20 ms between.
  for (int i = 0; i < 100; ++i) {
    if (!common::connect_loopback(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- the sign-in ---------------------------------------------------------------------------

TEST(SignInFlow, ACallbackWithThePendingStateSignsThePlayerIn) {
  SignIn si;
  EXPECT_EQ(si.state.size(), 43u);
  EXPECT_EQ(si.w.state().pending_login_state, si.state);

  // A browser's spare connection sits open first; it must not hold the callback back.
  auto spare = common::connect_loopback(si.port);
  auto r = raw_request(si.port, get("/callback?code=the-code&state=" + si.state));
  EXPECT_EQ(r.status, 200);
  // The name goes into the page HTML-escaped: its angle brackets and ampersand arrive as entities.
  EXPECT_NE(r.body.find("Bienvenue, &lt;Zoé &amp; co&gt;"), std::string::npos);
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);

  // The page is answered before the events are checked, so the test waits for them here.
  auto events = si.final_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth:ready");
  EXPECT_EQ(events[0].second["user"]["id"], 7);
  EXPECT_EQ(si.app->shown, 1);
  // The website gets the state along with the code, once.
  EXPECT_EQ(si.w.site->exchanges, (std::vector<std::pair<std::string, std::string>>{{"the-code", si.state}}));
  EXPECT_EQ(si.w.store->item(), "RT-1");
  auto st = si.w.state();
  EXPECT_EQ(st.access_token, "AT");
  // The state is used up by the callback that matched it.
  EXPECT_FALSE(st.pending_login_state.has_value());
  EXPECT_TRUE(refuses_soon(si.port));
}

// Whatever the first complete request is, it decides the sign-in: a wrong one ends it with an
// error and is not skipped in favour of a later one. Even the browser asking for its icon counts,
// and fails for want of a code.
TEST(SignInFlow, RefusedCallbacksEndTheSignInWithTheirError) {
  struct Case {
    std::string request;  // "{state}" stands for the pending state
    int status;
    const char* body_part;
    const char* error;
  };
  // The POST carries the right code and state, so its 404 shows that the method alone is enough to
  // refuse it.
  const Case cases[] = {
      {get("/?code=C&state=wrong"), 400, "État non vérifié. Réessaie la connexion depuis le launcher.",
       "state mismatch"},
      {"POST /?code=C&state={state} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404, "Not found", "non-GET callback"},
      {get("/favicon.ico"), 500, "", "missing code"},
      {get("/?code=&state={state}"), 500, "", "empty code or state"},
  };
  for (const Case& c : cases) {
    // A new sign-in for each case, because each of these requests ends the one it is sent to.
    SignIn si;
    std::string req = c.request;
    // The state is made when the sign-in starts, so the request can be completed only now; 7 is
    // the length of the placeholder.
    if (auto at = req.find("{state}"); at != std::string::npos) req.replace(at, 7, si.state);
    auto r = raw_request(si.port, req);
    EXPECT_EQ(r.status, c.status) << c.error;
    if (*c.body_part)
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    else
      EXPECT_EQ(r.body, "") << c.error;
    auto events = si.final_events(2);
    ASSERT_EQ(events.size(), 2u) << c.error;
    // A failed sign-in sends auth:error twice, both times with the same message.
    for (auto& [name, payload] : events) {
      EXPECT_EQ(name, "auth:error");
      EXPECT_EQ(payload.dump(), nlohmann::ordered_json({{"message", c.error}}).dump());
    }
    // The refusal comes before the code is exchanged, so the website never sees the code.
    EXPECT_TRUE(si.w.site->exchanges.empty()) << c.error;
    EXPECT_FALSE(si.w.state().pending_login_state.has_value());
    EXPECT_FALSE(si.w.state().access_token.has_value());
  }
}

TEST(SignInFlow, FailuresAfterTheStateCheckAnswer500AndKeepTheSession) {
  struct Case {
    const char* name;
    http::ApiResult<auth::TokenBundle> exchange;
    bool store_fails;
    const char* error;
  };
  // One case fails at the website, the other after it, when the bundle is there but its refresh
  // token cannot be stored. The website's text repeats the code, which is masked in the event.
  const Case cases[] = {
      {"exchange refused", std::unexpected(http::HttpError::status(400, "bad code the-code")), false,
       "exchange failed: server returned 400: bad code ***"},
      {"store refuses", authtest::bundle("AT", "RT-1", 2000000000), true,
       "keychain write failed: no Secret Service provider is running"},
  };
  for (const Case& c : cases) {
    SignIn si;
    // A session from before the new sign-in; a sign-in that fails must not cost the player this
    // one.
    si.w.sign_in("OLD", common::now_unix() + 1000);
    si.w.site->exchange_replies = {c.exchange};
    si.w.store->fail_writes = c.store_fails;
    auto r = raw_request(si.port, get("/?code=the-code&state=" + si.state));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    auto events = si.final_events(2);
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].second["message"], c.error) << c.name;
    EXPECT_EQ(si.w.state().access_token, "OLD") << c.name;
  }
}

// The sign-out clears the pending state but leaves the port listening. The callback then brings a
// state that was right a moment ago and is told that no sign-in is pending, which is a different
// error from a mismatch.
TEST(SignInFlow, ASignOutDuringTheWaitLeavesNoPendingSignIn) {
  SignIn si;
  auth::auth_logout(*si.w.services);
  auto r = raw_request(si.port, get("/?code=C&state=" + si.state));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Aucune connexion en cours. Réessaie depuis le launcher."), std::string::npos);
  EXPECT_EQ(si.final_events(2)[0].second["message"], "no pending state");
}

TEST(SignInFlow, TimesOutWithTwoErrorsAndClosesThePort) {
  // No callback is ever sent, so the 600 ms deadline is what ends this sign-in.
  SignIn si(auth::SignInOptions{.deadline = 600ms, .slice = 250ms, .server = {}});
  auto events = si.final_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second.dump(), R"({"message":"login timed out"})");
  EXPECT_FALSE(si.w.state().pending_login_state.has_value());
  EXPECT_TRUE(refuses_soon(si.port));
}

TEST(SignInFlow, OverlappingSignInsCompareWithTheNewestState) {
  SignIn first;
  auto second = auth::start_login(first.app, first.w.services);
  ASSERT_TRUE(second.has_value());
  // There is one pending state for both sign-ins, and the second has overwritten the first one's.
  // A callback is compared with that shared value, whichever port it comes in on.
  std::string newest = first.w.state().pending_login_state.value();
  EXPECT_NE(newest, first.state);
  // The older port, answered with the newest state, signs the player in.
  auto r = raw_request(first.port, get("/?code=C&state=" + newest));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(first.w.state().access_token, "AT");
}

}  // namespace
