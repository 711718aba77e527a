// Text helpers of the logging module: UTF-8 checks, lossy conversion and JSON string escaping.
#pragma once

#include <string>
#include <string_view>

namespace logging::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view s);
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy(out, s);
  return out;
}

// Appends `s` as a JSON string literal (with the quotes): '"', '\\' and control characters
// escaped, ill-formed UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends `s` for a terminal: control characters written as escapes ("\n", "\u{1b}"), so a
// value can neither break the line nor send terminal commands. With `quoted`, the text is put
// in double quotes and '"' and '\\' are escaped too.
void append_terminal(std::string& out, std::string_view s, bool quoted);

}  // namespace logging::text
