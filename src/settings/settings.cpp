/*
 * Converts the settings record to and from JSON and works out its default language. One table per
 * group pairs JSON keys with member pointers, and both the reader and the writer walk these tables
 * by recursion, so a key is spelled once for both directions. Text becomes a JSON value in
 * parse_strict, merge_value can lay that over the JSON of a default record, and from_json then
 * gives a typed record or an error text. Nothing is kept between calls; the defaults read the
 * environment anew.
 */
#include "common/text.hpp"
#include "settings/settings.hpp"

#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/fields.hpp"
#include "common/json.hpp"
#include "sys/environment.hpp"

namespace settings {

namespace {

using common::Error;
using common::Result;
using common::Status;

// ---- the groups' fields -------------------------------------------------------------------

// Each group's members, listed once (common/fields.hpp). A member whose field is optional may
// be missing or null; every other one must be given.
using common::fields::Field;

// The primary template has no body, so Group<T>::fields is ill-formed for a type without its own
// table and IsGroup is false for it. A new group needs its specialization here, or read_value and
// write_value treat it as a plain value.
template <class G>
struct Group;

template <class T>
concept IsGroup = requires {
  Group<T>::fields;
};

// The order of the fields counts: it is the order of the written keys and the positions of the
// array form. In General, position 0 is the language and position 6 the vote reminder, so a
// reordering changes what an array means.
template <>
struct Group<General> {
  static constexpr std::string_view name = "General";
  static constexpr std::tuple fields{
      Field{"language", &General::language},
      Field{"theme", &General::theme},
      Field{"startWithSystem", &General::start_with_system},
      Field{"minimizeToTray", &General::minimize_to_tray},
      Field{"minimizeOnGameStart", &General::minimize_on_game_start},
      Field{"hardwareAcceleration", &General::hardware_acceleration},
      Field{"voteReminder", &General::vote_reminder},
  };
};

template <>
struct Group<Game> {
  // Used in error texts only: an array of three gives "invalid length 3, expected struct Game with
  // 4 elements".
  static constexpr std::string_view name = "Game";
  static constexpr std::tuple fields{
      Field{"installLocation", &Game::install_location},
      Field{"launchArgs", &Game::launch_args},
      Field{"multiInstance", &Game::multi_instance},
      Field{"autoConnect", &Game::auto_connect},
  };
};

template <>
struct Group<Updates> {
  static constexpr std::string_view name = "Updates";
  static constexpr std::tuple fields{
      Field{"autoUpdateGame", &Updates::auto_update_game},
      Field{"channel", &Updates::channel},
  };
};

template <>
struct Group<Network> {
  static constexpr std::string_view name = "Network";
  static constexpr std::tuple fields{
      Field{"bandwidthMbps", &Network::bandwidth_mbps}, Field{"proxyMode", &Network::proxy_mode},
      Field{"proxyHost", &Network::proxy_host},         Field{"proxyPort", &Network::proxy_port},
      Field{"proxyUser", &Network::proxy_user},
  };
};

template <>
struct Group<LogsCfg> {
  static constexpr std::string_view name = "LogsCfg";
  static constexpr std::tuple fields{
      Field{"showDebug", &LogsCfg::show_debug},
      Field{"followTail", &LogsCfg::follow_tail},
  };
};

// The members from general to logs are groups themselves, so reading or writing this table
// recurses into theirs.
template <>
struct Group<LauncherSettings> {
  static constexpr std::string_view name = "LauncherSettings";
  static constexpr std::tuple fields{
      Field{"schemaVersion", &LauncherSettings::schema_version},
      Field{"general", &LauncherSettings::general},
      Field{"game", &LauncherSettings::game},
      Field{"updates", &LauncherSettings::updates},
      Field{"network", &LauncherSettings::network},
      Field{"logs", &LauncherSettings::logs},
  };
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- reader -------------------------------------------------------------------------------

template <class G>
Result<G> read_group(const Json& v);

// A member's value: an optional one is null or its value; a group, by its own table.
template <class T>
Result<T> read_value(const Json& v) {
  if constexpr (IsGroup<T>) {
    return read_group<T>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    TRY(auto value, read_value<typename T::value_type>(v));
    return T(std::move(value));
  } else {
    auto r = common::json::read_as<T>(v);
    if (!r) return common::fail(std::move(r.error().text));
    return std::move(*r);
  }
}

template <class G, class F>
Status read_field(G& g, const F& f, const Json* v) {
  using T = typename F::Type;
  // A null pointer means the key is absent, which differs from a JSON null: that one arrives as a
  // value and reaches read_value.
  if (!v) {
    // Only an optional member may be missing: it reads as absent.
    if constexpr (IsOptional<T>::value) {
      g.*f.member = T{};
      return {};
    } else {
      return common::failf("missing field `{}`", f.key);
    }
  }
  TRY(g.*f.member, read_value<T>(*v));
  return {};
}

// A group given as an object (by key) or as an array (by position).
template <class G>
Result<G> read_group(const Json& v) {
  constexpr size_t N = std::tuple_size_v<decltype(Group<G>::fields)>;
  G g;
  if (v.is_object()) {
    TRY_STATUS(common::fields::each(Group<G>::fields, [&](const auto& f) {
      return read_field(g, f, common::json::find_member(v, f.key));
    }));
    return g;
  }
  if (v.is_array()) {
    // Positions carry no keys, so a short or long array is refused whole rather than filled with
    // defaults; the check also keeps v[i++] within bounds.
    if (v.size() != N)
      return common::failf("invalid length {}, expected struct {} with {} elements", v.size(), Group<G>::name, N);
    size_t i = 0;
    TRY_STATUS(common::fields::each(Group<G>::fields, [&](const auto& f) { return read_field(g, f, &v[i++]); }));
    return g;
  }
  return common::fail(common::json::invalid_type(v, fmt::format("struct {}", Group<G>::name)));
}

// ---- writer -------------------------------------------------------------------------------

template <class T>
Json write_value(const T& value) {
  if constexpr (IsGroup<T>) {
    Json j = Json::object();
    (void)common::fields::each(Group<T>::fields, [&](const auto& f) -> Status {
      j[std::string(f.key)] = write_value(value.*f.member);
      return {};
    });
    return j;
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional is still written, as null, so the set of keys is the same for every
    // record.
    return value ? write_value(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

}  // namespace

// find_first_of gives npos for a tag without a separator, and substr then takes it whole.
// "en_US.UTF-8" is cut at 2 and gives "en"; "C.UTF-8" gives "c", which falls to "fr".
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
    // "es:en" gives "es"; without a colon the whole value is taken.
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

Json to_json(const LauncherSettings& s) { return write_value(s); }

std::string to_pretty_text(const LauncherSettings& s) { return common::json::pretty(to_json(s)); }

common::Result<LauncherSettings> from_json(const Json& v) { return read_group<LauncherSettings>(v); }

// With base {"theme":"dark","language":"fr"} and overlay {"theme":"light"}, the theme changes and
// the language stays. A null in the overlay is a value too and replaces what was there.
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
  // The JSON library skips a byte-order mark by itself, so refusing one takes this check.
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
    // The library's texts begin with a bracketed exception id; cutting through "] " leaves the
    // plain message.
    if (!msg.empty() && msg.front() == '[') {
      auto close = msg.find("] ");
      if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return common::fail(std::move(msg));
  }
}

}  // namespace settings
