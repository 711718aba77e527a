// The content store writer: small files go into bundles of about 30 MiB, large files through
// the chunker; every chunk and bundle is written once under its BLAKE3 name.
//
// Store layout under a root: "{first two hex digits}/{all 64 hex digits}", the object's exact
// bytes; "{64 digits}.tmp" beside it only while it is written (temporary, then rename; the
// store is flushed once at the end, before the manifest). A bundle is written to
// "bundle-{process id}-{0 or 1}.tmp" in the root as its members arrive, and renamed once its
// hash is known, so that nothing of it is held in memory; a later run removes those of
// processes that are gone.
//
// `pack` spreads the reading, hashing and writing of files over worker threads, and folds the
// results in list order, so its result, the store and the hash cache are the same as those of
// a run that handles the files one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hash_cache.hpp"
#include "inputs.hpp"
#include "manifest/manifest.hpp"

namespace trovel::store {

namespace fs = std::filesystem;

// The records handed to the manifest writer carry exactly the manifest's fields.
using PackedBlob = manifest::Blob;
using PackedBundle = manifest::Bundle;

struct PackResult {
  std::vector<PackedBlob> blobs;      // in order of first appearance of each content
  std::vector<PackedBundle> bundles;  // in flush order
};

// Files of this size or more are chunked; smaller ones are bundled.
inline constexpr uint64_t kLargeFileSize = 1048576;
// A bundle is flushed once its pending content reaches this many bytes.
inline constexpr uint64_t kBundleThreshold = 31457280;

struct Options {
  unsigned threads = 0;  // worker threads; 0: one per core
  // The hash cache, read already from `hash_cache`; otherwise pack() reads it.
  std::optional<hash_cache::HashCache> cache;
};

// Packs `files` (in list order) into "{output}/store", skipping objects present there or in
// `upstream`, consulting and then saving the hash cache when `hash_cache` names one. Prints
// "packed {} blobs, {} bundles" on standard error on success. Errors are passed on without
// added context (system texts name no path). The list is taken over, so that each file's texts
// go as its records are made.
common::Result<PackResult> pack(std::vector<inputs::SourceFile> files, const fs::path& output,
                                const std::optional<fs::path>& upstream, const std::optional<fs::path>& hash_cache,
                                Options options = {});

// Whether an object of that hash exists under a store's root (links followed).
bool in_store(const fs::path& root, const manifest::ContentHash& hash);

// What lies under an object's name in a store, judged by reading it: nothing, the object's
// exact bytes (its size and BLAKE3 digest), or anything else (other bytes, a folder, a FIFO,
// or a link when links are not followed: nothing but a sound object is ever taken as one).
enum class Held { Missing, Sound, Damaged };
struct Examined {
  Held held = Held::Missing;
  std::string why;  // Damaged: what is wrong with it
};
Examined examine(const fs::path& root, const manifest::ContentHash& hash, uint64_t size, bool follow_links);

}  // namespace trovel::store
