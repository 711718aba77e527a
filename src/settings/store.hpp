// The one settings store of the process: the current record behind a reader-writer lock and
// the path of launcher-settings.json.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "common/error.hpp"
#include "settings/settings.hpp"

namespace settings {

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, LauncherSettings current);

  // Loads the file over the defaults (deep merge, then the strict reader). Never fails and
  // never writes the file: a missing, unreadable or invalid file gives the defaults, with one
  // log record saying why.
  static std::shared_ptr<SettingsStore> load(const std::filesystem::path& path);

  // Stores `next` (its schema version set to 1): writes the pretty file through a flushed
  // temporary beside it and a rename, then swaps the record in memory. On failure the record
  // in memory is unchanged and the error's text is the system's ("Permission denied (os
  // error 13)").
  common::Status replace(LauncherSettings next);

  // A full copy of the current record.
  LauncherSettings snapshot() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  LauncherSettings current_;
};

// launcher-settings.json in the settings folder (sys::folders::settings_dir).
std::filesystem::path settings_file();

}  // namespace settings
