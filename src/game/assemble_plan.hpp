// The order in which assembly may work on destinations. Destinations that cannot affect one
// another may be built at the same time; everything else keeps the manifest's order:
//   - destinations naming the same file (compared piece by piece, ASCII case folded) form one
//     group, worked through in order by one thread;
//   - an archive destination unpacks next to itself, so it is a step of its own: everything
//     before it is finished first, everything after it starts afterwards;
//   - when one destination's file would be a folder of another, the whole assembly keeps the
//     manifest's order (which one wins depends on that order).
// Pure computation on the path texts; nothing here touches the file system.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace game::assemble_plan {

struct Target {
  std::string_view path;  // the destination's path text
  bool checked = false;   // the path text passes game::paths::check_destination
  bool archive = false;   // an archive destination (unpacked beside itself)
};

// One step of the schedule. A parallel step's groups may run at the same time (each group's
// entries in order); a sequential step has one group, run in order. Indices refer to the
// targets given to `schedule`; every index appears exactly once in the whole schedule, and the
// steps follow one another in target order.
struct Step {
  bool parallel = false;
  std::vector<std::vector<size_t>> groups;
};

std::vector<Step> schedule(std::span<const Target> targets);

// The non-empty "/"-separated pieces joined by "/", ASCII lowercased: two destinations with the
// same key may name the same file.
std::string path_key(std::string_view path);

}  // namespace game::assemble_plan
