// The game client's UI cache: after an install run, the three cache files are deleted when the
// release changed the game's interface files, so caches built for the old interface go away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game/paths.hpp"
#include "manifest/manifest.hpp"

namespace game::uicache {

namespace fs = std::filesystem;

// The cache file names, in the order they are cleared.
inline constexpr std::string_view kCacheFiles[] = {"Berilia_ui_definition.dat", "Berilia_ui_version.dat",
                                                   "Berilia_ui_css.dat"};

// "Dofus.app/Contents/Resources/ui/" (macOS) or "app/ui/" (Windows).
std::string_view ui_prefix(manifest::Platform platform);

// Destination path -> blob hash, for the platform's destinations under its interface prefix
// (a later entry for the same path replaces an earlier one).
std::map<std::string, manifest::ContentHash> ui_destinations(const std::vector<manifest::Blob>& blobs,
                                                             manifest::Platform platform);

// True when the interface maps of the old and the new manifest differ. No old manifest: false.
bool ui_touched(const manifest::Manifest* old_manifest, const manifest::Manifest& new_manifest,
                manifest::Platform platform);
inline bool ui_touched(const std::optional<manifest::Manifest>& old_manifest, const manifest::Manifest& new_manifest,
                       manifest::Platform platform) {
  return ui_touched(old_manifest ? &*old_manifest : nullptr, new_manifest, platform);
}

// BRIVANE_UI_CACHE_DIR when set, non-empty and valid Unicode (both channels); else
// HOME/Library/Application Support/Lunvar (live) or ".../Lunvar - Beta" (beta); none without
// HOME. Neither created nor tested.
std::optional<fs::path> ui_cache_dir(Channel channel);

struct ClearReport {
  std::vector<std::string> removed;                         // names deleted
  std::vector<std::pair<std::string, std::string>> failed;  // name, system error text
};

// Deletes the three cache files in `folder`; an absent file is not recorded. Never fails.
ClearReport clear_ui_cache(const fs::path& folder);

}  // namespace game::uicache
