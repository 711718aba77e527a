// A worker's result for one file, and the reading of a small file whole.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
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

// What a file's metadata said when the run planned it. A file read while it is written in
// place keeps its size but not its times: the bytes read may mix old and new content.
struct Stamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
Stamp stamp_of(const struct stat& st);

// The text of a file whose size changed between its metadata and its read.
std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got);

// After every byte of `file` was read through `fd`: fails with "{path} changed while it was
// packed" unless its metadata is still `planned`.
common::Status expect_unchanged(const inputs::SourceFile& file, const common::Fd& fd, const Stamp& planned);

// Reads a small file whole into its slot and hashes it.
common::Status read_small(const inputs::SourceFile& file, const Stamp& planned, Outcome& out);

}  // namespace trovel::store
