/*
 * Recognises the entries an install run left behind by the shape of their names and deletes them.
 * Destination paths are first reduced to the set of real folders that hold them; the sweep then
 * lists those folders and the store's shards, and passes each name that matches to one removal
 * step. Age and owner are not looked at, so a sweep during another run on the same root would take
 * that run's live temporaries too.
 */
#include "game/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/files.hpp"
#include "game/paths.hpp"

namespace game::leftovers {

namespace {

using common::Error;
using common::names_in;
using common::Result;
using common::Status;

bool all_digits(std::string_view s) {
  // An empty part is no number, so "x..7" is refused.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "{pid}.{seq}" at the end of `s` (after a "."): answers what stands before it, or nothing.
std::optional<std::string_view> strip_pid_seq(std::string_view s) {
  // Cutting from the right lets the head hold dots of its own: "a.b.12.7" loses "7", then "12",
  // and answers "a.b".
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || !all_digits(s.substr(dot + 1))) return std::nullopt;
  s = s.substr(0, dot);
  dot = s.rfind('.');
  if (dot == std::string_view::npos || !all_digits(s.substr(dot + 1))) return std::nullopt;
  return s.substr(0, dot);
}

bool is_dir_nofollow(const fs::path& p) {
  struct stat st;
  // lstat does not follow a link at the name itself, so a link to a folder answers false and is
  // not listed.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool is_store_scratch(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  auto head = strip_pid_seq(name.substr(0, name.size() - 4));
  if (!head || head->size() != 64) return false;
  for (char c : *head)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_assembly_temp(std::string_view name) {
  constexpr std::string_view suffix = paths::kTempSuffix;
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(suffix)) return false;
  auto head = strip_pid_seq(name.substr(0, name.size() - suffix.size()));
  // The head still has its leading dot: "..1.2" before the suffix leaves just ".", which names no
  // file and is refused.
  return head && head->size() > 1;
}

bool is_staging(std::string_view name) {
  constexpr std::string_view suffix = paths::kStagingSuffix;
  // The extra 1 is the leading dot, so at least one character must stand between it and the
  // suffix.
  return name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix);
}

std::set<fs::path> folders_of(const fs::path& root, const std::vector<std::string_view>& destinations) {
  std::set<fs::path> out;
  std::set<std::string_view> seen;  // folder texts: a release has far fewer folders than files
  for (std::string_view d : destinations) {
    if (!paths::check_destination(d)) continue;
    size_t slash = d.rfind('/');
    // "a/b/x" and "a/b/y" share the key "a/b" and are resolved once; a path without a slash gets
    // the empty key.
    if (!seen.insert(d.substr(0, slash == std::string_view::npos ? 0 : slash)).second) continue;
    auto file = paths::resolve_parent_within(root, d, /*create=*/false);
    if (file && is_dir_nofollow(file->parent_path())) out.insert(file->parent_path());
  }
  return out;
}

Result<size_t> sweep(const fs::path& root, const std::set<fs::path>& folders) {
  size_t removed = 0;
  auto drop = [&](const fs::path& p) -> Status {
    // A folder unpacked with mode 000 (or without write permission) is opened up to be emptied.
    TRY_STATUS(common::remove_tree(p, {.open_folders = true}));
    // Counts a whole unpacking folder as one, and only after its removal succeeded.
    ++removed;
    return {};
  };

  const fs::path cas = root / paths::kCasDir;
  if (is_dir_nofollow(cas))
    for (const auto& shard : names_in(cas)) {
      if (!is_dir_nofollow(cas / shard)) continue;
      for (const auto& name : names_in(cas / shard))
        if (is_store_scratch(name)) TRY_STATUS(drop(cas / shard / name));
    }

  for (const auto& dir : folders)
    for (const auto& name : names_in(dir))
      if (is_assembly_temp(name) || is_staging(name)) TRY_STATUS(drop(dir / name));

  for (const fs::path& p :
       {root / std::string(paths::kInstalledManifestTemp), root / std::string(paths::kFileIndexTemp),
        root / std::string(paths::kPendingListTemp), root / std::string(paths::kConfigCustomTemp)}) {
    struct stat st;
    // These names are fixed, so presence is the whole test; lstat also finds a dangling link.
    if (::lstat(p.c_str(), &st) == 0) TRY_STATUS(drop(p));
  }
  return removed;
}

}  // namespace game::leftovers
