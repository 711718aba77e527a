// A worker's result for one file, and the reading of a small file whole.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inputs.hpp"
#include "manifest/manifest.hpp"
#include "small_memory.hpp"

namespace trovel::store {

using manifest::ContentHash;

// A worker's result for one file.
struct Outcome {
  bool done = false;
  common::Status status;
  SmallMemory::Slot slot;  // small files: where the content was read to (its size + 1 bytes)
  ContentHash hash;
  std::vector<std::pair<ContentHash, uint64_t>> chunks;  // large files
};

// The text of a file whose size changed between its metadata and its read.
std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got);

// Reads a small file whole into its slot and hashes it.
common::Status read_small(const inputs::SourceFile& file, uint64_t size, Outcome& out);

}  // namespace trovel::store
