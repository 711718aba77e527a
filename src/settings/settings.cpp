#include "common/text.hpp"
#include "settings/settings.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "common/json.hpp"

namespace settings {

namespace {

using common::Error;
using common::Result;
using common::Status;

Error invalid_type(const Json& v, std::string_view expected) { return Error(common::json::invalid_type(v, expected)); }

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return common::fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return common::fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <class T>
Result<T> read_uint(const Json& v, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return common::failf("invalid value: integer `{}`, expected {}", n, type_name);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return common::failf("invalid value: integer `{}`, expected {}", n, type_name);
    if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
      return common::failf("invalid value: integer `{}`, expected {}", n, type_name);
    return static_cast<T>(n);
  }
  return common::fail(invalid_type(v, type_name));
}

Result<std::optional<std::string>> read_optional_string(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  TRY(std::string s, read_string(*v));
  return std::optional<std::string>(std::move(s));
}

struct Member {
  std::string_view key;
  bool optional;  // may be missing (reads as absent)
  std::function<Status(const Json*)> read;
};

// Reads a group given as an object (by key) or as an array (by position).
template <size_t N>
Status read_group(const Json& v, std::string_view name, const std::array<Member, N>& members) {
  if (v.is_object()) {
    for (const auto& m : members) {
      auto it = v.find(std::string(m.key));
      if (it == v.end()) {
        if (!m.optional) return common::failf("missing field `{}`", m.key);
        TRY_STATUS(m.read(nullptr));
        continue;
      }
      TRY_STATUS(m.read(&*it));
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() != N)
      return common::failf("invalid length {}, expected struct {} with {} elements", v.size(), name, N);
    for (size_t i = 0; i < N; ++i) TRY_STATUS(members[i].read(&v[i]));
    return {};
  }
  return common::fail(invalid_type(v, fmt::format("struct {}", name)));
}

template <class T, class F>
std::function<Status(const Json*)> into(T& out, F reader) {
  return [&out, reader](const Json* v) -> Status {
    auto r = reader(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

Result<General> read_general(const Json& v) {
  General g;
  std::array<Member, 7> m{{
      {"language", false, into(g.language, read_string)},
      {"theme", false, into(g.theme, read_string)},
      {"startWithSystem", false, into(g.start_with_system, read_bool)},
      {"minimizeToTray", false, into(g.minimize_to_tray, read_bool)},
      {"minimizeOnGameStart", false, into(g.minimize_on_game_start, read_bool)},
      {"hardwareAcceleration", false, into(g.hardware_acceleration, read_bool)},
      {"voteReminder", false, into(g.vote_reminder, read_bool)},
  }};
  TRY_STATUS(read_group(v, "General", m));
  return g;
}

Result<Game> read_game(const Json& v) {
  Game g;
  std::array<Member, 4> m{{
      {"installLocation", true,
       [&g](const Json* j) -> Status {
         TRY(g.install_location, read_optional_string(j));
         return {};
       }},
      {"launchArgs", false, into(g.launch_args, read_string)},
      {"multiInstance", false, into(g.multi_instance, read_bool)},
      {"autoConnect", false, into(g.auto_connect, read_string)},
  }};
  TRY_STATUS(read_group(v, "Game", m));
  return g;
}

Result<Updates> read_updates(const Json& v) {
  Updates u;
  std::array<Member, 2> m{{
      {"autoUpdateGame", false, into(u.auto_update_game, read_bool)},
      {"channel", false, into(u.channel, read_string)},
  }};
  TRY_STATUS(read_group(v, "Updates", m));
  return u;
}

Result<Network> read_network(const Json& v) {
  Network n;
  std::array<Member, 5> m{{
      {"bandwidthMbps", false, into(n.bandwidth_mbps, [](const Json& j) { return read_uint<uint32_t>(j, "u32"); })},
      {"proxyMode", false, into(n.proxy_mode, read_string)},
      {"proxyHost", false, into(n.proxy_host, read_string)},
      {"proxyPort", false, into(n.proxy_port, [](const Json& j) { return read_uint<uint16_t>(j, "u16"); })},
      {"proxyUser", false, into(n.proxy_user, read_string)},
  }};
  TRY_STATUS(read_group(v, "Network", m));
  return n;
}

Result<LogsCfg> read_logs(const Json& v) {
  LogsCfg l;
  std::array<Member, 2> m{{
      {"showDebug", false, into(l.show_debug, read_bool)},
      {"followTail", false, into(l.follow_tail, read_bool)},
  }};
  TRY_STATUS(read_group(v, "LogsCfg", m));
  return l;
}

}  // namespace

std::string language_from_tag(std::string_view tag) {
  size_t cut = tag.find_first_of("-._");
  std::string lang = common::text::ascii_lower(tag.substr(0, cut));
  if (lang == "en" || lang == "es") return lang;
  return "fr";
}

std::string system_language_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = sys::environment::get_unicode(name);
    if (v && !v->empty()) return *v;
  }
  if (auto v = sys::environment::get_unicode("LANGUAGE"); v && !v->empty()) {
    return v->substr(0, v->find(':'));
  }
  return {};
}

General General::defaults() {
  General g;
  g.language = language_from_tag(system_language_tag());
  return g;
}

LauncherSettings LauncherSettings::defaults() {
  LauncherSettings s;
  s.general = General::defaults();
  return s;
}

Json to_json(const LauncherSettings& s) {
  Json j = Json::object();
  j["schemaVersion"] = s.schema_version;
  Json& g = j["general"] = Json::object();
  g["language"] = s.general.language;
  g["theme"] = s.general.theme;
  g["startWithSystem"] = s.general.start_with_system;
  g["minimizeToTray"] = s.general.minimize_to_tray;
  g["minimizeOnGameStart"] = s.general.minimize_on_game_start;
  g["hardwareAcceleration"] = s.general.hardware_acceleration;
  g["voteReminder"] = s.general.vote_reminder;
  Json& gm = j["game"] = Json::object();
  gm["installLocation"] = s.game.install_location ? Json(*s.game.install_location) : Json(nullptr);
  gm["launchArgs"] = s.game.launch_args;
  gm["multiInstance"] = s.game.multi_instance;
  gm["autoConnect"] = s.game.auto_connect;
  Json& u = j["updates"] = Json::object();
  u["autoUpdateGame"] = s.updates.auto_update_game;
  u["channel"] = s.updates.channel;
  Json& n = j["network"] = Json::object();
  n["bandwidthMbps"] = s.network.bandwidth_mbps;
  n["proxyMode"] = s.network.proxy_mode;
  n["proxyHost"] = s.network.proxy_host;
  n["proxyPort"] = s.network.proxy_port;
  n["proxyUser"] = s.network.proxy_user;
  Json& l = j["logs"] = Json::object();
  l["showDebug"] = s.logs.show_debug;
  l["followTail"] = s.logs.follow_tail;
  return j;
}

std::string to_pretty_text(const LauncherSettings& s) { return common::json::pretty(to_json(s)); }

common::Result<LauncherSettings> from_json(const Json& v) {
  LauncherSettings s;
  std::array<Member, 6> m{{
      {"schemaVersion", false, into(s.schema_version, [](const Json& j) { return read_uint<uint32_t>(j, "u32"); })},
      {"general", false, into(s.general, read_general)},
      {"game", false, into(s.game, read_game)},
      {"updates", false, into(s.updates, read_updates)},
      {"network", false, into(s.network, read_network)},
      {"logs", false, into(s.logs, read_logs)},
  }};
  TRY_STATUS(read_group(v, "LauncherSettings", m));
  return s;
}

void merge_value(Json& base, Json overlay) {
  if (base.is_object() && overlay.is_object()) {
    for (auto& [key, value] : overlay.items()) {
      auto it = base.find(key);
      if (it != base.end())
        merge_value(*it, std::move(value));
      else
        base[key] = std::move(value);
    }
    return;
  }
  base = std::move(overlay);
}

bool is_valid_utf8(std::string_view s) { return common::text::is_utf8(s); }

common::Result<Json> parse_strict(std::string_view text) {
  constexpr size_t kMaxDepth = 128;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return common::fail("expected value at line 1 column 1 (byte-order mark)");
  // Depth check before the parser builds anything.
  if (auto deep = common::json::find_nesting_beyond(text, kMaxDepth))
    return common::failf("recursion limit exceeded at line {} column {}", deep->line, deep->column);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (!msg.empty() && msg.front() == '[') {
      auto close = msg.find("] ");
      if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return common::fail(std::move(msg));
  }
}

}  // namespace settings
