// The last stage: the release manifest from the packing result, written as pretty JSON into
// the output folder, then its Ed25519 signature beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "store.hpp"

namespace trovel::emit {

namespace fs = std::filesystem;

// What the run says about the release it writes.
struct Release {
  fs::path output;                    // the folder the manifest files go into (made when missing)
  std::string version;                // "version", and the files' names
  std::string chunk_store_base;       // "chunkStoreBase", unchanged
  const manifest::SigningSeed& seed;  // read from the key file before the run read anything else
};

// Reads the key file: 64 hexadecimal digits (either case), white space around them allowed.
// Errors: "reading sign key {path}" (cause: the system's text), "sign key {path} is not valid
// hex" (cause: "Odd number of digits" or "Invalid character 'c' at position N"), "sign key
// {path} must be 32 bytes (64 hex chars)".
common::Result<manifest::SigningSeed> load_sign_key_hex(const fs::path& path);

// Installed files and bytes per platform: each destination counts its blob's full size.
manifest::Totals totals_of(const std::vector<store::PackedBlob>& blobs);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The manifest record of a run, stamped with the current time; it takes over the records.
manifest::Manifest manifest_from(store::PackResult packed, const Release& release);

// "wrote {path} ({} blobs, {} bundles, win {:.2} GB / {} files) + .sig" (decimal gigabytes).
std::string summary_line(const fs::path& manifest_path, size_t blobs, size_t bundles,
                         const manifest::PlatformTotals& windows);

// Writes "manifest-{version}.json" into the output folder (made when missing), then signs the
// written bytes and writes "manifest-{version}.json.sig"; prints the summary line. Write
// failures read "writing {path}" over the system's text. The records are taken over, so that
// they are held once while written.
common::Status write_manifest(store::PackResult packed, const Release& release);

}  // namespace trovel::emit
