/*
 * Turns the result of a token refresh into what the pages see at start-up, and later renews the
 * token on a timer. The boot probe runs one refresh and ends in at most one event, asking the
 * website only when the player has to sign in. The refresher emits nothing itself and just logs.
 * Both work on the same shared session, whose fields are reached through `with`.
 */
#include "auth/background.hpp"

#include "logging/logging.hpp"
#include "sys/app_handle.hpp"

namespace auth {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::auth"};
// The boot session probe is a task of the launcher itself.
constexpr logging::Logger root_log{"brivane_launcher_lib"};

using Json = nlohmann::ordered_json;

// Kept before it is sent, so that a page asking after the event has gone by still learns it.
void surface_server_down(sys::AppHandle& app, const Services& s, ServerDown down) {
  // The payload is built first because the next line moves `down` into the session.
  Json payload = down.to_json();
  s.session->with([&](AuthState& a) { a.server_down = std::move(down); });
  (void)app.emit("auth:server-down", std::move(payload));
}

}  // namespace

void run_boot_probe(sys::AppHandle& app, const Services& s) {
  RefreshOutcome r = silent_refresh(s);
  switch (r.kind) {
    case RefreshOutcome::Kind::Renewed:
      // The log names the account by id and login only; the token stays out of it.
      root_log.info("silent refresh succeeded", {{"account_id", r.user.id}, {"login", r.user.login}});
      (void)app.emit("auth:ready", Json{{"user", r.user.to_json()}});
      return;
    case RefreshOutcome::Kind::Failed:
      root_log.warn("silent refresh failed — surfacing server-down", {{"error", r.error}});
      surface_server_down(app, s, {r.error, "silent-refresh"});
      return;
    case RefreshOutcome::Kind::Dropped: return;  // signed out meanwhile: the pages already show the sign-in
    // The one outcome that goes on to the health probe below. It tells a player who merely has to
    // sign in from one whose sign-in could not work because the website does not answer.
    case RefreshOutcome::Kind::SignInNeeded: break;
  }
  auto probe = s.website->health_probe();
  if (probe) {
    root_log.info("no stored refresh token + website reachable — showing login");
    (void)app.emit("auth:needs-login", Json::object());
  } else {
    // Named because the text is used twice: copied into the log, then moved into the stored
    // record.
    std::string text = probe.error().display();
    root_log.warn("boot health probe failed — surfacing server-down", {{"error", text}});
    surface_server_down(app, s, {std::move(text), "health-probe"});
  }
}

void spawn_boot_probe(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s) {
  sys::runtime::spawn_detached([app = std::move(app), s = std::move(s)] { run_boot_probe(*app, *s); });
}

void refresher_tick(sys::AppHandle& app, const Services& s) {
  bool signed_in = s.session->with([](AuthState& a) { return a.user.has_value() && a.access_token.has_value(); });
  // A token that is still fresh ends the pass here, so most of the work is skipped until renewal
  // is due. A signed-out session also stops here, which keeps the warnings below for players who
  // were signed in.
  if (!signed_in || current_fresh_token(s)) return;
  AccessTokenResult r = ensure_fresh_access_token(app, s);
  // Three results to tell apart: an error leaves the retry to the next tick, a token means
  // success, and success without a token means the session has ended.
  if (!r)
    log.warn("background access-token refresh failed; retrying next tick", {{"error", r.error().chain()}});
  else if (*r)
    log.info("background access-token refresh ok");
  else
    log.warn("session expired during background refresh");
}

sys::runtime::Timer spawn_access_token_refresher(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                                 std::chrono::milliseconds period) {
  // The first `period` is the delay before the first pass, the second the interval. The callback
  // owns both pointers, so the handle and the services live as long as the timer keeps it.
  return sys::runtime::every(period, period, [app = std::move(app), s = std::move(s)] { refresher_tick(*app, *s); });
}

}  // namespace auth
