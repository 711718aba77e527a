// What an interrupted or failed install run leaves behind — download scratch files in the
// store, assembly temporaries and unpacking folders beside the game files, the temporaries of
// the launcher's own files in the root — found by the names the launcher gives them, and
// removed before the next run starts, after a failed run and by uninstall.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace game::leftovers {

namespace fs = std::filesystem;

// "{64 hex digits}.{pid}.{seq}.tmp": a download scratch file in a shard folder.
bool is_store_scratch(std::string_view name);
// ".{name}.{pid}.{seq}.brivane-tmp": a game file being assembled.
bool is_assembly_temp(std::string_view name);
// ".{name}.brivane-untar": an archive being unpacked.
bool is_staging(std::string_view name);

// The existing folders below `root` that hold (or would hold) the given destination paths,
// without passing through links; unusable paths are skipped.
std::set<fs::path> folders_of(const fs::path& root, const std::vector<std::string_view>& destinations);

// Removes every download scratch file in the store's shard folders, every assembly temporary
// and unpacking folder directly inside `folders`, and the temporaries of the launcher's own
// files in the root and in the game's content folder. Answers how many entries went.
common::Result<size_t> sweep(const fs::path& root, const std::set<fs::path>& folders);

}  // namespace game::leftovers
