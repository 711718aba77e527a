/*
 * Turns the log files back into records for the pages and carries out their other logging
 * requests. The lambdas registered at the end read the arguments a request has, answer an error if
 * they do not fit, and otherwise call the handler that builds the reply. Reading back walks the
 * files from the greatest name down and each file from its last line up, so it can stop early,
 * then reverses what it collected. Reading, opening and wiping take the folder from log_dir() on
 * each call and keep nothing in between.
 */
#include "logging/commands/commands.hpp"

#include "commands/registry.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "sys/app_handle.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "logging/text.hpp"

namespace logging {

using commands::Json;

namespace fs = std::filesystem;

namespace {

constexpr Logger log{"brivane_launcher_lib::commands", "settings"};
constexpr Logger webview_log = log.for_area("webview");
constexpr std::string_view kLogPrefix = "launcher.log";
constexpr std::string_view kLibPrefix = "brivane_launcher_lib";
constexpr uint64_t kDefaultLimit = 2000;
constexpr uint64_t kMaxLimit = 50'000;

// ---- argument readers -------------------------------------------------------------------

using common::json::invalid_type;

common::Result<std::optional<uint64_t>> read_limit(const Json& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  if (v.is_number_unsigned()) return std::optional<uint64_t>(v.get<uint64_t>());
  // is_number_integer() is true for unsigned values too, so the unsigned test has to come first: a
  // number above INT64_MAX read as int64_t would turn negative and be refused. A fraction such as
  // 5.0 passes neither test.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return common::failf("invalid value: integer `{}`, expected an unsigned integer", i);
    return std::optional<uint64_t>(static_cast<uint64_t>(i));
  }
  return common::fail(invalid_type(v, "an unsigned integer"));
}

common::Result<std::optional<std::string>> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return common::fail(invalid_type(v, "a string"));
}

common::Result<std::string> read_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return common::fail(invalid_type(v, "a string"));
}

// ---- reading back -----------------------------------------------------------------------

// Names in `dir` that begin with the log prefix; empty when the folder cannot be listed.
std::vector<std::string> log_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Takes in suffixed names such as "launcher.log.1". The name is copied because the next
    // readdir may overwrite the entry.
    if (name.starts_with(kLogPrefix)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Shortens a target to its first part below the library: "brivane_launcher_lib::commands::x" gives
// "commands", the bare library name gives "launcher", and a foreign target such as "webview" comes
// back whole.
std::string area_of(const std::string& target) {
  if (!std::string_view(target).starts_with(kLibPrefix)) return target;
  std::string_view rest = std::string_view(target).substr(kLibPrefix.size());
  if (!rest.starts_with("::")) return "launcher";
  rest.remove_prefix(2);
  // Without a second "::" find answers npos, and substr then takes all of the rest.
  return std::string(rest.substr(0, rest.find("::")));
}

// The record of one log line, or none when the line is skipped.
std::optional<Json> record_of(std::string_view line) {
  if (line.empty() || !text::valid_utf8(line)) return std::nullopt;
  // The last argument turns exceptions off: a broken line, such as one cut off halfway, parses to
  // a discarded value, which the object test below rejects.
  nlohmann::json obj = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (!obj.is_object()) return std::nullopt;

  std::string t;
  if (auto it = obj.find("timestamp"); it != obj.end() && it->is_string()) t = it->get<std::string>();
  std::string level = "info";
  if (auto it = obj.find("level"); it != obj.end() && it->is_string())
    level = common::text::ascii_lower(it->get<std::string>());
  std::optional<std::string> top_target;
  if (auto it = obj.find("target"); it != obj.end() && it->is_string()) top_target = it->get<std::string>();

  nlohmann::json fields = nlohmann::json::object();
  if (auto it = obj.find("fields"); it != obj.end()) fields = std::move(*it);
  std::string msg;
  std::optional<std::string> field_target;
  // Message and target are lifted out of the fields so that they do not appear twice; one that is
  // not a string is dropped. Fields that are no object pass through unchanged and leave the
  // message empty.
  if (fields.is_object()) {
    if (auto it = fields.find("message"); it != fields.end()) {
      if (it->is_string()) msg = it->get<std::string>();
      fields.erase(it);
    }
    if (auto it = fields.find("target"); it != fields.end()) {
      if (it->is_string()) field_target = it->get<std::string>();
      fields.erase(it);
    }
  }
  // The target among the fields wins over the top-level one: "brivane_launcher_lib::commands" with
  // a field target "webview" gives "webview".
  std::string src = area_of(field_target ? *field_target : top_target ? *top_target : std::string("launcher"));

  Json rec = Json::object();
  rec["t"] = std::move(t);
  rec["level"] = std::move(level);
  rec["src"] = std::move(src);
  rec["msg"] = std::move(msg);
  rec["fields"] = Json(fields);
  return rec;
}

}  // namespace

