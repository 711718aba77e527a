// api_get: the pages read the website's API through the launcher, which adds the player's
// access token when asked and answers the parsed JSON reply unchanged.
//
// Arguments: "path" (text: below the website base, with its query) and "requireAuth"
// (boolean, absent or null = false). The path is joined to the base as it is (one leading "/"
// removed); an address that does not parse is the client's network error. The token goes only
// with requireAuth, and only when the joined address keeps the website's own scheme, host and
// port; otherwise the request goes out without it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reply.hpp"

namespace commands {

class Registry;

struct ApiGetDeps {
  // The session's access token as it is right now (no refresh), or none.
  std::function<std::optional<std::string>()> access_token;
};

Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth);

void register_api_commands(Registry& registry, ApiGetDeps deps);

}  // namespace commands
