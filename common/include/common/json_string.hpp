// Writing JSON string literals.
#pragma once

#include <string>
#include <string_view>

namespace common::json {

// What becomes of bytes that are not well-formed UTF-8.
enum class BadUtf8 {
  keep,     // written as they are
  replace,  // each ill-formed byte written as U+FFFD
};

// Appends `s` as a JSON string literal, quotes included: '"' and '\\' escaped, the control
// characters U+0000-U+001F as \b \t \n \f \r or \u00xx (lowercase hex), every other byte as it is.
void append_string(std::string& out, std::string_view s, BadUtf8 bad = BadUtf8::keep);

}  // namespace common::json
