/*
 * Adds commands that reach the session's tokens directly through the auth services, turning a
 * missing token into JSON null and a reported failure into an error reply.
 */
#include "harness_commands.hpp"

#include "auth/session.hpp"

namespace harness {

void register_test_commands(commands::Registry& registry, const app::AppState& state) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  using commands::Reply;
  // The handlers capture this shared pointer by value, so they keep the services alive without
  // relying on the state reference after registration returns.
  std::shared_ptr<const auth::Services> s = state.auth;

  registry.add("harness_stored_refresh_token", Kind::Task, [s](const Context&, const Args&) -> Reply {
    auto token = auth::load_refresh_token(*s);
    return commands::ok(token ? commands::Json(*token) : commands::Json(nullptr));
  });
  registry.add("harness_store_refresh_token", Kind::Task, [s](const Context&, const Args& a) -> Reply {
    auto token = a.required_text("token");
    if (!token) return commands::err(token.error());
    auto saved = s->credentials->save(auth::kCredentialService, auth::kCredentialAccount, *token);
    if (!saved) return commands::err(saved.error().chain());
    return commands::ok();
  });
  registry.add("harness_fresh_access_token", Kind::Task, [s](const Context& c, const Args&) -> Reply {
    auto token = auth::ensure_fresh_access_token(*c.app, *s);
    if (!token) return commands::err(token.error());
    // The outer value is the success of the call and the inner one is optional: success without a
    // token answers null, not an error.
    return commands::ok(*token ? commands::Json(**token) : commands::Json(nullptr));
  });
}

}  // namespace harness
