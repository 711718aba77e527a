// The launcher's settings record, its defaults, and its JSON forms: the strict reader (shared
// by the settings file and the pages' "next" argument), the pretty file writer, the deep merge
// used when loading, and the strict text parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace settings {

using Json = nlohmann::ordered_json;

struct General {
  std::string language;
  std::string theme = "dark";
  bool start_with_system = false;
  bool minimize_to_tray = false;
  bool minimize_on_game_start = true;
  bool hardware_acceleration = true;
  bool vote_reminder = true;

  // The default group; the language follows the system's preferred language right now.
  static General defaults();
  bool operator==(const General&) const = default;
};

struct Game {
  std::optional<std::string> install_location;
  std::string launch_args;
  bool multi_instance = false;
  std::string auto_connect = "characterSelection";

  bool operator==(const Game&) const = default;
};

struct Updates {
  bool auto_update_game = true;
  std::string channel = "stable";

  bool operator==(const Updates&) const = default;
};

struct Network {
  uint32_t bandwidth_mbps = 0;
  std::string proxy_mode = "auto";
  std::string proxy_host;
  uint16_t proxy_port = 0;
  std::string proxy_user;

  bool operator==(const Network&) const = default;
};

struct LogsCfg {
  bool show_debug = false;
  bool follow_tail = true;

  bool operator==(const LogsCfg&) const = default;
};

struct LauncherSettings {
  uint32_t schema_version = 1;
  General general;
  Game game;
  Updates updates;
  Network network;
  LogsCfg logs;

  // The default record, made afresh (the default language is read from the system each time).
  static LauncherSettings defaults();

  bool operator==(const LauncherSettings&) const = default;
};

// The language code of a system language tag: the part before the first "-", "." or "_",
// ASCII-lowercased; "en" and "es" stay, anything else (the empty tag too) gives "fr".
std::string language_from_tag(std::string_view tag);
// The system's preferred UI language tag (LC_ALL, LC_MESSAGES, LANG, then the first entry of
// LANGUAGE; the first one set and not empty), or the empty text.
std::string system_language_tag();

// The record as JSON, members in declaration order ("installLocation" null when absent).
Json to_json(const LauncherSettings& s);
// The settings file's text: two-space indentation, no final line feed.
std::string to_pretty_text(const LauncherSettings& s);

// Reads a record by the strict rules: every member present (but "installLocation", which may
// be missing or null), exact JSON types, integers only and within range, unknown keys
// ignored; a record or group may also be an array of its members in declaration order.
// The error text is the reader's message ("missing field `launchArgs`", ...).
common::Result<LauncherSettings> from_json(const Json& v);

// Lays `overlay` over `base`: objects merge key by key, recursively; anything else replaces.
void merge_value(Json& base, Json overlay);

// Parses one JSON value from UTF-8 text, refusing a byte-order mark, text after the value and
// nesting deeper than 128 levels. The error text is the parser's message.
common::Result<Json> parse_strict(std::string_view text);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace settings
