// The pieces of the browser sign-in that need no network: the state token, the sign-in
// address, the reading of the browser's callback query, and the two French pages the browser
// is answered with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/loopback_server.hpp"
#include "common/error.hpp"

namespace auth {

// The two values of the callback, both non-empty.
struct CallbackParams {
  std::string code;
  std::string state;
};

// 32 random bytes as base64url without padding: always 43 characters.
std::string generate_state_token();

// "{website base}/launcher-auth?state={encoded state}&port={port}"; the base is used exactly
// as http::website_base() gives it.
std::string build_launcher_auth_url(std::string_view state, uint16_t port);

// Reads "code" and "state" from the query of a request target (everything after its first
// "?"; the path is not looked at). Values are form-decoded; the last piece of a key wins.
// Errors: "missing code", "missing state", "empty code or state".
common::Result<CallbackParams> parse_callback_query(std::string_view target);

// Form decoding of one value: "+" is a space, "%XX" a byte (a "%" without two hexadecimal
// digits stays as it is), then ill-formed UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view value);

// & < > " ' as entities; everything else copied.
std::string html_escape(std::string_view text);

// "Connexion échouée" with the escaped message.
loopback::Response error_page(uint16_t status, std::string_view message);
// "Bienvenue, {nickname}", status 200; the tab closes itself where the browser allows it.
loopback::Response success_page(std::string_view nickname);

}  // namespace auth
