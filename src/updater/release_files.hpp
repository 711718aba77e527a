// The list of a release's files, and what it tells the self-update.
//
// A release archive holds one folder, the application folder; inside it, "release-files.txt"
// names every file, link and folder the release carries, one path per line relative to the
// folder ("brivane-launcher", "share/", "share/data.bin"). A leading "./" and a trailing "/"
// are dropped, blank lines are skipped, the list may name itself, and a folder above a listed
// path counts as listed.
//
// The list is how the launcher knows a folder is its own: a self-update replaces only a folder
// that holds a list and is named as the archive's folder, so a launcher kept in a shared folder
// (~/.local/bin, a build folder) is never updated over it. And it is how the launcher knows
// which files are not the release's (a ".env" beside the executable, a player's notes): those
// are carried into the new folder and never removed.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace updater::release_files {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "release-files.txt";

class FileList {
 public:
  // Errors name the line: an absolute path, a "." or ".." part, a NUL or a control character.
  static common::Result<FileList> parse(std::string_view text);

  // Whether `rel` (a "/"-separated path inside the folder) is part of the release: listed,
  // above a listed path, or the list itself.
  bool holds(std::string_view rel) const;

  const std::set<std::string, std::less<>>& paths() const { return paths_; }

 private:
  std::set<std::string, std::less<>> paths_;
};

// Whether `app_dir` is the launcher's own application folder: it holds a list (whatever that
// entry turns out to be when it is read).
bool is_application_folder(const fs::path& app_dir);

// Reads the list of the installed folder `app_dir` (a regular file, read without following a
// link, of at most 16 MiB). Refuses, with a text saying nothing was changed, a folder without
// one: it is not the launcher's own application folder.
common::Result<FileList> read_installed(const fs::path& app_dir);

// Checks the unpacked application folder of a new release: it holds its list, and the list
// names exactly what the folder holds.
common::Result<FileList> check_unpacked(const fs::path& staged);

// Hard-links into `staged` every entry of `app_dir` that `installed` does not hold, at the same
// place (folders made for them where the new release has none), so that they outlive the swap
// and the removal of the old folder. Links leave the installed folder as it was: a stop at any
// point loses nothing. An entry whose place the new release takes (a file of the same name,
// or a file where a folder must go) refuses the install, naming it.
common::Status carry_foreign_entries(const fs::path& app_dir, const FileList& installed, const fs::path& staged);

}  // namespace updater::release_files
