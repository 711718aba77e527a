// Integer arithmetic that clamps instead of wrapping, and reading a plain decimal number.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace common {

// a + b clamped to T's range.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b clamped to T's range (0 at least for an unsigned T).
template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// The value of `s` when it is one or more ASCII digits and nothing else (no sign, no blank)
// and fits T: an HTTP Content-Length, say. None otherwise.
template <std::unsigned_integral T>
constexpr std::optional<T> parse_digits(std::string_view s) {
  T v{};
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace common
