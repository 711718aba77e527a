// Release manifests on the launcher's side: the signature check, the installed manifest, and
// the planning steps of an install (required objects, missing objects, disk-space gate).
//
// Every function is blocking file or CPU work with no state; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::install {

namespace fs = std::filesystem;
using manifest::Manifest;
using manifest::Platform;

// A channel's manifest after its signature was verified. Its text is not kept: the records
// are what the run needs, and a large release's text is tens of megabytes.
struct VerifiedManifest {
  Manifest manifest;
};

// ---- signature --------------------------------------------------------------------------------

// manifest::verify_signature against the built-in MANIFEST_PUBKEY_HEX.
common::Status verify_manifest_bytes(std::string_view bytes, std::string_view signature_hex);
// The built-in public key text.
std::string_view manifest_pubkey_hex();

// ---- installed manifest -----------------------------------------------------------------------

// The manifest kept as root/installed-manifest.json; none when nothing is found there.
// Errors: "reading {}" over the system error, "installed manifest JSON parse failed" over the
// reader's error.
common::Result<std::optional<Manifest>> installed(const fs::path& install_root);
// Whether something is found at root/installed-manifest.json, without reading it.
bool has_installed(const fs::path& install_root);

// ---- planning ---------------------------------------------------------------------------------

// Every chunk and bundle hash of the blobs that have at least one destination for `platform`.
std::unordered_set<manifest::ContentHash> required_objects(const Manifest& m, Platform platform);

struct InstallPlan {
  std::vector<manifest::ContentHash> missing;  // each once, in no defined order
  uint64_t bytes = 0;                          // estimated bytes to download
  uint32_t count = 0;                          // == missing.size()
};

// Judges every destination of `platform` on its text, before anything of the release is
// written: each passes game::paths::check_destination; no file is named twice with other
// contents or another mode; and no file is also a folder of another destination or of the
// launcher's config-custom.xml. Names are compared piece by piece with ASCII case folded, as
// a case-insensitive volume sees them. The first refusal in manifest order is the error:
// "destination path {:?} refused: {why}".
common::Status check_destinations(const Manifest& m, Platform platform);

// The macOS objects of the manifest that the store below `install_root` does not hold, with an
// estimate of their size. Only asks whether each store file exists. Cannot fail.
InstallPlan plan_install(const fs::path& install_root, const Manifest& m);

struct DiskSpaceCheck {
  uint64_t required = 0;   // 2 × needed + 256 MiB, saturating
  uint64_t available = 0;  // f_bavail × f_frsize of the volume
  bool ok = false;         // available >= required
};

// Measures the volume of `path` or of its nearest existing ancestor.
// Errors: "no existing ancestor for {}", "query free space at {}" over the system error.
common::Result<DiskSpaceCheck> check_disk_space(const fs::path& path, uint64_t needed);

// The status message of an install stopped by the disk gate:
// "insufficient-disk-space:{required}:{available}".
std::string insufficient_disk_space_message(const DiskSpaceCheck& check);

}  // namespace game::install
