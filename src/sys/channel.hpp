// The game release channel, live or beta. A leaf: settings, game and the session may all name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sys {

// Live is the default.
class Channel {
 public:
  enum Value : uint8_t { Live, Beta };

  constexpr Channel() = default;
  constexpr Channel(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // No text gives Live; otherwise the ASCII-lowercased text "beta" gives Beta and anything
  // else Live (nothing is trimmed: " beta" is Live).
  static Channel parse(std::optional<std::string_view> text);
  // "live" or "beta".
  std::string_view label() const { return value_ == Beta ? "beta" : "live"; }

 private:
  Value value_ = Live;
};

}  // namespace sys
