// Removing a channel's installation without touching what the launcher did not put there: an
// install folder chosen by the player may hold the player's other files.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace game::uninstall {

// A root the launcher created itself (it holds the marker) goes whole. Otherwise removes,
// below `install_root`: the launcher's temporaries and unpacking folders, every macOS
// destination of the installed manifest and of the pending list together with what its ".tar"
// archive unpacked beside it, config-custom.xml, the store "_cas", installed-manifest.json, the
// pending list and the lock file, then the folders left empty, and the root itself only when
// it ends empty. Links are removed, never followed. A missing root is no error. The caller
// holds the root's lock. The error is the system's text of the first failed removal; what was
// removed before it stays removed.
common::Status remove_installation(const std::filesystem::path& install_root);

}  // namespace game::uninstall
