/*
 * Keeps the list of destinations that uninstall must still find, as a JSON file in the install
 * root and as views in memory. `List::at` reads the file, `prepare_add` writes a longer list
 * beside it, `commit_add` puts that in its place, and `settle` later strikes out what the
 * installed manifest names. New destinations must be committed before their files are written, and
 * settled only once that manifest is in place, or an interruption could leave files that neither
 * names.
 */
#include "game/pending.hpp"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/json_string.hpp"
#include "game/paths.hpp"

namespace game::pending {

namespace {

using common::Result;
using common::Status;

// A release has some tens of thousands of files; their paths stay far below this.
constexpr size_t kMaxListBytes = size_t{64} << 20;

fs::path list_path(const fs::path& root) { return root / paths::kPendingList; }

// The list as one-space indented JSON, written out in pieces of about a megabyte and flushed
// beside the file, which it replaces once committed.
Result<common::AtomicFile> prepare_list(const fs::path& root, const std::vector<std::string_view>& list) {
  TRY(common::AtomicFile file, common::AtomicFile::create(list_path(root)));
  std::string text = "{\n \"destinations\": [";
  bool first = true;
  for (std::string_view d : list) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    common::json::append_string(text, d);
    // Tested after each entry, so a piece can run past the megabyte by the length of one entry.
    if (text.size() >= (size_t{1} << 20)) {
      TRY_STATUS(file.write(text));
      text.clear();
    }
  }
  text += "\n ]\n}\n";
  TRY_STATUS(file.write(text));
  TRY_STATUS(file.flush());
  return file;
}

// Replaces the list, or removes it when it is empty.
Status write_list(const fs::path& root, const std::vector<std::string_view>& list) {
  if (list.empty()) {
    // A list that is already gone is the wanted result, so ENOENT is no failure.
    if (::unlink(list_path(root).c_str()) != 0 && errno != ENOENT)
      return common::fail(common::last_os_error().context(fmt::format("rm {}", list_path(root).string())));
    return {};
  }
  TRY(common::AtomicFile file, prepare_list(root, list));
  return file.commit();
}

}  // namespace

std::vector<std::string> destinations_of(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& blob : m.blobs)
    for (const auto& d : blob.destinations)
      if (d.platform == manifest::Platform::Macos) out.emplace_back(d.path);
  return out;
}

std::vector<std::string> read(const fs::path& root) {
  std::vector<std::string> out;
  auto bytes = common::read_regular(list_path(root), kMaxListBytes, /*follow_links=*/false);
  if (!bytes) return out;
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
  // test turns it into an empty list.
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("destinations") || !doc["destinations"].is_array()) return out;
  for (const auto& d : doc["destinations"])
    if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

std::vector<std::string_view> destination_views(const manifest::Manifest& m) {
  std::vector<std::string_view> out;
  for (const auto& blob : m.blobs)
    for (const auto& d : blob.destinations)
      if (d.platform == manifest::Platform::Macos) out.push_back(d.path);
  return out;
}

List List::at(const fs::path& root) {
  List list;
  list.root_ = root;
  list.read_ = read(root);
  // The views point into the strings of `read_`, so that vector must not change afterwards. Moving
  // a `List` keeps them valid, since a moved vector hands over its buffer with the strings in
  // place.
  list.entries_.assign(list.read_.begin(), list.read_.end());
  return list;
}

Status List::prepare_add(const std::vector<std::string_view>& destinations) {
  const size_t before = entries_.size();
  std::unordered_set<std::string_view> seen(entries_.begin(), entries_.end());
  for (std::string_view d : destinations)
    if (seen.insert(d).second) entries_.push_back(d);
  // Nothing new means nothing is written, and the following `commit_add` has nothing to do unless
  // an earlier preparation is still waiting.
  if (entries_.size() == before) return {};
  auto file = prepare_list(root_, entries_);
  if (!file) {
    // Additions go at the end only, so cutting back to the old size removes exactly them: 3
    // entries plus 2 destinations, one already known, makes 4, and a failure returns to 3.
    entries_.resize(before);  // the file still holds the list before
    return common::fail(std::move(file.error()));
  }
  prepared_.emplace(std::move(*file));
  return {};
}

Status List::commit_add() {
  if (!prepared_) return {};
  Status committed = prepared_->commit();
  // Cleared whether or not the commit worked, so a second call does nothing and reports success.
  prepared_.reset();
  return committed;
}

Status List::add(const std::vector<std::string_view>& destinations) {
  TRY_STATUS(prepare_add(destinations));
  return commit_add();
}

// An empty list returns before the manifest is scanned and leaves the file alone. If the manifest
// names every entry, `write_list` removes the file.
Status List::settle(const manifest::Manifest& installed) {
  if (entries_.empty()) return {};
  std::vector<std::string_view> named = destination_views(installed);
  std::unordered_set<std::string_view> now(named.begin(), named.end());
  std::erase_if(entries_, [&](std::string_view d) { return now.contains(d); });
  return write_list(root_, entries_);
}

}  // namespace game::pending
