/*
 * Escapes text for the two log outputs, JSON and terminal.
 */
#include "logging/text.hpp"

#include "common/json_string.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace logging::text {

void append_json_string(std::string& out, std::string_view s) {
  common::json::append_string(out, s, common::json::BadUtf8::replace);
}

void append_terminal(std::string& out, std::string_view s, bool quoted) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (quoted) out.push_back('"');
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // The helper's answer moves i past the bytes it consumed, so it must be at least 1 for the
    // loop to end.
    if (c >= 0x80) {
      i += common::text::append_lossy_at(out, s, i);
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Quotes and backslashes change only in quoted mode; unquoted, a literal backslash followed
      // by "n" looks the same as an escaped newline.
      case '"':
        if (quoted)
          out.append("\\\"");
        else
          out.push_back('"');
        break;
      case '\\':
        if (quoted)
          out.append("\\\\");
        else
          out.push_back('\\');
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
