// Text helpers of the logging module: UTF-8 checks, lossy conversion and JSON string escaping.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace logging::text {

// UTF-8 checks and lossy conversion (ill-formed bytes replaced by U+FFFD): the common ones.
inline bool valid_utf8(std::string_view s) { return common::text::is_utf8(s); }
using common::text::append_lossy;
using common::text::lossy;

// Appends `s` as a JSON string literal (with the quotes): '"', '\\' and control characters
// escaped, ill-formed UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends `s` for a terminal: control characters written as escapes ("\n", "\u{1b}"), so a
// value can neither break the line nor send terminal commands. With `quoted`, the text is put
// in double quotes and '"' and '\\' are escaped too.
void append_terminal(std::string& out, std::string_view s, bool quoted);

}  // namespace logging::text
