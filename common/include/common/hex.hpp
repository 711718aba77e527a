// Hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common::hex {

// The value of one hexadecimal digit (upper- or lowercase), or -1 for any other character.
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase digits, two per byte.
std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Why a text is not hexadecimal: an odd number of characters (looked at first), or the first
// character that is not a digit.
//
// Laid out with no padding at all: libc++ keeps the flag of a std::expected<void, E> in E's tail
// padding, where a trivial copy of E would overwrite it and turn an error into a success.
struct DecodeError {
  enum class Kind : uint32_t { OddLength, InvalidCharacter } kind = Kind::OddLength;
  char character = 0;  // InvalidCharacter
  char unused_[3] = {};
  size_t position = 0;  // InvalidCharacter: counted from 0

  // "Odd number of digits", or "Invalid character 'z' at position 3" (the character quoted,
  // control characters and quotes escaped, a byte above 0x7F shown as the code point of its
  // value).
  std::string describe() const;
};

static_assert(std::has_unique_object_representations_v<DecodeError>, "DecodeError must have no padding");

// What is wrong with the text as hexadecimal (either case), or none when it decodes.
std::optional<DecodeError> problem(std::string_view text);
// The bytes of an even number of digits (either case).
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);
// Decodes into `out`, whose size must be half the text's; for secrets, which must not be
// copied into memory that is not wiped.
std::expected<void, DecodeError> decode_into(std::string_view text, std::span<uint8_t> out);
// True when the text is exactly `digits` lowercase hexadecimal digits.
bool is_lower_hex(std::string_view text, size_t digits);
// Checks and decodes in one pass a text that must be exactly `2 * out.size()` lowercase digits
// (the one spelling of a fixed-size value such as a digest); false for any other text, with
// `out` then left unspecified.
bool decode_lower_into(std::string_view text, std::span<uint8_t> out);

}  // namespace common::hex
