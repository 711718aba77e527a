// A scripted website for the session tests, a credential store that can be told to fail, a
// raw loopback HTTP client, a token bundle maker, and a browser sign-in started on a real port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/commands.hpp"
#include "auth/session.hpp"
#include "common/clock.hpp"
#include "common/socket.hpp"
#include "support/fake_app.hpp"

namespace authtest {

inline auth::TokenBundle bundle(std::string access, std::string refresh, int64_t expires_at, int64_t id = 7,
                                std::string nickname = "Zoé") {
  auth::TokenBundle b;
  b.access_token = std::move(access);
  b.refresh_token = std::move(refresh);
  // RFC 3339 in UTC.
  time_t t = static_cast<time_t>(expires_at);
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &u);
  b.access_expires_at = text;
  b.user = auth::WebUser{id, "zoe", std::move(nickname), 1, true};
  return b;
}

class FakeWebsite final : public auth::Website {
 public:
  using Reply = http::ApiResult<auth::TokenBundle>;

  // The refresh replies, served in turn (the last one repeats).
  std::vector<Reply> refresh_replies;
  std::vector<Reply> exchange_replies;
  http::ApiResult<http::Json> me_reply = http::Json{{"id", 7}};
  http::ApiResult<http::Json> probe_reply = http::Json{{"minVersion", nullptr}};
  // Run inside refresh() before it answers (to hold it, or to change the world meanwhile).
  std::function<void()> during_refresh;

  http::ApiResult<auth::TokenBundle> exchange(std::string_view code, std::string_view state) override {
    std::lock_guard l(mu);
    exchanges.push_back({std::string(code), std::string(state)});
    return as_sent(pick(exchange_replies, exchanges.size()), {std::string(code), std::string(state)});
  }
  http::ApiResult<auth::TokenBundle> refresh(std::string_view token) override {
    size_t n;
    {
      std::lock_guard l(mu);
      refreshes.emplace_back(token);
      n = refreshes.size();
    }
    if (during_refresh) during_refresh();
    std::lock_guard l(mu);
    return as_sent(pick(refresh_replies, n), {std::string(token)});
  }
  void revoke(std::string_view token) override {
    std::lock_guard l(mu);
    revokes.emplace_back(token);
    cv.notify_all();
  }
  http::ApiResult<http::Json> me(std::string_view token) override {
    std::lock_guard l(mu);
    me_tokens.emplace_back(token);
    return as_sent(me_reply, {std::string(token)});
  }
  http::ApiResult<http::Json> health_probe() override {
    std::lock_guard l(mu);
    ++probes;
    return probe_reply;
  }

  size_t refresh_count() {
    std::lock_guard l(mu);
    return refreshes.size();
  }
  // Waits (a little) for the revoke task.
  std::vector<std::string> revoked(size_t at_least = 1) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return revokes.size() >= at_least; });
    return revokes;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<std::string> refreshes, revokes, me_tokens;
  int probes = 0;

 private:
  // A scripted failure as the website client makes it: the request's secrets hidden.
  template <class T>
  static http::ApiResult<T> as_sent(http::ApiResult<T> reply, const std::vector<std::string>& secrets) {
    if (!reply) return std::unexpected(std::move(reply.error()).hiding(secrets));
    return reply;
  }
  static Reply pick(const std::vector<Reply>& replies, size_t n) {
    if (replies.empty()) return std::unexpected(http::HttpError::network("no scripted reply"));
    return replies[std::min(n, replies.size()) - 1];
  }
};

// The in-memory store, with writes that can be made to fail.
class FlakyStore final : public auth::CredentialStore {
 public:
  common::Result<std::optional<std::string>> load(std::string_view s, std::string_view a) override {
    if (fail_reads) return common::fail("the store is locked");
    return inner.load(s, a);
  }
  common::Status save(std::string_view s, std::string_view a, std::string_view secret) override {
    if (fail_writes) return common::fail("no Secret Service provider is running");
    return inner.save(s, a, secret);
  }
  common::Status remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }

  std::optional<std::string> item() {
    auto v = inner.load(auth::kCredentialService, auth::kCredentialAccount);
    return v ? *v : std::nullopt;
  }
  void put(std::string_view token) { (void)inner.save(auth::kCredentialService, auth::kCredentialAccount, token); }

  bool fail_reads = false;
  bool fail_writes = false;

 private:
  auth::MemoryCredentialStore inner;
};

