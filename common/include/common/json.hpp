// JSON helpers shared by the modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace common::json {

using nlohmann::json;
using nlohmann::ordered_json;

// Where a JSON text first nests arrays and objects deeper than `limit` (1-based line and
// column of the bracket), found lexically with strings skipped; none when it never does.
// Check before parsing text from outside: building and copying an ordered_json recurse once
// per level, so arbitrarily deep input would overflow the stack.
struct NestingExcess {
  size_t line;
  size_t column;
};
std::optional<NestingExcess> find_nesting_beyond(std::string_view text, size_t limit);

// Compact text as the pages and log lines receive it.
inline std::string compact(const ordered_json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
// Two-space pretty text without a final line feed.
inline std::string pretty(const ordered_json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

// How an unexpected value is named in a reader's message: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", v.template get<bool>());
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: {
      const char* kind = v.is_number_float() ? "floating point" : "integer";
      return fmt::format("{} `{}`", kind, v.dump());
    }
    case J::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, J::error_handler_t::replace));
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "value";
  }
}

// "invalid type: {describe(v)}, expected {expected}".
template <class J>
std::string invalid_type(const J& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace common::json
