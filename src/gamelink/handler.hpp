// What the launcher answers on the game link: the session of an instance, the player's login,
// a few settings, a fixed version, game tokens minted through the website with the launcher's
// access token and cached per instance, and the shop checkout that a settings query starts.
//
// A `HandlerCtx` is built once by the game link's start task; every connection works on its own
// copy, and all copies share the instance table and the three providers. Operations block
// (website calls) and run on the connection's task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_token.hpp"
#include "common/error.hpp"
#include "gamelink/instances.hpp"

namespace gamelink::handler {

// A fresh access token, none (no session) or the error text of a failed refresh.
using AccessTokenProvider = std::function<auth::AccessTokenResult()>;
// Opens an address in the default browser; failures are its own to ignore.
using UrlOpener = std::function<void(const std::string& url)>;
// The game.autoConnect setting as the game client reads it ("2" or "1").
using AutoConnectTypeProvider = std::function<std::string()>;

// The error structure of the game-token methods.
struct GameTokenError {
  int32_t code = 0;
  std::string message;
};

inline constexpr int32_t kUnknownSession = 3;             // "unknown game session"
inline constexpr int32_t kMintFailed = 1001;              // refresh or website failure
inline constexpr int32_t kLauncherSessionExpired = 2001;  // "launcher session expired"

// The version the game client is told.
inline constexpr std::string_view kLauncherVersion = "1.2.0";
// A cached game token is reused while more than this many seconds of it remain.
inline constexpr int64_t kTokenReuseMargin = 60;
// The lifetime of a game token whose reply names none that fits.
inline constexpr int64_t kDefaultTokenLifetime = 600;

struct HandlerCtx {
  std::shared_ptr<InstanceTable> instances;
  AccessTokenProvider access_token_provider;
  UrlOpener url_opener;
  AutoConnectTypeProvider auto_connect_type_provider;

  // The session of the instance with that id, or "no-account". Only the id is used.
  std::string connect(std::string_view a, std::string_view b, int32_t instance_id, std::string_view d) const;
  // "[SHOP]|{product}|{user id}" starts a checkout (answer "ignore"); "language",
  // "connectionPort", "autoConnectType"; anything else "ignore".
  std::string settings_get(std::string_view session, std::string_view key) const;
  // The instance's login, or "no-account".
  std::string user_info_get(std::string_view session) const;
  std::string launcher_version_get() const { return std::string(kLauncherVersion); }
  // Logged only: nothing is repaired and nothing exits.
  void release_exit_and_repair(std::string_view session) const;
  // The instance's cached game token while it has more than 60 s left, else a new one minted
  // through the website and cached. Failures come as a code and a message for the game client.
  std::expected<std::string, GameTokenError> fetch_or_cache_token(std::string_view session) const;
};

// "2" when the setting is exactly "lastCharacter", else "1".
std::string auto_connect_type_value(std::string_view setting);

// A game token as the website issues it.
struct MintedToken {
  std::string token;
  int64_t lifetime = kDefaultTokenLifetime;  // seconds; may be zero or negative
};

// POST "/api/launcher/game-token" with the JSON body null and the access token as bearer.
// Errors: the website error's text, or "game-token response missing 'token'".
common::Result<MintedToken> mint_game_token(std::string_view access_token);

// POST "/api/launcher/shop/checkout" {"productKey","userId"}: the reply's "checkoutUrl" when it
// is an absolute http or https address. Errors: the website error's text,
// "checkout response missing 'checkoutUrl'", "checkout address is not an absolute http or
// https address".
common::Result<std::string> request_shop_checkout(std::string_view access_token, const std::string& product_key,
                                                  int64_t user_id);

// The shop checkout for a product and the user id text the game sent: a fresh access token,
// POST "/api/launcher/shop/checkout" {"productKey","userId"}, and the reply's "checkoutUrl"
// opened in the browser when it is an absolute http or https address. Every outcome is only
// logged. Blocking: the handler runs it as a task of its own.
void open_shop_checkout(std::string product_key, std::string user_id_text, const AccessTokenProvider& tokens,
                        const UrlOpener& opener);

}  // namespace gamelink::handler

namespace gamelink {
using handler::HandlerCtx;
}  // namespace gamelink
