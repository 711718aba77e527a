// The two general commands the window shell answers itself, at once and without arguments:
//   about_info   who the launcher is (name, versions, build target, update-key fingerprint,
//                the About tab's links);
//   auth_status  whether a player is signed in, and who, for a page that has just loaded, and
//                the boot session probe's "auth:server-down" when that event may have gone by.
// Neither can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/state.hpp"
#include "shell/config.hpp"

namespace commands {
class Registry;
}

namespace shell {

struct AboutLinks {
  std::string website;  // the website base, as it is
  std::string discord;  // the base without its trailing slashes, then "/discord"
  std::string support;  // "mailto:" and the built-in support address
  std::string privacy;  // the base without its trailing slashes, then "/privacy"
};

struct AboutInfo {
  std::string name;
  std::string launcher_version;
  std::string shell_version;
  std::string os;
  std::string arch;
  // The first 16 lowercase hex digits of the SHA-256 of the update key's text; empty when the
  // configuration carries no key.
  std::string pubkey_fingerprint;
  AboutLinks links;

  nlohmann::ordered_json to_json() const;
};

AboutInfo about_info(const AppConfig& config);

// "" for an empty or missing key, else 16 lowercase hex digits.
std::string pubkey_fingerprint(const std::string& pubkey_text);

struct AuthStatus {
  bool signed_in = false;
  std::optional<auth::LauncherUser> user;
  std::optional<auth::ServerDown> server_down;

  // {"signed_in": bool, "user": LauncherUser or null, "server_down": {"message","source"} or
  // null}.
  nlohmann::ordered_json to_json() const;
};

// Whether the credential store holds a refresh token; a failed read counts as none.
using RefreshTokenProbe = std::function<bool()>;

// Signed in with a fresh access token (its expiry later than `now`, Unix seconds), or with a
// stored player whose refresh token is still in the credential store. The command calls it
// under the session mutex: the store, when it is read, is read while the mutex is held.
AuthStatus auth_status(const auth::AuthState& session, int64_t now, const RefreshTokenProbe& has_refresh_token);

struct GeneralCommands {
  std::shared_ptr<const AppConfig> config;
  std::shared_ptr<auth::Session> session;
  RefreshTokenProbe has_refresh_token;
};

// about_info and auth_status, both answered at once.
void register_commands(commands::Registry& registry, GeneralCommands deps);

}  // namespace shell
