// Cleanup of the local content store once a release is in place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::gc {

// Deletes every object file in root/_cas/<shard>/ that neither platform of the manifest needs,
// and answers how many were deleted. Leaves alone: scratch files ending in ".tmp", anything that
// is not a regular file (links are never followed), entries directly in "_cas", and empty shard
// folders. No "_cas" folder: 0. Stops at the first error ("rm {}" for a failed deletion).
common::Result<uint64_t> collect(const std::filesystem::path& install_root, const manifest::Manifest& m);

}  // namespace game::gc
