// Structured logging: events with a level, a message and named fields, written as JSON lines
// to a daily file by one background thread and in a compact form to standard error.
//
//   logging::info(kTarget, "settings saved", {{"target", "settings"}, {"path", p.string()}});
//
// The first argument is the emitting module's path ("brivane_launcher_lib::settings"). Field
// values are borrowed for the call only; nothing is built when the filter drops the event.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace logging {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A borrowed field value: text, integer, fraction, boolean or a JSON value.
struct Value {
  enum class Kind : uint8_t { Str, I64, U64, F64, Bool, Json };
  Kind kind;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const nlohmann::json* j;
  };
  std::string_view s;

  Value(std::string_view v) : kind(Kind::Str), i(0), s(v) {}
  Value(const char* v) : kind(Kind::Str), i(0), s(v) {}
  Value(const std::string& v) : kind(Kind::Str), i(0), s(v) {}
  Value(bool v) : kind(Kind::Bool), b(v) {}
  Value(double v) : kind(Kind::F64), f(v) {}
  Value(float v) : kind(Kind::F64), f(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind(Kind::I64), i(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Value(T v) : kind(Kind::U64), u(static_cast<uint64_t>(v)) {}
  Value(const nlohmann::json& v) : kind(Kind::Json), j(&v) {}
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

// Cheap pre-check: true when an event of `level` from `target` passes the running filter.
bool enabled(Level level, std::string_view target);

// Records one event (when the filter lets it through).
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace logging
