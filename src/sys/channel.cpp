#include "sys/channel.hpp"

#include <string>

namespace sys {

Channel Channel::parse(std::optional<std::string_view> text) {
  if (!text) return Live;
  if (text->size() != 4) return Live;
  std::string lower(*text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "beta" ? Beta : Live;
}

}  // namespace sys
