// The application configuration: the one built-in, read-only record the launcher hands to the
// window shell at start-up. Who the application is, the one window "main", the security policy
// of its pages, the add-on settings (the self-update feed and key), the default window icon.
// Nothing of it comes from disk or the environment; it is fixed when the launcher is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace shell {

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;

  static common::Result<SemVer> parse(std::string_view text);
  // "1.2.0", "1.2.0-beta.1+abc".
  std::string text() const;
};

struct PackageInfo {
  std::string name;          // "Lunvar"
  std::string authors;       // "Lunvar"
  std::string description;   // "Lunvar desktop launcher"
  std::string package_name;  // "brivane-launcher"
};

// The one window the configuration declares. Sizes are logical pixels.
struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // "index.html", an embedded page
  std::string title;  // "Lunvar"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;      // created hidden; the setup hook shows it
  bool decorations = false;  // the pages draw their own title bar
  bool resizable = true;
  bool focus = true;
};

// One directive of the content-security policy and its sources, in order.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// A raw 8-bit RGBA image, rows top to bottom without padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

struct AppConfig {
  std::string product_name;  // "Lunvar"
  SemVer version;            // 1.2.0
  std::string identifier;    // "com.brivane.launcher"
  PackageInfo package;
  WindowConfig main_window;
  // The policy as written in the configuration (seven directives).
  std::vector<Directive> security_policy;
  // Script hashes admitted on every page: the window shell adds no inline script to the
  // pages (its page-side API is a user script, outside the page's policy), so none.
  std::vector<std::string> global_script_hashes;
  // The add-ons' settings by add-on name; "updater" holds "active", "endpoints", "pubkey".
  nlohmann::ordered_json addons;
  Icon default_window_icon;
};

// Builds the configuration. Its one fallible step is reading the built-in version.
common::Result<AppConfig> build_config();

// The policy text: directives joined by "; ", each its name and sources joined by " ", with
// `extra_script_sources` appended to script-src (the page's own hashes, "'sha256-...'").
std::string policy_text(const AppConfig& config, std::span<const std::string> extra_script_sources = {});

// The self-update feed of the configuration: the first of "endpoints", or empty.
std::string updater_endpoint(const AppConfig& config);
// The update key text of the configuration ("pubkey"), or empty when it is missing or not text.
std::string updater_pubkey(const AppConfig& config);

}  // namespace shell
