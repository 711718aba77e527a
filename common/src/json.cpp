/*
 * Finds the first bracket that nests JSON text deeper than a limit, skipping brackets inside
 * strings and leaving other syntax unchecked.
 */
#include "common/json.hpp"

namespace common::json {

std::optional<NestingExcess> find_nesting_beyond(std::string_view text, size_t limit) {
  size_t depth = 0, line = 1, col = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++col;
    if (c == '\n') {
      ++line;
      col = 0;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return NestingExcess{line, col};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace common::json
