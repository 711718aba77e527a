// File helpers: whole-file reads, flushing, and replacing a file by a temporary + rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);

// Flushes an open descriptor's data to the disk.
Status fsync_fd(int fd, const fs::path& for_error);
// Flushes a folder's entries (after a rename into it). Failures are ignored.
void fsync_dir(const fs::path& dir);

// Writes `bytes` to `tmp`, flushes it, and renames it over `target`; the temporary is removed
// on failure. `mode` is the permission of a newly created file.
Status write_replace(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                     unsigned mode = 0644);
// write_replace with the temporary named after the target plus ".tmp".
Status write_atomic(const fs::path& target, std::string_view bytes, unsigned mode = 0644);

// Writes `bytes` to `path` in place (create or truncate), flushed to the disk.
Status write_in_place(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace common::files
