// The run of `pack`: plans every file in list order (plan.hpp), hands the reading, hashing and
// writing to worker threads, and folds their results in list order into the run's records;
// small contents go on to the bundler (bundler.hpp), every file's places past the overlap check
// (overlaps.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bundler.hpp"
#include "common/workers.hpp"
#include "file_list.hpp"
#include "file_work.hpp"
#include "hash_cache.hpp"
#include "large_files.hpp"
#include "overlaps.hpp"
#include "plan.hpp"
#include "small_memory.hpp"
#include "store.hpp"
#include "writer.hpp"

namespace trovel::store {

// The run's contents by hash: an open-addressing table of indices into the records, four
// bytes a place, sized once for the most contents the run can have (a node-based map costs some
// sixty bytes a content).
class BlobIndex {
 public:
  void reserve(size_t most);
  // The index filed under `hash`, with `hash_of(index)` giving each filed index's hash.
  template <class HashOf>
  uint32_t find(const ContentHash& hash, HashOf&& hash_of) const {
    if (slots_.empty()) return kNone;
    for (size_t at = start(hash);; at = (at + 1) & mask_) {
      if (slots_[at] == kNone || hash_of(slots_[at]) == hash) return slots_[at];
    }
  }
  // Files `index` under `hash`, which is not filed yet.
  void insert(const ContentHash& hash, uint32_t index);
  void swap(BlobIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(mask_, other.mask_);
  }

 private:
  size_t start(const ContentHash& hash) const { return std::hash<ContentHash>{}(hash)&mask_; }
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// Folds the workers' results in list order; owns the run's records.
class Packer {
 public:
  Packer(FileList& files, fs::path root, const std::optional<fs::path>& upstream, HashCache& cache, unsigned threads);

  common::Result<PackResult> run();

 private:
  // Runs the workers over the planned files and folds each result in order.
  common::Status fold_all(common::WorkerPool& pool);

  Outcome& outcome(size_t i) { return outcomes_[i % outcomes_.size()]; }

  uint64_t small_bytes(size_t i) const { return plan_.files[i].step == Step::Small ? plan_.files[i].stamp.size : 0; }

  // Hands the files [first, end) to one worker (several only when all are small).
  void dispatch(common::WorkerPool& pool, size_t first, size_t end);

  // One file's result, in list order.
  common::Status fold(size_t i);

  // Adds file `i` to the blob of its content, when there is one already.
  bool add_file(size_t i, const ContentHash& hash);

  uint32_t add_blob(size_t file, const ContentHash& hash, uint64_t size, uint32_t chunks);

  common::Status check_overlaps(size_t i, const ContentHash& hash);

  // The manifest's records, made from the compact ones once the working memory is gone.
  PackResult result();

  FileList& files_;  // let go of as the manifest's records are made
  fs::path root_;
  const std::optional<fs::path>& upstream_;
  HashCache& cache_;
  Writer writer_;
  unsigned threads_;
  LargeFiles large_files_;
  std::unique_ptr<SmallMemory> memory_ = std::make_unique<SmallMemory>();
  std::unique_ptr<Bundler> bundler_;
  Overlaps overlaps_;

  Plan plan_;
  // The workers' results, a ring in list order; `done` is set under mutex_ and waited for on
  // done_cv_.
  std::vector<Outcome> outcomes_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;

  // A content of the release: its first file, and the others through next_file_.
  struct BlobRecord {
    ContentHash hash;
    uint64_t size;
    uint32_t first_file;
    uint32_t last_file;
    uint32_t chunks;  // large files: in chunk_lists_
    uint32_t bundle;  // small files, once their bundles are known
    uint32_t member;  // small files: the place in their bundle
  };
  std::vector<BlobRecord> blobs_;    // in order of first appearance
  std::vector<uint32_t> next_file_;  // the next file of the same content
  std::vector<std::vector<ContentHash>> chunk_lists_;
  BlobIndex index_;
  std::vector<uint32_t> file_blob_;  // blob of each folded file
};

}  // namespace trovel::store
