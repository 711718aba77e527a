/*
 * Turns a list of destination paths into steps to be run one after another. Checked paths are
 * first reduced to case-folded keys. If one key is a folder of another, everything goes into a
 * single sequential step; otherwise one pass over the targets fills the open parallel step, which
 * each archive closes.
 */
#include "game/assemble_plan.hpp"

#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"

namespace game::assemble_plan {

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (std::string_view piece : common::text::split(path, '/', common::text::Empty::Skip)) {
    if (!key.empty()) key += '/';
    for (char c : piece) key += common::text::ascii_lower(c);
  }
  return key;
}

namespace {

// True when some key is a folder of another key.
bool has_folder_conflict(const std::vector<std::string_view>& keys) {
  // With keys "data" and "data/x.bin", the prefix "data" of the second is found here, so the two
  // conflict.
  std::unordered_set<std::string_view> all(keys.begin(), keys.end());
  for (std::string_view key : keys)
    for (std::string_view folder : common::text::prefixes(key, '/'))
      if (all.contains(folder)) return true;
  return false;
}

}  // namespace

std::vector<Step> schedule(std::span<const Target> targets) {
  std::vector<Step> steps;
  if (targets.empty()) return steps;

  // Sized once and not grown afterwards: checked_keys and group_of hold views into these strings,
  // which a reallocation would leave dangling.
  std::vector<std::string> keys(targets.size());
  std::vector<std::string_view> checked_keys;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].checked) continue;  // refused before anything is touched
    keys[i] = path_key(targets[i].path);
    checked_keys.push_back(keys[i]);
  }
  if (has_folder_conflict(checked_keys)) {
    Step all;
    all.groups.emplace_back(targets.size());
    std::iota(all.groups[0].begin(), all.groups[0].end(), size_t{0});
    steps.push_back(std::move(all));
    return steps;
  }

  std::unordered_map<std::string_view, size_t> group_of;  // key -> group in the open step
  auto open_parallel = [&]() -> Step& {
    if (steps.empty() || !steps.back().parallel) {
      steps.push_back(Step{true, {}});
      // Group numbers index the open step only, so none may outlive it.
      group_of.clear();
    }
    return steps.back();
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].archive) {
      steps.push_back(Step{false, {{i}}});
      continue;
    }
    Step& step = open_parallel();
    if (!targets[i].checked) {
      step.groups.push_back({i});
      continue;
    }
    // Paths "A/x", "b", "a/X" give groups {0, 2} and {1}.
    auto [it, fresh] = group_of.try_emplace(keys[i], step.groups.size());
    if (fresh)
      step.groups.push_back({i});
    else
      step.groups[it->second].push_back(i);
  }
  return steps;
}

}  // namespace game::assemble_plan
