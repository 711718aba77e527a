// Removing a channel's installation without touching what the launcher did not put there: an
// install folder chosen by the player may hold the player's other files.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace game::uninstall {

// Removes, below `install_root`: installed-manifest.json (and its temporary), the store
// "_cas", every macOS destination of the installed manifest together with what its ".tar"
// archive unpacked beside it, config-custom.xml, the launcher's temporary names beside those
// files, then the folders left empty, and the root itself only when it ends empty. Without a
// readable installed manifest only the fixed names go. Links are removed, never followed.
// A missing root is no error. The error is the system's text of the first failed removal;
// what was removed before it stays removed.
common::Status remove_installation(const std::filesystem::path& install_root);

}  // namespace game::uninstall
