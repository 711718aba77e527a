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

// A channel's manifest after its signature was verified: the parsed record and the exact bytes.
struct VerifiedManifest {
  Manifest manifest;
  std::string bytes;
};

// ---- signature --------------------------------------------------------------------------------

// Checks the Ed25519 signature (hexadecimal text, already trimmed by the caller; either case)
// over the manifest bytes exactly as received, against the built-in MANIFEST_PUBKEY_HEX.
// Errors, in the order they are checked: "MANIFEST_PUBKEY_HEX is not valid hex",
// "public key must be 32 bytes", a key that is not a curve point, "signature is not valid hex",
// "signature must be 64 bytes", "manifest signature verify failed".
common::Status verify_manifest_bytes(std::string_view bytes, std::string_view signature_hex);
// The same check against a given public key (hexadecimal text).
common::Status verify_manifest_bytes_with_key(std::string_view pubkey_hex, std::string_view bytes,
                                              std::string_view signature_hex);
// The built-in public key text.
std::string_view manifest_pubkey_hex();

// ---- installed manifest -----------------------------------------------------------------------

// The manifest kept as root/installed-manifest.json; none when nothing is found there.
// Errors: "reading {}" over the system error, "installed manifest JSON parse failed" over the
// reader's error.
common::Result<std::optional<Manifest>> installed(const fs::path& install_root);

// ---- planning ---------------------------------------------------------------------------------

// Every chunk and bundle hash of the blobs that have at least one destination for `platform`.
std::unordered_set<std::string> required_objects(const Manifest& m, Platform platform);

struct InstallPlan {
  std::vector<std::string> missing;  // hash texts, each once, in no defined order
  uint64_t bytes = 0;                // estimated bytes to download
  uint32_t count = 0;                // == missing.size()
};

// The macOS objects of the manifest that the store below `install_root` does not hold, with an
// estimate of their size. Only asks whether each store file exists. Cannot fail: an object whose
// hash text is not a valid content hash counts as missing.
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
