#include "common/json_string.hpp"

#include "common/text.hpp"

namespace common::json {

namespace {

// True for the bytes written as they are; with `ascii_only`, bytes from 0x80 up are not.
template <bool ascii_only>
bool plain(unsigned char c) {
  if (ascii_only && c >= 0x80) return false;
  return c >= 0x20 && c != '"' && c != '\\';
}

template <bool replace>
void append(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t i = 0;
  while (i < n) {
    // Copy a run of bytes that need no escaping at once.
    size_t j = i;
    while (j < n && plain<replace>(p[j])) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (replace && c >= 0x80) {
      i += text::append_lossy_at(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
    ++i;
  }
  out += '"';
}

}  // namespace

void append_string(std::string& out, std::string_view s, BadUtf8 bad) {
  if (bad == BadUtf8::replace)
    append<true>(out, s);
  else
    append<false>(out, s);
}

}  // namespace common::json
