// A worker's work on one file that needs no more than one maximum chunk in memory: reading a
// small file whole, or chunking a large one through the chunker's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inputs.hpp"
#include "manifest/manifest.hpp"
#include "small_memory.hpp"
#include "writer.hpp"

namespace trovel::store {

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

// Cuts a large file of at most one maximum chunk through the chunker, stores its chunks and
// hashes it whole.
common::Status chunk_large(const inputs::SourceFile& file, uint64_t size, Writer& writer, Outcome& out);

}  // namespace trovel::store
