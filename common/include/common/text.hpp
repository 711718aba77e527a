// Text helpers: ASCII case, the UTF-8 decoder and its lossy conversions, trimming,
// percent-encoding, hiding secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// ---- ASCII case -------------------------------------------------------------------------------

// 'A'..'Z' become 'a'..'z'; every other byte is left as it is (UTF-8 stays intact).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// True when both texts are equal once ASCII letters are folded to lowercase.
bool iequals_ascii(std::string_view a, std::string_view b);

// ---- UTF-8 ------------------------------------------------------------------------------------

// One step of the decoder at s[i].
struct Decoded {
  uint32_t cp = 0;     // the code point, when `valid`
  size_t length = 0;   // bytes of the sequence; when not valid, of its maximal ill-formed
                       // subpart: the lead byte and the continuation bytes that still fitted (>= 1)
  bool valid = false;  // a well-formed sequence (no overlong form, surrogate or value above U+10FFFF)
};
// The decoder; `i` must be below s.size().
Decoded decode_utf8(std::string_view s, size_t i);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes
// there are ill-formed.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  Decoded d = decode_utf8(s, i);
  return d.valid ? d.length : 0;
}
// True when the whole text is well-formed UTF-8.
bool is_utf8(std::string_view s);

// How ill-formed bytes become U+FFFD. The launcher (logs, pages, JSON it writes) replaces each
// byte that starts no well-formed sequence; the packer (file names, hash-cache keys) replaces
// each maximal ill-formed subpart by one U+FFFD, so an incomplete sequence gives one
// replacement character, not one per byte.
enum class Lossy { EachByte, MaximalSubpart };

// Appends `s` with its ill-formed bytes replaced by U+FFFD as `policy` says.
void append_lossy(std::string& out, std::string_view s, Lossy policy = Lossy::EachByte);
// Appends the well-formed UTF-8 sequence at s[i] (i < s.size()), or U+FFFD for the one byte
// there when it starts none (Lossy::EachByte); answers the bytes consumed.
size_t append_lossy_at(std::string& out, std::string_view s, size_t i);
inline std::string lossy(std::string_view s, Lossy policy = Lossy::EachByte) {
  std::string out;
  out.reserve(s.size());
  append_lossy(out, s, policy);
  return out;
}
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);
// True for the characters with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (uppercase hexadecimal
// digits): the percent-encoding of a URL query value.
std::string percent_encode(std::string_view s);

// `text` with every occurrence of each secret replaced by "***": for texts that may quote what
// a peer echoed of a request. A secret shorter than 4 bytes is left alone: too short to be a
// token, hiding it would only garble the text.
std::string hide_secrets(std::string text, std::initializer_list<std::string_view> secrets);
std::string hide_secrets(std::string text, const std::vector<std::string>& secrets);

// ---- trimming ---------------------------------------------------------------------------------

// Removes ASCII blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view s);
// Removes Unicode white space at both ends; ill-formed bytes count as non-space.
std::string_view trim_unicode(std::string_view s);

}  // namespace common::text
