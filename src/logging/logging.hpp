// Structured logging: events with a level, a message and named fields, written as JSON lines
// to a daily file by one background thread and in a compact form to standard error.
//
//   constexpr logging::Logger log{"brivane_launcher_lib::settings", "settings"};
//   log.info("settings saved", {{"path", p.string()}});
//
// A module logs through its Logger, which carries the module's path (the record's target) and,
// for most modules, the area its records are about, written as the first field "target" (the
// log reader shows it as the record's source). Field values are borrowed for the call only;
// nothing is built when the filter drops the event.
//
// Start-up calls `logging::init()` once and keeps the guard it answers for the life of the
// process. Before that, every event is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace logging {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A borrowed field value: text, integer, fraction, boolean or a JSON value.
struct Value {
  enum class Kind : uint8_t { Str, I64, U64, F64, Bool, Json, OrderedJson };
  Kind kind;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const nlohmann::json* j;
    const nlohmann::ordered_json* oj;
  };
  std::string_view s;

  Value(std::string_view v) : kind(Kind::Str), i(0), s(v) {}
  Value(const char* v) : kind(Kind::Str), i(0), s(v) {}
  Value(const std::string& v) : kind(Kind::Str), i(0), s(v) {}
  Value(bool v) : kind(Kind::Bool), b(v) {}
  Value(double v) : kind(Kind::F64), f(v) {}
  Value(float v) : kind(Kind::F64), f(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind(Kind::I64), i(static_cast<int64_t>(v)) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Value(T v) : kind(Kind::U64), u(static_cast<uint64_t>(v)) {}
  Value(const nlohmann::json& v) : kind(Kind::Json), j(&v) {}
  Value(const nlohmann::ordered_json& v) : kind(Kind::OrderedJson), oj(&v) {}
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

namespace detail {
// The most verbose level any directive of the running filter lets through (0 = nothing).
extern std::atomic<uint8_t> g_max_level;
inline bool may_pass(Level level) { return static_cast<uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed); }
}  // namespace detail

// Cheap pre-check: true when an event of `level` from `target` passes the running filter.
bool enabled(Level level, std::string_view target);

// A module's logger. `area`, when not empty, is written as the field "target" in front of
// the call's fields. A record (when the filter lets it through) is formatted on the calling
// thread, written to standard error at once and queued for the file writer; it never waits
// for the disk, and when the writer's queue is full the file line is dropped.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target, std::string_view area = {}) : target_(target), area_(area) {}

  std::string_view target() const { return target_; }
  // This module's logger for records about another area (a game module's "settings" record).
  constexpr Logger for_area(std::string_view area) const { return Logger(target_, area); }
  // True when a record of `level` from this module passes the running filter.
  bool enabled(Level level) const { return logging::enabled(level, target_); }

  void event(Level level, std::string_view message, Fields fields = {}) const {
    if (detail::may_pass(level)) write(level, message, fields);
  }
  void error(std::string_view message, Fields fields = {}) const { event(Level::Error, message, fields); }
  void warn(std::string_view message, Fields fields = {}) const { event(Level::Warn, message, fields); }
  void info(std::string_view message, Fields fields = {}) const { event(Level::Info, message, fields); }
  void debug(std::string_view message, Fields fields = {}) const { event(Level::Debug, message, fields); }
  void trace(std::string_view message, Fields fields = {}) const { event(Level::Trace, message, fields); }

 private:
  void write(Level level, std::string_view message, Fields fields) const;

  std::string_view target_;
  std::string_view area_;
};

// ---- set-up -------------------------------------------------------------------------------

// Keeps the background file writer alive. Dropping it flushes what is queued (waiting up to a
// second); the writer thread itself lives until the process ends.
class WriterGuard {
 public:
  WriterGuard() = default;
  WriterGuard(WriterGuard&& o) noexcept : active_(o.active_) { o.active_ = false; }
  WriterGuard& operator=(WriterGuard&& o) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

 private:
  friend common::Result<WriterGuard> try_init();
  explicit WriterGuard(bool active) : active_(active) {}
  bool active_ = false;
};

// The log folder: sys::folders::home(), then Library/Logs/Brivane. Read at
// each call; not created.
std::filesystem::path log_dir();

// Starts logging: creates the log folder, opens today's file "launcher.log.YYYY-MM-DD" (UTC),
// starts the writer thread and installs the filter from BRIVANE_LAUNCHER_LOG ("info" when it
// is absent or does not parse). NO_COLOR (non-empty) turns colours off on standard error.
// A second call keeps the logging already installed and answers a guard for it.
common::Result<WriterGuard> try_init();
// try_init for start-up: when the day's file cannot be opened, writes
// "initializing rolling file appender failed: ..." to standard error and ends the process
// with status 101.
WriterGuard init();

// Replaces the running filter. Answers the applied (trimmed) text, or the error text:
// "empty level", "invalid filter `{}`: {}", "logging is not initialised".
common::Result<std::string> set_level(std::string_view filter);

// Waits until every line queued before this call has been written (or `timeout` passed).
// Answers false on time-out or when logging is not initialised.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Number of file lines dropped because the writer's queue was full.
uint64_t dropped_lines();

// ---- redaction ----------------------------------------------------------------------------

inline constexpr std::string_view kRedacted = "***redacted***";
// What stands for a container nested kMaxRedactDepth levels deep or deeper: logs never carry
// (nor recurse through) arbitrarily deep values.
inline constexpr std::string_view kTooDeep = "***nested too deep***";
inline constexpr size_t kMaxRedactDepth = 64;

// True for keys whose values are never logged: the ASCII-lower-cased key contains "token",
// "password", "secret" or "authorization", or equals "email", "set-cookie" or "cookie".
bool is_sensitive_key(std::string_view key);

// Hides secret-looking values: the values of sensitive keys (whatever their kind) and texts
// shaped like an e-mail address become "***redacted***", recursively through arrays and
// objects; containers kMaxRedactDepth levels down become kTooDeep. Keys stay; the answer's
// objects hold their keys sorted.
nlohmann::json redact_value(nlohmann::json value);

}  // namespace logging
