// api_get: the pages read the website's API through the launcher, which adds the player's
// access token when asked and answers the parsed JSON reply unchanged.
//
// Arguments: "path" (text: below the website base, with its query) and "requireAuth"
// (boolean, absent or null = false). Only API paths are read: after one leading "/" is
// removed, the path must start with "api/", and it may hold no "." or ".." segment (percent-
// encoded ones included), no backslash, "#", space or control character. A refused path is
// answered "invalid API path: {reason}" and nothing is sent. The token goes only with
// requireAuth, and only to the website's own host.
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

// Why `path` may not be read through api_get, or none.
std::optional<std::string> refuse_api_path(std::string_view path);

Reply api_get(const ApiGetDeps& deps, std::string_view path, bool require_auth);

void register_api_commands(Registry& registry, ApiGetDeps deps);

}  // namespace commands
