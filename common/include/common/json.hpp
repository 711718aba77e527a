// JSON helpers shared by the modules.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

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

// ---- typed values and members ---------------------------------------------------------------

// A value that is not what a reader asked for, with `text` in the readers' words: "invalid
// type: integer `5`, expected a string", or for an integer outside the range of the type asked
// for, "invalid value: integer `-1`, expected u32".
struct Mismatch {
  enum class Kind { Type, Range };
  Kind kind;
  std::string text;
};

// The name a mismatch gives the type asked for.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::same_as<T, std::string>)
    return "a string";
  else if constexpr (std::same_as<T, bool>)
    return "a boolean";
  else if constexpr (std::same_as<T, uint16_t>)
    return "u16";
  else if constexpr (std::same_as<T, uint32_t>)
    return "u32";
  else if constexpr (std::same_as<T, uint64_t>)
    return "u64";
  else if constexpr (std::same_as<T, int32_t>)
    return "i32";
  else if constexpr (std::same_as<T, int64_t>)
    return "i64";
  else
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
}

// `v` as a T: a std::string, a bool, or an integer within T's range (a floating point number
// is no integer, even when whole).
template <class T, class J>
std::expected<T, Mismatch> read_as(const J& v) {
  constexpr std::string_view expected = type_name<T>();
  auto type_mismatch = [&] { return std::unexpected(Mismatch{Mismatch::Kind::Type, invalid_type(v, expected)}); };
  if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return type_mismatch();
    return v.template get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) return type_mismatch();
    return v.template get<bool>();
  } else {
    auto within = [&](auto n) -> std::expected<T, Mismatch> {
      if (std::in_range<T>(n)) return static_cast<T>(n);
      return std::unexpected(
          Mismatch{Mismatch::Kind::Range, fmt::format("invalid value: {}, expected {}", describe(v), expected)});
    };
    if (v.is_number_unsigned()) return within(v.template get<uint64_t>());
    if (v.is_number_integer()) return within(v.template get<int64_t>());
    return type_mismatch();
  }
}

// Why a member of an object could not be read: it is missing (no mismatch), or its value is
// not what the reader asked for.
struct MemberError {
  std::string key;
  std::optional<Mismatch> mismatch;
  bool missing() const { return !mismatch; }
};

// The member `key` of `obj`, or null when it has none (a value that is no object has none).
template <class J>
const J* find_member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

namespace detail {
template <class T, class J>
std::expected<T, MemberError> read_member(const J& v, std::string_view key) {
  auto r = read_as<T>(v);
  if (!r) return std::unexpected(MemberError{std::string(key), std::move(r.error())});
  return std::move(*r);
}
}  // namespace detail

// The member `key` of `obj` as a T (see read_as); a missing member is an error.
template <class T, class J>
std::expected<T, MemberError> member(const J& obj, std::string_view key) {
  const J* v = find_member(obj, key);
  if (!v) return std::unexpected(MemberError{std::string(key), std::nullopt});
  return detail::read_member<T>(*v, key);
}

// The member `key` of `obj` as a T; a missing member and null read as none.
template <class T, class J>
std::expected<std::optional<T>, MemberError> optional_member(const J& obj, std::string_view key) {
  const J* v = find_member(obj, key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = detail::read_member<T>(*v, key);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A member's value, or its error in the caller's own words: `word(const MemberError&)` gives
// the Error or its text.
template <class T, class Word>
Result<T> worded(std::expected<T, MemberError> r, Word&& word) {
  if (!r) return fail(word(r.error()));
  return std::move(*r);
}

}  // namespace common::json
