// Text helpers: UTF-8 checks and encoding, trimming, percent-encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes
// there are ill-formed (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i);
// True when the whole text is well-formed UTF-8.
bool is_utf8(std::string_view s);
// Appends `s` with every ill-formed byte replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view s);
// Appends the well-formed UTF-8 sequence at s[i] (i < s.size()), or U+FFFD for the one byte
// there when it starts none; answers the bytes consumed.
size_t append_lossy_at(std::string& out, std::string_view s, size_t i);
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy(out, s);
  return out;
}
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);
// True for the characters with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (uppercase hexadecimal
// digits): the percent-encoding of a URL query value.
std::string percent_encode(std::string_view s);

// Removes ASCII blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view s);
// Removes Unicode white space at both ends; ill-formed bytes count as non-space.
std::string_view trim_unicode(std::string_view s);

}  // namespace common::text
