/*
 * Compares two manifests to tell whether a release changed the interface files, and clears the
 * client's cache of them. ui_touched reduces each manifest to a map of paths and hashes,
 * ui_cache_dir works out the folder, and clear_ui_cache deletes the files there. These steps do
 * not call one another and share no state, so the caller chains them.
 */
#include "game/uicache.hpp"

#include <unistd.h>

#include <cerrno>

#include "sys/environment.hpp"

namespace game::uicache {

std::string_view ui_prefix(manifest::Platform platform) {
  return platform == manifest::Platform::Macos ? "Dofus.app/Contents/Resources/ui/" : "app/ui/";
}

std::map<std::string, manifest::ContentHash> ui_destinations(const std::vector<manifest::Blob>& blobs,
                                                             manifest::Platform platform) {
  std::map<std::string, manifest::ContentHash> out;
  const std::string_view prefix = ui_prefix(platform);
  for (const auto& blob : blobs)
    for (const auto& d : blob.destinations)
      if (d.platform == platform && std::string_view(d.path).starts_with(prefix)) out[d.path.str()] = blob.hash;
  return out;
}

bool ui_touched(const manifest::Manifest* old_manifest, const manifest::Manifest& new_manifest,
                manifest::Platform platform) {
  if (!old_manifest) return false;
  // Added, removed and rehashed paths all make the maps differ. Both are sorted by path, so
  // listing the same distinct paths in another blob order does not count as a change.
  return ui_destinations(old_manifest->blobs, platform) != ui_destinations(new_manifest.blobs, platform);
}

std::optional<fs::path> ui_cache_dir(Channel channel) {
  // An empty value counts as unset: it must never make the names resolve in the working folder.
  if (auto dir = sys::environment::get_unicode("BRIVANE_UI_CACHE_DIR"); dir && !dir->empty()) return fs::path(*dir);
  auto home = sys::environment::get_unicode("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / "Library" / "Application Support" / (channel == Channel::Beta ? "Lunvar - Beta" : "Lunvar");
}

ClearReport clear_ui_cache(const fs::path& folder) {
  ClearReport report;
  // Joined to an empty folder, a name would be a relative path and unlink would act on the working
  // folder.
  if (folder.empty()) return report;
  for (std::string_view name : kCacheFiles) {
    fs::path file = folder / name;
    if (::unlink(file.c_str()) == 0) {
      report.removed.emplace_back(name);
    } else if (errno != ENOENT) {
      report.failed.emplace_back(std::string(name), common::os_error(errno));
    }
  }
  return report;
}

}  // namespace game::uicache