struct World {
  std::shared_ptr<FakeWebsite> site = std::make_shared<FakeWebsite>();
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>();
  int sign_outs = 0;
  std::shared_ptr<auth::Services> services = auth::make_services(std::make_shared<auth::Session>(), store, site,
                                                                 [this] { ++sign_outs; });

  auth::AuthState state() { return services->session->copy(); }
  void sign_in(std::string access, int64_t expires_at) {
    services->session->with([&](auth::AuthState& a) {
      a.access_token = std::move(access);
      a.access_expires_at = expires_at;
      a.user = auth::LauncherUser{7, "zoe", "Zoé", 1, true};
    });
  }
};

// One raw HTTP exchange with a loopback port: the status code and the body (-1 when the
// connection was refused or closed without a status line).
struct RawReply {
  int status = -1;
  std::string head;
  std::string body;
};

inline RawReply raw_request(uint16_t port, std::string_view bytes,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(10'000)) {
  RawReply r;
  auto conn = common::connect_loopback(port);
  if (!conn) return r;
  if (!conn->write_all(bytes)) return r;
  std::string all;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto n = conn->read_some(buf, sizeof buf, std::chrono::milliseconds(100));
    if (!n) break;
    if (!*n) continue;
    if (**n == 0) break;
    all.append(buf, **n);
  }
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

inline std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// What the address of a started sign-in carries: the pending state and the loopback port.
struct LoginAddress {
  std::string state;
  uint16_t port = 0;
};

inline LoginAddress login_address(const std::string& url) {
  auto s = url.find("state="), p = url.find("&port=");
  return {url.substr(s + 6, p - s - 6), static_cast<uint16_t>(std::stoi(url.substr(p + 6)))};
}

// A sign-in started through auth_start_login against the scripted website, whose code
// exchange answers a session of a player whose nickname is markup.
struct SignIn {
  // Set once every copy of the handle the sign-in was given has gone: its wait task has ended.
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  World w;
  std::shared_ptr<testing_support::FakeApp> app = std::make_shared<testing_support::FakeApp>();
  std::shared_ptr<Released> released = std::make_shared<Released>();
  uint16_t port = 0;
  std::string state;

  explicit SignIn(auth::SignInOptions options = {}) {
    w.site->exchange_replies = {bundle("AT", "RT-1", common::now_unix() + 3600, 7, "<Zoé & co>")};
    auto reply = auth::auth_start_login(handle(), w.services, options);
    EXPECT_TRUE(reply.has_value());
    auto address = login_address((*reply)["auth_url"].get<std::string>());
    state = address.state;
    port = address.port;
  }

  // The events sent so far, once there are `at_least` (or after ten seconds).
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_so_far(size_t at_least) {
    app->wait_for_events(at_least, std::chrono::seconds(10));
    std::lock_guard l(app->mu);
    return app->events;
  }

  // The app as the sign-in holds it: it keeps the app alive, and its last copy going (the
  // wait task's end) sets `released`.
  std::shared_ptr<testing_support::FakeApp> handle() {
    return {app.get(), [owner = app, done = released](testing_support::FakeApp*) {
              std::lock_guard l(done->mu);
              done->done = true;
              done->cv.notify_all();
            }};
  }

  // The events sent, once there are `at_least` and the wait task has ended: it holds the app
  // handle to its end, so no event can follow once it has let go.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> final_events(size_t at_least) {
    EXPECT_TRUE(app->wait_for_events(at_least, std::chrono::seconds(10)));
    {
      std::unique_lock l(released->mu);
      EXPECT_TRUE(released->cv.wait_for(l, std::chrono::seconds(10), [&] { return released->done; }))
          << "the wait task is still running";
    }
    std::lock_guard l(app->mu);
    return app->events;
  }

  // The callback with the pending state signs the player in.
  void expect_signed_in() {
    auto r = raw_request(port, get("/callback?code=the-code&state=" + state));
    EXPECT_EQ(r.status, 200);
    auto got = events_so_far(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "auth:ready");
    EXPECT_EQ(w.state().access_token, "AT");
  }
};

}  // namespace authtest
