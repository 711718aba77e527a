// The optional ".env" file read at start-up, before logging starts: it fills environment
// variables that are not set yet.
//
// Format: UTF-8 text, one NAME=value per line; blanks around the line and around the first "="
// are trimmed; blank lines and lines beginning with "#" are ignored; there is no quoting, no
// escaping and no trailing comment (quotes and "#" after the "=" belong to the value). Within a
// file the first line for a name wins, and variables already present (even empty) are kept.
//
// A file that is not owned by the current user (or root), or that group or others may write,
// is ignored: anyone who can write it could steer the launcher. A line holding a NUL byte is
// skipped whole. What the loader skips this way is answered as notices, for start-up to log as
// warnings once logging runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sys::env_file {

inline constexpr const char* kFileName = ".env";

struct Notice {
  std::string message;  // "ignoring .env file", "skipping .env line"
  std::string path;
  std::string reason;
};

struct ApplyResult {
  // True when the file was read as text (whether or not it set anything); false when it is
  // missing, not a regular file, refused, unreadable or not UTF-8.
  bool read = false;
  std::vector<Notice> notices;
};

// Applies one file.
ApplyResult apply(const std::filesystem::path& file);

struct LoadResult {
  std::optional<std::filesystem::path> applied;  // the file that was applied, if any
  std::vector<Notice> notices;
};

// The start-up search: the ".env" beside the executable when `exe_dir` is known and that file
// can be applied; else the first ".env" that can be applied in `cwd` or one of its parents, up
// to the root. Without a working folder nothing more is tried. At most one file is applied.
LoadResult load(const std::optional<std::filesystem::path>& exe_dir, const std::optional<std::filesystem::path>& cwd);

// load() with the folder of the installed program (sys::program) and the working folder.
LoadResult load_for_process();

}  // namespace sys::env_file
