/*
 * Exposes the session to the pages as named commands. Each handler calls the session or the
 * website and turns the result into a reply, while the registration at the end binds the handlers
 * to one shared set of services. The silent-refresh retry differs from the rest: its reply says
 * nothing of the result, which travels as an event.
 */
#include "auth/commands.hpp"

#include "logging/logging.hpp"
#include "sys/app_handle.hpp"

namespace auth {

namespace {
constexpr logging::Logger log{"brivane_launcher_lib::commands"};
using Json = nlohmann::ordered_json;
}  // namespace

commands::Reply auth_start_login(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                 const SignInOptions& options) {
  log.info("auth_start_login invoked");
  auto url = start_login(std::move(app), std::move(s), options);
  // The session's error is passed on as it is; a website error in `auth_me` is first turned into
  // its display text.
  if (!url) return commands::err(url.error());
  return commands::ok(Json{{"auth_url", *url}});
}

commands::Reply auth_logout(const Services& s) {
  log.info("auth_logout invoked");
  logout(s);
  return commands::ok();
}

commands::Reply auth_me(const Services& s) {
  std::optional<std::string> token = current_access_token(s);
  // Without a token the command ends here and the website is not asked.
  if (!token) return commands::err("not signed in");
  auto me = s.website->me(*token);
  if (!me) return commands::err(me.error().display());
  return commands::ok(std::move(*me));
}

// Does the same refresh as the boot probe, but when a sign-in is needed it sends the pages to the
// login directly, with no health probe.
commands::Reply auth_retry_silent_refresh(sys::AppHandle& app, const Services& s) {
  log.info("auth_retry_silent_refresh invoked");
  RefreshOutcome r = silent_refresh(s);
  switch (r.kind) {
    case RefreshOutcome::Kind::Renewed: (void)app.emit("auth:ready", Json{{"user", r.user.to_json()}}); break;
    case RefreshOutcome::Kind::SignInNeeded:
      // Cleared before the event goes out, so that a page reacting to it, or asking later, does
      // not find an earlier outage still recorded.
      s.session->with([](AuthState& a) { a.server_down.reset(); });
      (void)app.emit("auth:needs-login", Json::object());
      break;
    case RefreshOutcome::Kind::Failed:
      log.warn("retry silent_refresh failed", {{"error", r.error}});
      (void)app.emit("auth:server-down", Json{{"message", r.error}, {"retry", true}});
      break;
    // No event here, since the refresh result no longer belongs to a signed-in player.
    case RefreshOutcome::Kind::Dropped: break;  // signed out meanwhile
  }
  return commands::ok();
}

// Each lambda holds its own shared pointer, so the services live as long as a registered handler
// does. The sign-in options are copied into their handler, and later changes to the caller's
// object have no effect.
void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services, SignInOptions sign_in) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  registry.add("auth_start_login", Kind::Task, [services, sign_in](const Context& c, const Args&) {
    // Passes the shared pointer itself, because the sign-in takes ownership of a share; the retry
    // handler borrows a plain reference for the length of its call.
    return auth_start_login(c.app, services, sign_in);
  });
  registry.add("auth_logout", Kind::Task, [services](const Context&, const Args&) { return auth_logout(*services); });
  registry.add("auth_me", Kind::Task, [services](const Context&, const Args&) { return auth_me(*services); });
  registry.add("auth_retry_silent_refresh", Kind::Task,
               [services](const Context& c, const Args&) { return auth_retry_silent_refresh(*c.app, *services); });
}

}  // namespace auth