// Both accepted shapes are reduced to pointers into `value`, so one set of checks serves them; a
// null pointer means absent. [null, "x"] leaves the limit unset and sets `after` to "x".
common::Result<LogRecentArgs> read_log_recent_args(const Json& value) {
  LogRecentArgs args;
  const Json* limit = nullptr;
  const Json* after = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("limit"); it != value.end()) limit = &*it;
    if (auto it = value.find("after"); it != value.end()) after = &*it;
  } else if (value.is_array()) {
    if (value.size() > 2) return common::failf("invalid length {}, expected at most 2 elements", value.size());
    if (value.size() > 0) limit = &value[0];
    if (value.size() > 1) after = &value[1];
  } else {
    return common::fail(invalid_type(value, "struct LogRecentArgs"));
  }
  if (limit) {
    auto l = read_limit(*limit);
    if (!l) return common::fail(common::Error::with_cause_shown("field `limit`", std::move(l.error())));
    args.limit = *l;
  }
  if (after) {
    auto a = read_optional_text(*after);
    if (!a) return common::fail(common::Error::with_cause_shown("field `after`", std::move(a.error())));
    args.after = std::move(*a);
  }
  return args;
}

// Works like read_log_recent_args, but level and message must be present. A null level passes the
// presence test and is then refused by read_text.
common::Result<WebviewLogPayload> read_webview_log_payload(const Json& value) {
  WebviewLogPayload p;
  const Json* level = nullptr;
  const Json* message = nullptr;
  const Json* fields = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("level"); it != value.end()) level = &*it;
    if (auto it = value.find("message"); it != value.end()) message = &*it;
    if (auto it = value.find("fields"); it != value.end()) fields = &*it;
    if (!level) return common::fail("missing field `level`");
    if (!message) return common::fail("missing field `message`");
  } else if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3)
      return common::failf("invalid length {}, expected 2 or 3 elements", value.size());
    level = &value[0];
    message = &value[1];
    if (value.size() > 2) fields = &value[2];
  } else {
    return common::fail(invalid_type(value, "struct WebviewLogPayload"));
  }
  auto l = read_text(*level);
  if (!l) return common::fail(common::Error::with_cause_shown("field `level`", std::move(l.error())));
  auto m = read_text(*message);
  if (!m) return common::fail(common::Error::with_cause_shown("field `message`", std::move(m.error())));
  p.level = std::move(*l);
  p.message = std::move(*m);
  p.fields = fields ? nlohmann::json(*fields) : nlohmann::json(nullptr);
  return p;
}

commands::Reply log_recent(const LogRecentArgs& args) {
  uint64_t limit = args.limit.value_or(kDefaultLimit);
  // Also bounds the reserve below: 0 becomes 1 and 60,000 becomes 50,000.
  limit = std::clamp<uint64_t>(limit, 1, kMaxLimit);

  Json out = Json::array();
  auto& records = out.get_ref<Json::array_t&>();
  records.reserve(static_cast<size_t>(limit));

  fs::path dir = log_dir();
  std::vector<std::string> names = log_file_names(dir);
  // The greatest name in byte order counts as the newest file, so suffixes must sort by age as
  // text: ".10" would sort before ".2".
  std::sort(names.begin(), names.end());
  std::reverse(names.begin(), names.end());

  bool done = false;
  for (const auto& name : names) {
    if (done) break;
    // A file that cannot be read is passed over and the scan goes on with the next one.
    auto content = common::read_regular(dir / name, SIZE_MAX);
    if (!content) continue;
    std::string_view text(*content);
    // Lines from the last to the first; a final line without a line end counts.
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    while (!done) {
      // For "a\nb\n" end starts at 3, the search finds index 1 and the line is "b"; then end is 1,
      // nothing is found and the line is "a". The test for 0 matters when the text begins with a
      // line end: end - 1 would wrap round and the search would start again from the back.
      size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto rec = record_of(line)) {
        // Timestamps are compared as text, which matches time order only while they share one
        // format. The first record not later than `after` ends the whole scan, older files
        // included, because everything further back is taken to be older still.
        if (args.after && (*rec)["t"].get_ref<const std::string&>() <= *args.after) {
          done = true;
          break;
        }
        records.push_back(std::move(*rec));
        // Only accepted records count towards the limit; skipped lines do not.
        if (records.size() >= limit) done = true;
      }
      if (nl == std::string_view::npos) break;
      end = nl;
    }
  }
  // `records` refers into `out`, so the reversal has to happen before `out` is moved away.
  std::reverse(records.begin(), records.end());
  return commands::ok(std::move(out));
}

