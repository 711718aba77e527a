// The launcher's fresh access token, as the parts that call the website for the player (the
// beta CDN token, the game launch, the game link) ask for it.
//
// The session module owns the answer; the composition root hands its source to the modules
// that need one when it registers their commands. Until a session exists nobody can be signed
// in, and the source answers none.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace sys {
class AppHandle;
}

namespace auth {

// A fresh access token; none when nobody is signed in or the session has ended (the player
// has been told); or the error of a refresh that failed for another reason.
using AccessTokenResult = common::Result<std::optional<std::string>>;

// Blocking; may refresh the session. Runs on a task, never on the main thread.
using AccessTokenSource = std::function<AccessTokenResult(sys::AppHandle&)>;

// A source for a launcher without a session: always none.
AccessTokenSource no_session();

}  // namespace auth
