// Turning store objects into game files: every destination of one platform is built (see
// game/assemble_build.hpp) and archives are unpacked beside themselves (game/archive.hpp).
// Damaged store objects are deleted so the next install run downloads them again. Blocking
// file work: the calling thread waits while a bounded set of worker threads builds independent
// destinations at the same time (game/assemble_plan.hpp says which); the results (files, modes,
// purges, failure list and its order) are those of building them one by one in manifest order.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::assemble {

namespace fs = std::filesystem;

// Assembles every destination of `platform` but config-custom.xml, which the launcher writes
// itself (game::paths::is_launcher_config), as if in manifest order. A failed destination does not
// stop the others; with failures the error is "{n} file(s) could not be materialized: {list}"
// ("path: error chain" joined by "; ", the first 20 then "; and {k} more"). Files already in
// place are not rewritten. Destinations ending in ".tar" are unpacked beside themselves.
// Refused destinations (see game::paths::check_destination, or a folder on the way that is a
// link) fail without anything being written, and so does a blob whose chunks make another size
// than the manifest gives it. Every file is created, renamed and removed through its folder's
// descriptor, opened from the install root without following links (game::paths::ParentFolders).
common::Status assemble_all(const fs::path& install_root, const manifest::Manifest& m, manifest::Platform platform);

// Deletes the store objects whose contents no longer hash to their name (or cannot be read),
// logging each; answers the hashes deleted.
std::vector<manifest::ContentHash> purge_corrupt_objects(const fs::path& install_root,
                                                         const std::vector<manifest::ContentHash>& hashes);

}  // namespace game::assemble
