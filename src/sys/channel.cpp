/*
 * Turns channel text into Live or Beta; unknown text falls back instead of failing.
 */
#include "sys/channel.hpp"

#include "common/text.hpp"

namespace sys {

Channel Channel::parse(std::optional<std::string_view> text) {
  return text && common::text::iequals_ascii(*text, "beta") ? Beta : Live;
}

}  // namespace sys
