// The pending list: root/pending-destinations.json names every game file an install run may
// have written that the installed manifest does not name — the files of a run that was
// interrupted or failed, and those an update dropped. It is written atomically before a run
// writes its first game file, so that uninstall can always find what the launcher put there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::pending {

namespace fs = std::filesystem;

// The macOS destination paths of a manifest, in manifest order.
std::vector<std::string> destinations_of(const manifest::Manifest& m);
// The same, as views of the manifest's own texts.
std::vector<std::string_view> destination_views(const manifest::Manifest& m);

// The destinations listed; none when there is no list (or it cannot be read: it is only ever
// replaced whole, so that means it was never written).
std::vector<std::string> read(const fs::path& root);

// Adds `destinations` to the list (kept once each, in first-seen order) and replaces it.
// Errors: those of the atomic write.
common::Status add(const fs::path& root, const std::vector<std::string_view>& destinations);

// Once `installed` is the installed manifest: drops from the list what it names, and removes
// the list when nothing is left.
common::Status settle(const fs::path& root, const manifest::Manifest& installed);

}  // namespace game::pending
