// Version texts of the launcher: the lenient comparison of the minimum-version gate, and the
// semantic versions of the update feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace updater {

// True when `a` is lower than `b`. Only the part before the first "-" counts; it is split at
// every "." and each piece read as an unsigned decimal (an optional "+", then digits); a piece
// that does not read, or overflows 64 bits, counts as 0, and a missing piece as 0.
// 1.9.0 < 1.10.0, 1.2 < 1.2.1, 1.2.0 == 1.2, 1.2.0-beta == 1.2.0.
bool version_lt(std::string_view a, std::string_view b);

// A semantic version (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) as the feed states it.
struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by the order

  // Strict: three numbers without leading zeros; identifiers of [0-9A-Za-z-]. A leading "v"
  // is not accepted.
  static common::Result<Semver> parse(std::string_view text);
  std::string to_string() const;
};

// The precedence order: numbers first, then a version with a pre-release is lower than the
// same one without; pre-release identifiers compare numerically or as ASCII text, numeric
// ones lower; build metadata does not count. Answers <0, 0 or >0.
int compare(const Semver& a, const Semver& b);

}  // namespace updater
