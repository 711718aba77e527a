// The installed release's game files in a compact form kept beside installed-manifest.json
// (root/installed-files.index): the path and blob hash of every macOS destination, in manifest
// order, and the release's version. Verifying many small files then reads a few dozen bytes
// per file instead of the whole manifest text, which costs more than hashing them.
//
// An index belongs to the manifest file it was made from: it records that file's device,
// inode, size and modification and change times, and it is used only while those are still
// installed-manifest.json's. A stale, torn or foreign index is never used: the manifest is
// read instead and the index made again from it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "game/verify.hpp"
#include "manifest/manifest.hpp"

namespace game::file_index {

namespace fs = std::filesystem;

class FileIndex {
 public:
  const std::string& version() const { return version_; }
  // The macOS destinations, in manifest order; their paths point into the index's own bytes.
  std::span<const verify::FileEntry> entries() const { return entries_; }

  // The index in `bytes` when it is whole and was made from a manifest file with `identity`.
  static std::optional<FileIndex> decode(std::vector<char> bytes, std::string_view identity);

 private:
  std::vector<char> bytes_;
  std::string version_;
  std::vector<verify::FileEntry> entries_;
};

// The bytes of the index of `m` for a manifest file with `identity` (see `manifest_identity`).
std::vector<char> encode(const manifest::Manifest& m, std::string_view identity);
// What ties an index to root/installed-manifest.json as it now stands; none when it cannot be
// looked at.
std::optional<std::string> manifest_identity(const fs::path& root);

// Writes root/installed-files.index for `m`, the manifest just written to
// root/installed-manifest.json.
common::Status write(const fs::path& root, const manifest::Manifest& m);
// The index, when one is there and matches the installed manifest.
std::optional<FileIndex> read(const fs::path& root);
// The installed release's files: the index when it matches, else installed-manifest.json read
// whole (the errors of game::install::installed; none when nothing is installed) and the index
// made again from it (a failure to write it is only logged).
common::Result<std::optional<FileIndex>> load(const fs::path& root);
// The installed release's version: from the index when it matches, else from
// installed-manifest.json (the errors of game::install::installed); none when nothing is
// installed. Writes nothing, so it needs no lock.
common::Result<std::optional<std::string>> installed_version(const fs::path& root);

}  // namespace game::file_index
