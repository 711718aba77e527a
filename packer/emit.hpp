// The last stage: the release manifest from the packing result, written as pretty JSON into
// the output folder, then its Ed25519 signature beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "cli.hpp"
#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "store.hpp"

namespace emit {

namespace fs = std::filesystem;

// The 32-byte Ed25519 seed; wiped from memory when released.
class SignSeed {
 public:
  SignSeed() = default;
  ~SignSeed();
  SignSeed(SignSeed&& other) noexcept;
  SignSeed& operator=(SignSeed&&) = delete;
  SignSeed(const SignSeed&) = delete;
  SignSeed& operator=(const SignSeed&) = delete;

  std::array<uint8_t, 32>& bytes() { return bytes_; }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Reads the key file: 64 hexadecimal digits (either case), white space around them allowed.
// Errors: "reading sign key {path}" (cause: the system's text), "sign key is not valid hex"
// (cause: "Odd number of digits" or "Invalid character 'c' at position N"), "sign key must be
// 32 bytes (64 hex chars)".
common::Result<SignSeed> load_sign_key_hex(const fs::path& path);

// Installed files and bytes per platform: each destination counts its blob's full size.
manifest::Totals totals_of(const std::vector<store::PackedBlob>& blobs);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The manifest record of a run, stamped with the current time.
manifest::Manifest manifest_from(const store::PackResult& packed, const cli::Args& args);

// 128 lowercase hexadecimal digits: the Ed25519 signature of `message` with the seed's key.
std::string sign_hex(const SignSeed& seed, std::string_view message);

// "wrote {path} ({} blobs, {} bundles, win {:.2} GB / {} files) + .sig" (decimal gigabytes).
std::string summary_line(const fs::path& manifest_path, size_t blobs, size_t bundles,
                         const manifest::PlatformTotals& windows);

// Writes "manifest-{version}.json" into the output folder (created when missing), then loads the key, signs the
// written bytes and writes "manifest-{version}.json.sig"; prints the summary line.
common::Status write_manifest(const store::PackResult& packed, const cli::Args& args);

}  // namespace emit
