// What the run does with each file, decided in list order before any file is read: from every
// file's metadata (read on several threads), its size class, and for a large file its
// hash-cache key and whether a cache entry stands for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "file_list.hpp"
#include "file_work.hpp"
#include "hash_cache.hpp"
#include "writer.hpp"

namespace trovel::store {

using hash_cache::CachedFile;
using hash_cache::HashCache;

enum class Step {
  Small,    // read and hash; bundled
  Chunk,    // large: read through the chunker
  Trusted,  // large: the hash cache's entry stands for it
  Cached,   // large: same key as an earlier file of this run, whose result stands for it
};

constexpr uint32_t kNone = ~uint32_t{0};

struct FilePlan {
  Stamp stamp;             // as planned: the file must still be so once it is read
  uint32_t large = kNone;  // large files: their LargePlan
  Step step = Step::Small;
};

struct LargePlan {
  std::string key;                               // the hash-cache key
  std::optional<hash_cache::FileIdentity> file;  // recorded with the entry made for it
  CachedFile trusted;                            // Step::Trusted
};

struct Plan {
  std::vector<FilePlan> files;  // the files planned, from the first; all of them unless stopped
  std::vector<LargePlan> large;
  std::optional<common::Error> stopped;  // why the file after the last planned one could not be
};

// Plans every file of `files` in list order. An entry of `cache` stands for its file only when
// it was made from that very file and a sound copy of each of its chunks is in the store or
// upstream (`writer` reads them back, on `threads` threads).
Plan make_plan(const FileList& files, const HashCache& cache, Writer& writer, unsigned threads);

}  // namespace trovel::store
