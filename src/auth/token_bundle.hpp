// The website's token reply to the code exchange and to the refresh, its strict reader, and
// the reading of its expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/client.hpp"

namespace auth {

// The "user" object of a token reply.
struct WebUser {
  int64_t id = 0;
  std::string login;
  std::string nickname;
  int32_t role = 0;
  bool beta_access = false;  // "betaAccess", false when absent
};

struct TokenBundle {
  std::string access_token;       // "accessToken"
  std::string refresh_token;      // "refreshToken"
  std::string access_expires_at;  // "accessExpiresAt", ISO 8601 with a UTC offset
  WebUser user;                   // "user"
};

// Reads a reply body. Every key but the four (and the user's five) is ignored; a missing
// required key, a key given twice, or a value of the wrong type (an id beyond signed 64 bits,
// a role beyond signed 32 bits, a null betaAccess) makes it unreadable. The error names the
// offending key but never quotes a value.
common::Result<TokenBundle> read_token_bundle(std::string_view body);

// A website reply read as a token bundle by the client's reply rules; a body that does not
// fit is the Json variant ("invalid JSON response").
http::ApiResult<TokenBundle> token_bundle_from_reply(const http::Response& reply);

// An ISO 8601 date and time with a UTC offset ("Z", "+HH:MM", "+HHMM", "+HH"; "T", "t" or a
// space between date and time; seconds optional; a fraction after "." or "," dropped) in
// whole Unix seconds. None for anything else, a text without an offset included.
std::optional<int64_t> parse_expiry(std::string_view text);

}  // namespace auth
