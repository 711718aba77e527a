// The pending list: root/pending-destinations.json names every game file an install run may
// have written that the installed manifest does not name — the files of a run that was
// interrupted or failed, and those an update dropped. It is written atomically before a run
// writes its first game file, so that uninstall can always find what the launcher put there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::pending {

namespace fs = std::filesystem;

// The macOS destination paths of a manifest, in manifest order.
std::vector<std::string> destinations_of(const manifest::Manifest& m);
// The same, as views of the manifest's own texts.
std::vector<std::string_view> destination_views(const manifest::Manifest& m);

// The destinations listed; none when there is no list (or it cannot be read: it is only ever
// replaced whole, so that means it was never written).
std::vector<std::string> read(const fs::path& root);

// The list as one run knows it: read once, then kept in step with the file as the run replaces
// it (a run holds the root's lock, so no other process writes the list meanwhile). Its entries
// are views of the texts it read and of the texts added, which must outlive it.
class List {
 public:
  // The list at `root` (see read()).
  static List at(const fs::path& root);

  const std::vector<std::string_view>& entries() const { return entries_; }

  // Adds `destinations` (kept once each, in first-seen order) and replaces the file.
  // Errors: those of the atomic write.
  common::Status add(const std::vector<std::string_view>& destinations);
  // add() in two halves, so that the writing and flushing can be done ahead: the list with
  // `destinations` added is written and flushed beside the file (nothing when nothing is new),
  // and replaces it when committed. Until then the file keeps the list before, and what was
  // prepared is dropped when the list goes.
  common::Status prepare_add(const std::vector<std::string_view>& destinations);
  common::Status commit_add();
  // Once `installed` is the installed manifest: drops what it names, and replaces the file (or
  // removes it when nothing is left). Errors: those of the atomic write.
  common::Status settle(const manifest::Manifest& installed);

 private:
  fs::path root_;
  std::vector<std::string> read_;
  std::vector<std::string_view> entries_;
  std::optional<common::AtomicFile> prepared_;
};

}  // namespace game::pending
