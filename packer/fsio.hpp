// File writes of the packer. Errors are the system's text alone ("No space left on device
// (os error 28)"): the packer's stages report them without a path.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace fsio {

namespace fs = std::filesystem;

// Writes the pieces to `tmp` (created or truncated), flushes it to the disk and renames it over
// `target`. The temporary is removed when a step fails.
common::Status replace(const fs::path& target, const fs::path& tmp,
                       std::span<const std::string_view> pieces);
inline common::Status replace(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  return replace(target, tmp, std::span<const std::string_view>(&bytes, 1));
}

// Creates or truncates `path` and writes the bytes to it, without a temporary file.
common::Status write_in_place(const fs::path& path, std::string_view bytes);

}  // namespace fsio
