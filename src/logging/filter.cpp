/*
 * Turns a comma-separated directive text into a Filter and decides whether an event passes it. The
 * parser does the heavy work once: it validates each directive, sorts the targeted ones and works
 * out the largest level. Lookups then stop at the first covering target, so they depend on the
 * order that parsing left behind.
 */
#include "common/text.hpp"
#include "logging/filter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace logging::filter {

namespace {

using common::text::trim_ascii;

bool parse_level(std::string_view s, LevelNumber& out) {
  static constexpr std::pair<std::string_view, LevelNumber> names[] = {{"off", 0},  {"error", 1}, {"warn", 2},
                                                                       {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (auto [name, n] : names) {
    if (common::text::iequals_ascii(s, name)) {
      out = n;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  // A bare prefix is not enough: "a" covers "a" and "a::b", but not "ab", whose remainder is "b".
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

constexpr std::string_view kLevels = "expected one of trace, debug, info, warn, error, off";

}  // namespace

// The first covering directive decides even when it rejects the event. With "debug,a=off", an
// error from "a" is dropped although the default level is 4.
bool Filter::enabled(LevelNumber level, std::string_view target) const {
  for (const auto& d : targeted_)
    if (covers(d.target, target)) return level <= d.level;
  return level <= default_level_;
}

common::Result<Filter> parse(std::string_view text) {
  Filter f;
  bool any = false;
  bool has_default = false;
  size_t pos = 0;
  // The bound includes text.size(), so an empty text still runs one round and "info," ends with an
  // empty piece. Empty pieces are skipped, and substr never starts past the end.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim_ascii(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    any = true;
    // Only the first "=" splits, so "a=b=info" fails on the unknown level "b=info".
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      LevelNumber lv;
      if (!parse_level(d, lv)) return common::failf("unknown level `{}` ({})", d, kLevels);
      f.default_level_ = lv;
      has_default = true;
      continue;
    }
    std::string_view target = trim_ascii(d.substr(0, eq));
    std::string_view level = trim_ascii(d.substr(eq + 1));
    if (target.empty()) return common::failf("missing target before `=` in `{}`", d);
    if (!valid_target(target)) return common::failf("invalid target `{}` in `{}`", target, d);
    LevelNumber lv;
    if (!parse_level(level, lv))
      return common::failf("unknown level `{}` for target `{}` ({})", level, target, kLevels);
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.targeted_.begin(), f.targeted_.end(),
                             [&](const Directive& x) { return x.target == target; });
    if (same != f.targeted_.end())
      same->level = lv;
    else
      f.targeted_.push_back(Directive{std::string(target), lv});
  }
  if (!any) return common::fail("no directive");
  if (!has_default) f.default_level_ = 0;
  // Lookup takes the first match, so "a::b" must stand ahead of "a". Different targets of equal
  // length can't cover the same event, so their relative order doesn't matter.
  std::stable_sort(f.targeted_.begin(), f.targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.max_level_ = f.default_level_;
  for (const auto& d : f.targeted_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

}  // namespace logging::filter
