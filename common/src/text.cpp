/*
 * Checks, repairs, trims, splits and encodes text, and masks secrets in it. Validation, lossy
 * copying and Unicode trimming all walk a text through decode_utf8, which needs an index inside
 * the text. Trimming and splitting give views into the caller's bytes, so those must outlive the
 * result. Parts::iterator keeps its place between calls in next_ and done_.
 */
#include "common/text.hpp"

#include <cstring>

namespace common::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A bad sequence reports how many of its bytes were still plausible, at least 1, so a caller
// stepping by length moves on. For E2 82 AC the value grows from 2 to 0x82 to 0x20AC; E2 82 41 is
// invalid with length 2, which leaves 41 to be decoded afresh.
Decoded decode_utf8(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  // The length a lead byte announces and the range its second byte must lie in (the table of
  // well-formed byte sequences in the Unicode standard, chapter 3).
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t cp = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < len) return {0, k, false};
  return {cp, len, true};
}

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= n) {
      // Copying avoids an unaligned read through a cast pointer. The mask finds a set top bit in
      // the eight bytes, whatever the byte order.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) return true;
    Decoded d = decode_utf8(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void append_lossy(std::string& out, std::string_view s, Lossy policy) {
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_utf8(s, i);
    if (d.valid) {
      out.append(s.data() + i, d.length);
      i += d.length;
      continue;
    }
    out.append(kReplacement);
    // For E2 82 41, MaximalSubpart writes one replacement and goes on at 41; otherwise E2 and 82
    // get one replacement each.
    i += policy == Lossy::MaximalSubpart ? d.length : 1;
  }
}

// Copies one character and returns the bytes used up. A bad sequence uses 1 byte, so the bytes
// after it are judged again on the next call.
size_t append_lossy_at(std::string& out, std::string_view s, size_t i) {
  Decoded d = decode_utf8(s, i);
  if (!d.valid) {
    out.append(kReplacement);
    return 1;
  }
  out.append(s.data() + i, d.length);
  return d.length;
}

// The caller must pass a real code point, as surrogates and values above 0x10FFFF are not refused
// here. 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Decoded d = decode_utf8(s, start);
    if (!d.valid || !is_unicode_space(d.cp)) break;
    start += d.length;
  }
  // Scans forward, since characters vary in length; keep is the end of the last one that is no
  // space. An undecodable byte counts as text. A text of spaces alone leaves keep at start, which
  // gives an empty view.
  size_t keep = start;
  size_t i = start;
  while (i < s.size()) {
    Decoded d = decode_utf8(s, i);
    if (!d.valid) {
      ++i;
      keep = i;
      continue;
    }
    i += d.length;
    if (!is_unicode_space(d.cp)) keep = i;
  }
  return s.substr(start, keep - start);
}

// Works byte by byte, so C3 A9 becomes %C3%A9. The percent sign is encoded too, so a second pass
// changes the text again.
std::string percent_encode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

namespace {

void hide_one(std::string& text, std::string_view secret) {
  // This also stops an empty secret, which find would match at each position, so that the loop
  // would never end.
  if (secret.size() < 4) return;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
}

}  // namespace

std::string hide_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) hide_one(text, secret);
  return text;
}

std::string hide_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) hide_one(text, secret);
  return text;
}

void Parts::iterator::advance() {
  constexpr size_t npos = std::string_view::npos;
  for (;;) {
    // With final_ends, a closing separator starts no further part: "a,b," split at commas gives a
    // and b, where otherwise an empty third part would follow unless skip_empty drops it.
    if (next_ == npos || (rules_.final_ends && next_ == text_.size())) {
      next_ = npos;
      part_ = {};
      done_ = true;
      return;
    }
    const size_t cut = text_.find(rules_.separator, next_);
    // In this mode a part runs from the start of the text to a separator: a/b/c split at slashes
    // gives a and a/b, but not the whole text.
    if (rules_.prefixes) {
      if (cut == npos) {
        next_ = npos;
        continue;
      }
      part_ = text_.substr(0, cut);
    } else {
      part_ = text_.substr(next_, cut == npos ? npos : cut - next_);
      if (rules_.drop_cr && part_.ends_with('\r')) part_.remove_suffix(1);
    }
    next_ = cut == npos ? npos : cut + 1;
    if (rules_.skip_empty && part_.empty()) continue;
    done_ = false;
    return;
  }
}

}  // namespace common::text
