/*
 * Answers two queries, who the launcher is and whether a player is signed in, as JSON objects.
 * register_commands moves its dependencies into one shared object that both handlers hold. Each
 * handler gathers a plain struct from them and the struct writes itself to JSON; the session one
 * does all of this inside the session's with call.
 */
#include "shell/commands.hpp"

#include <sodium.h>

#include <chrono>

#include "commands/registry.hpp"
#include "common/hex.hpp"
#include "http/client.hpp"
#include "sys/build_config.hpp"

namespace shell {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

nlohmann::ordered_json AboutInfo::to_json() const {
  nlohmann::ordered_json links_json = nlohmann::ordered_json::object();
  links_json["website"] = links.website;
  links_json["discord"] = links.discord;
  links_json["support"] = links.support;
  links_json["privacy"] = links.privacy;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["launcher_version"] = launcher_version;
  j["shell_version"] = shell_version;
  j["os"] = os;
  j["arch"] = arch;
  j["pubkey_fingerprint"] = pubkey_fingerprint;
  j["links"] = std::move(links_json);
  return j;
}

std::string pubkey_fingerprint(const std::string& pubkey_text) {
  if (pubkey_text.empty()) return {};
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(pubkey_text.data()), pubkey_text.size());
  // The digest's 32 bytes make 64 hex digits, of which the first 16 stand for its first 8 bytes.
  // The hash is over the key's text as configured, so a change in its whitespace changes the
  // fingerprint.
  return common::hex::encode(std::span<const uint8_t>(digest, sizeof digest)).substr(0, 16);
}

AboutInfo about_info(const AppConfig& config) {
  AboutInfo a;
  a.name = config.product_name;
  a.launcher_version = config.version.text();
  a.shell_version = std::string(sys::build_config::shell_version);
  // The build target the launcher presents itself as, like its user agent.
  a.os = "macos";
  a.arch = "x86_64";
  a.pubkey_fingerprint = pubkey_fingerprint(updater_pubkey(config));
  // Three reads of the base, as the links are built one after the other.
  a.links.website = http::website_base();
  // Trimming first keeps one slash before the path: a base ending in "//" still gets "/discord",
  // not "///discord".
  a.links.discord = without_trailing_slashes(http::website_base()) + "/discord";
  a.links.support = "mailto:" + std::string(sys::build_config::support_email);
  a.links.privacy = without_trailing_slashes(http::website_base()) + "/privacy";
  return a;
}

nlohmann::ordered_json AuthStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["signed_in"] = signed_in;
  j["user"] = user ? user->to_json() : nlohmann::ordered_json(nullptr);
  j["server_down"] = server_down ? server_down->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

AuthStatus auth_status(const auth::AuthState& session, int64_t now, const RefreshTokenProbe& has_refresh_token) {
  AuthStatus out;
  out.user = session.user;
  out.server_down = session.server_down;
  // An expiry equal to now is already stale. A token without a known expiry is not fresh either.
  bool fresh = session.access_token && session.access_expires_at && *session.access_expires_at > now;
  // A fresh token is enough even without a stored player. Otherwise the probe runs only when a
  // player is stored, and an empty probe counts as no token instead of being called, which would
  // throw.
  if (fresh)
    out.signed_in = true;
  else if (session.user)
    out.signed_in = has_refresh_token && has_refresh_token();
  return out;
}

namespace {

// Whole seconds since the Unix epoch; 0 when the clock lies before it.
int64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace

void register_commands(commands::Registry& registry, GeneralCommands deps) {
  // Both handlers capture this pointer, so the dependencies live as long as either handler does.
  auto shared = std::make_shared<GeneralCommands>(std::move(deps));
  registry.add("about_info", commands::Kind::AtOnce, [shared](const commands::Context&, const commands::Args&) {
    return commands::ok(about_info(*shared->config).to_json());
  });
  registry.add("auth_status", commands::Kind::AtOnce, [shared](const commands::Context&, const commands::Args&) {
    // Held until the reply is built, the store read included, so that the answer is one
    // state of the session, not a sign-in or sign-out half seen.
    return shared->session->with([&](const auth::AuthState& session) {
      return commands::ok(auth_status(session, unix_now(), shared->has_refresh_token).to_json());
    });
  });
}

}  // namespace shell
