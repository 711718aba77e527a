// The two general commands the window shell answers itself, at once and without arguments:
//   about_info   who the launcher is (name, versions, build target, update-key fingerprint,
//                the About tab's links);
//   auth_status  whether a player is signed in, and who, for a page that has just loaded.
// Neither can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/config.hpp"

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

}  // namespace shell
