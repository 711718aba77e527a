#include "logging/text.hpp"

#include "common/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace logging::text {

namespace {

// Length of the well-formed UTF-8 sequence at p[i], or 0 when it is ill-formed.
size_t sequence_length(const unsigned char* p, size_t n, size_t i) {
  return common::text::utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(p), n), i);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool valid_utf8(std::string_view s) { return common::text::is_utf8(s); }

void append_lossy(std::string& out, std::string_view s) { common::text::append_lossy(out, s); }

void append_json_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Copy runs of bytes that need no escaping in one go.
    size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
      }
      ++i;
      continue;
    }
    size_t len = sequence_length(p, n, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void append_terminal(std::string& out, std::string_view s, bool quoted) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (quoted) out.push_back('"');
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = sequence_length(p, n, i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '"':
        if (quoted) out.append("\\\""); else out.push_back('"');
        break;
      case '\\':
        if (quoted) out.append("\\\\"); else out.push_back('\\');
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  if (quoted) out.push_back('"');
}

}  // namespace logging::text
