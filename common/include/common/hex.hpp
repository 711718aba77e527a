// Hexadecimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// Accepts upper- and lowercase digits; nullopt for an odd length or a non-digit.
std::optional<std::vector<uint8_t>> decode(std::string_view text);
// True when the text is exactly `digits` lowercase hexadecimal digits.
bool is_lower_hex(std::string_view text, size_t digits);

}  // namespace common::hex
