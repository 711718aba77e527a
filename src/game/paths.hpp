// Install roots and the places of store objects and game files below a root.
//
// Nothing here touches the file system except `resolve_parent_within`; nothing keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "manifest/content_hash.hpp"
#include "sys/channel.hpp"

namespace game {
using Channel = sys::Channel;
}  // namespace game

namespace game::paths {

namespace fs = std::filesystem;

// The channel's install root: BRIVANE_GAME_INSTALL_DIR (Live) or BRIVANE_GAME_BETA_INSTALL_DIR
// (Beta) when set, non-empty and valid Unicode, unchanged; else
// HOME/Library/Application Support/Brivane/game (or game-beta). Fails with
// "HOME env var not set on macOS" when HOME is unset (or empty, or not Unicode).
common::Result<fs::path> install_root_for(Channel channel);

// install_root/Dofus.app/Contents/Resources.
fs::path content_root(const fs::path& install_root);

// Name of the store folder below an install root, and of the installed manifest file.
inline constexpr std::string_view kCasDir = "_cas";
inline constexpr std::string_view kInstalledManifest = "installed-manifest.json";
// The destinations an install run may have written that the installed manifest does not name
// (an interrupted run, files an update dropped), so that uninstall finds them.
inline constexpr std::string_view kPendingList = "pending-destinations.json";
// Present in a root the launcher created itself: uninstall then removes the root whole.
inline constexpr std::string_view kRootMarker = ".brivane-created-root";
// Locked by the install run, verification and uninstall of any launcher process.
inline constexpr std::string_view kLockFile = ".brivane-install.lock";

// The store file of an object: the install root's store folder "_cas" with the store layout
// (manifest::object_path).
fs::path cas_object_path(const fs::path& install_root, const manifest::ContentHash& hash);

// The game file of a destination path: the root followed by the non-empty "/"-separated pieces.
// Pure mapping; check the text with `check_destination` before writing or reading through it.
fs::path destination_abs(const fs::path& install_root, std::string_view destination);

// True when `inner` is `root` or lies below it, compared piece by piece on the texts (both
// absolute and free of "." and ".." pieces, as canonical paths are).
bool is_within(const fs::path& inner, const fs::path& root);

// Refuses a destination path text that is absolute, has an empty, "." or ".." piece, holds a NUL
// or a backslash, or names one of the launcher's own files of the root above as its first piece.
common::Status check_destination(std::string_view destination);

// For a checked destination: the folder that will hold its file, created piece by piece
// (0o777 before the umask) when `create` is set. Every existing piece is looked at without
// trusting symlinks: one that resolves outside the real install root, or is not a folder, is
// refused, so nothing is ever created or written through a link that points out.
// Returns the destination file's path (below the install root as given).
common::Result<fs::path> resolve_parent_within(const fs::path& install_root, std::string_view destination, bool create);

}  // namespace game::paths