commands::Reply log_set_level(std::string_view level) {
  auto applied = set_level(level);
  if (!applied) return commands::err(applied.error());
  log.info("log level updated", {{"new_filter", *applied}});
  // Answers the text that set_level returned, not the argument.
  return commands::ok(*applied);
}

commands::Reply log_open_folder(sys::AppHandle& app) {
  fs::path dir = log_dir();
  std::error_code ec;
  // With the error_code overload a failed creation does not throw; the reply depends on open_url
  // alone.
  fs::create_directories(dir, ec);
  auto opened = app.open_url(text::lossy(dir.native()));
  if (!opened) return commands::err(opened.error().message());
  return commands::ok();
}

commands::Reply log_from_webview(const WebviewLogPayload& payload) {
  // Redaction works on the JSON value, so it comes before the dump to text.
  nlohmann::json redacted = redact_value(payload.fields);
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string fields = redacted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Matching is exact, so "WARN" or "trace" stays at Info.
  Level level = Level::Info;
  if (payload.level == "warn")
    level = Level::Warn;
  else if (payload.level == "error")
    level = Level::Error;
  else if (payload.level == "debug")
    level = Level::Debug;
  webview_log.event(level, payload.message, {{"fields", fields}});
  return commands::ok();
}

commands::Reply log_wipe() {
  fs::path dir = log_dir();
  uint32_t deleted = 0;
  // The names are gathered in full before the first deletion, so the folder does not change while
  // it is being listed.
  for (const auto& name : log_file_names(dir)) {
    fs::path path = dir / name;
    // unlink removes a symbolic link itself, not the file it points to. With three files of which
    // one cannot be deleted, the answer is 2.
    if (::unlink(path.c_str()) == 0) {
      ++deleted;
      continue;
    }
    // Not deletable: empty it instead (never through a symbolic link).
    (void)common::Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  }
  return commands::ok(deleted);
}

void register_commands(commands::Registry& registry) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  registry.add("log_recent", Kind::AtOnce, [](const Context&, const Args& a) -> commands::Reply {
    // The reader runs before the handler, so bad arguments answer an error and no log file is
    // touched.
    auto args = a.record<LogRecentArgs>("args", [](const Json& v) { return read_log_recent_args(v); });
    if (!args) return commands::err(args.error());
    return log_recent(*args);
  });
  registry.add("log_set_level", Kind::AtOnce, [](const Context&, const Args& a) -> commands::Reply {
    auto level = a.required_text("level");
    if (!level) return commands::err(level.error());
    return log_set_level(*level);
  });
  // Dereferences c.app, so the context must carry an application.
  registry.add("log_open_folder", Kind::AtOnce, [](const Context& c, const Args&) { return log_open_folder(*c.app); });
  registry.add("log_from_webview", Kind::AtOnce, [](const Context&, const Args& a) -> commands::Reply {
    auto payload = a.record<WebviewLogPayload>("payload", [](const Json& v) { return read_webview_log_payload(v); });
    if (!payload) return commands::err(payload.error());
    return log_from_webview(*payload);
  });
  registry.add("log_wipe", Kind::AtOnce, [](const Context&, const Args&) { return log_wipe(); });
}

}  // namespace logging
