// The level filter: comma-separated directives, each a level ("info") or a target path, "="
// and a level ("brivane_launcher_lib::game=debug"). Levels: trace, debug, info, warn, error,
// off (any letter case). An event passes when its level is at most the level of the most
// specific directive whose target is the event's target or a parent path of it ("a" covers
// "a::b"); when no target directive matches, the last plain level directive decides, and
// without one the event is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace logging::filter {

// 0 = off, 1 = error ... 5 = trace (the numeric values of logging::Level).
using LevelNumber = uint8_t;

struct Directive {
  std::string target;
  LevelNumber level;
};

class Filter {
 public:
  // True when an event of `level` from `target` passes.
  bool enabled(LevelNumber level, std::string_view target) const;
  // The most verbose level any directive lets through.
  LevelNumber max_level() const { return max_level_; }

  friend common::Result<Filter> parse(std::string_view text);

 private:
  std::vector<Directive> targeted_;  // longest target first
  LevelNumber default_level_ = 0;
  LevelNumber max_level_ = 0;
};

// Parses a whole filter text; the error is the parser's message.
common::Result<Filter> parse(std::string_view text);

}  // namespace logging::filter
