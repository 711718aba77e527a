#include "common/hex.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::hex {

namespace {

// A character in single quotes, escaped the way a debugging display shows it.
std::string quoted_char(unsigned char byte) {
  switch (byte) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) return fmt::format("'\\u{{{:x}}}'", byte);
  // A byte above 0x7F stands for the code point of the same value.
  std::string s = "'";
  common::text::append_utf8(s, byte);
  return s + "'";
}

// The value of each byte as a lowercase digit, or kNotLower. Every value ORed together keeps
// the kNotLower bit when any byte was no lowercase digit, so a whole text is checked with one
// test at its end.
constexpr uint8_t kNotLower = 0x10;
constexpr std::array<uint8_t, 256> kLowerDigits = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotLower);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

uint8_t lower_digit(char c) { return kLowerDigits[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string DecodeError::describe() const {
  if (kind == Kind::OddLength) return "Odd number of digits";
  return fmt::format("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(character)),
                     position);
}

std::optional<DecodeError> problem(std::string_view text) {
  if (text.size() % 2 != 0) return DecodeError{DecodeError::Kind::OddLength};
  for (size_t i = 0; i < text.size(); ++i)
    if (digit_value(text[i]) < 0)
      return DecodeError{.kind = DecodeError::Kind::InvalidCharacter, .character = text[i], .position = i};
  return std::nullopt;
}

std::expected<void, DecodeError> decode_into(std::string_view text, std::span<uint8_t> out) {
  if (auto why = problem(text)) return std::unexpected(*why);
  for (size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i)
    out[i] = static_cast<uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  return {};
}

std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  if (auto r = decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

bool is_lower_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  uint8_t seen = 0;
  for (char c : text) seen |= lower_digit(c);
  return (seen & kNotLower) == 0;
}

bool decode_lower_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  uint8_t seen = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t high = lower_digit(text[2 * i]);
    const uint8_t low = lower_digit(text[2 * i + 1]);
    seen |= high | low;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return (seen & kNotLower) == 0;
}

}  // namespace common::hex
