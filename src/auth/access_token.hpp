// The launcher's fresh access token, as the parts that call the website for the player (the
// beta CDN token, the game launch, the game link) ask for it.
//
// The session module owns the answer: at start-up it installs its provider with
// `set_access_token_provider`. Until one is installed nobody can be signed in, and
// `ensure_fresh_access_token` answers none (no session).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace app {
class AppHandle;
class AppState;
}  // namespace app

namespace auth {

// A fresh access token; none when nobody is signed in or the session has ended (the player
// has been told); or the error text of a refresh that failed for another reason.
using AccessTokenResult = std::expected<std::optional<std::string>, std::string>;

// Blocking; may refresh the session. Runs on a task, never on the main thread.
using AccessTokenProvider = std::function<AccessTokenResult(app::AppHandle&, app::AppState&)>;

// Installs (or, with an empty function, removes) the process-wide provider.
void set_access_token_provider(AccessTokenProvider provider);

// Asks the installed provider; none when no provider is installed.
AccessTokenResult ensure_fresh_access_token(app::AppHandle& app, app::AppState& state);

}  // namespace auth
