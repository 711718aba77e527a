// The beta CDN access token: fetched from the website with the player's access token, cached
// for the whole process in one slot, and appended as a query to every beta CDN address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/access_token.hpp"
#include "common/error.hpp"
#include "game/paths.hpp"

namespace commands {
struct Context;
}

namespace game {

struct CdnToken {
  std::string token;      // opaque
  std::string tokenPath;  // the path scope it was issued for, opaque
  uint64_t expires = 0;   // Unix seconds

  // address + ("&" when it holds a "?", else "?") +
  // "token={token}&token_path={percent-encoded tokenPath}&expires={expires}".
  std::string apply(std::string_view address) const;

  // The website's reply: an object with "token", "tokenPath" and "expires" (other keys
  // skipped) or an array of the three in that order.
  static common::Result<CdnToken> from_json(const nlohmann::ordered_json& value);

  friend bool operator==(const CdnToken&, const CdnToken&) = default;
};

}  // namespace game

namespace game::cdn_token {

// `text` with every trace of the token taken out: the query that `apply` appends and the
// token itself become "***". For error texts of the HTTP client, which may quote an address.
std::string scrub(std::string_view text, const CdnToken& token);

// True when the token may still be used at `now` (Unix seconds): expires > now + 300.
bool is_fresh(const CdnToken& token, uint64_t now);

// Live: none, at once. Beta: the cached token while it is fresh; else a new one from
// GET /api/launcher/beta-token with the player's access token (cached on success). None for
// beta means the CDN is taken to be open (the website has no token endpoint). Blocking.
// Errors: "session refresh failed: {}", "beta requires a logged-in account",
// "this account has no beta access", "beta token fetch failed: {}".
common::Result<std::optional<CdnToken>> for_channel(sys::AppHandle& app, const auth::AccessTokenSource& access_token,
                                                    Channel channel);

// Forgets the cached token (sign-out).
void clear();

// The cached token, fresh or not (for tests and diagnostics).
std::optional<CdnToken> cached();

}  // namespace game::cdn_token
