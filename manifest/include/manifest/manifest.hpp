// The release manifest: the records that describe one release of the game, and their strict
// JSON reader and pretty writer. Every object a record names is a `ContentHash`.
//
// Linked by the launcher and by the packer. Every function here is a pure function of its
// arguments: no state, no locks, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/content_hash.hpp"
#include "manifest/text.hpp"

namespace manifest {

using common::Result;

// ---------------------------------------------------------------------------------------------
// Records. Fields are in declaration order, which is the order the writer emits them in.
// JSON keys are given beside each field.

enum class Platform : uint8_t {
  Windows,  // "windows"
  Macos,    // "macos"
};
// "windows" or "macos".
std::string_view platform_name(Platform p);
// The platform named exactly "windows" or "macos"; nullopt otherwise.
std::optional<Platform> platform_from_name(std::string_view name);

struct Destination {
  Platform platform = Platform::Macos;  // "platform"
  Text path;                            // "path": relative, "/"-separated
  uint32_t mode = 0;                    // "mode": Unix mode with file-type bits, decimal

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct BundleMember {
  Text name;            // "name": source-relative path of the first file with this content
  uint64_t size = 0;    // "size"
  uint64_t offset = 0;  // "offset": first byte within the bundle

  friend bool operator==(const BundleMember&, const BundleMember&) = default;
};

struct Bundle {
  ContentHash hash;                   // "hash"
  uint64_t size = 0;                  // "size"
  std::vector<BundleMember> members;  // "members", in the order of their bytes

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct Blob {
  ContentHash hash;                                // "hash": of the whole file
  uint64_t size = 0;                               // "size"
  std::optional<std::vector<ContentHash>> chunks;  // "chunks": optional; left out when none
  std::optional<ContentHash> bundle;               // "bundle": optional; left out when none
  std::vector<Destination> destinations;           // "destinations"

  friend bool operator==(const Blob&, const Blob&) = default;
};

struct PlatformTotals {
  uint64_t bytes = 0;  // "bytes"
  uint64_t files = 0;  // "files"

  friend bool operator==(const PlatformTotals&, const PlatformTotals&) = default;
};

struct Totals {
  PlatformTotals windows;  // "windows": optional on reading (zero counts), always written
  PlatformTotals macos;    // "macos": optional on reading (zero counts), always written

  friend bool operator==(const Totals&, const Totals&) = default;
};

struct Manifest {
  std::string version;              // "version"
  std::string created_at;           // "createdAt": UTC RFC 3339, whole seconds, "Z"
  std::vector<Platform> platforms;  // "platforms"
  std::string chunk_store_base;     // "chunkStoreBase"
  Totals totals;                    // "totals"
  std::vector<Blob> blobs;          // "blobs"
  std::vector<Bundle> bundles;      // "bundles"

  // Strict reader: exactly one JSON value (white space around it allowed, no byte-order mark),
  // duplicate keys refused, unknown keys skipped, integers range-checked ("-0" is no unsigned
  // integer), content hashes checked, records also accepted in array form. Errors read like
  // "missing field `totals` at line 12 column 1".
  static Result<Manifest> parse(std::string_view bytes);
  // The same, for a text whose memory the caller hands back while it is read: now and then,
  // `passed(n)` says that the reader will not look at the first n bytes again.
  static Result<Manifest> parse(std::string_view bytes, const std::function<void(size_t)>& passed);

  // Pretty JSON: two-space indentation, keys in declaration order, no final line feed.
  std::string serialize() const;
  // The same text handed to `sink` in pieces of about a megabyte, in order, so that a large
  // release is written out without ever being whole in memory. Stops at the sink's first
  // error and answers it.
  common::Status serialize_to(const std::function<common::Status(std::string_view)>& sink) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace manifest
