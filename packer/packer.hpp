// The run of `pack`: plans every file in list order, hands the reading, hashing and writing to
// worker threads, and folds their results in list order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "large_files.hpp"
#include "bundle_job.hpp"
#include "file_list.hpp"
#include "file_work.hpp"
#include "hash_cache.hpp"
#include "common/workers.hpp"
#include "small_memory.hpp"
#include "store.hpp"
#include "writer.hpp"

namespace trovel::store {

using hash_cache::CachedFile;
using hash_cache::HashCache;

// What the run does with one file, decided in list order before any file is read.
enum class Step {
  Small,    // read and hash; bundled
  Chunk,    // large: read through the chunker
  Trusted,  // large: the hash cache's entry stands for it
  Cached,   // large: same key as an earlier file of this run, whose result stands for it
};

constexpr uint32_t kNone = ~uint32_t{0};

struct Plan {
  Stamp stamp;             // as planned: the file must still be so once it is read
  uint32_t large = kNone;  // large files: their LargePlan
  Step step = Step::Small;
};

struct LargePlan {
  std::string key;                               // the hash-cache key
  std::optional<hash_cache::FileIdentity> file;  // recorded with the entry made for it
  CachedFile trusted;                            // Step::Trusted
};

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
  struct Meta {
    struct stat st {};
    int err = 0;  // errno of a failed stat
  };

  // Whether a sound copy of every chunk of a hash-cache entry is in the store or upstream.
  bool chunks_present(const CachedFile& entry);

  // Every file's metadata, read by the workers (the plan is still made in list order).
  std::vector<Meta> stat_all(common::WorkerPool& pool);

  // Runs the workers over the planned files and folds each result in order.
  common::Status fold_all(common::WorkerPool& pool, bool stopped);

  Outcome& outcome(size_t i) { return outcomes_[i % outcomes_.size()]; }

  uint64_t small_bytes(size_t i) const { return plans_[i].step == Step::Small ? plans_[i].stamp.size : 0; }

  // Hands the files [first, end) to one worker (several only when all are small).
  void dispatch(common::WorkerPool& pool, size_t first, size_t end);

  // One file's result, in list order.
  common::Status fold(size_t i);

  // Adds file `i` to the blob of its content, when there is one already.
  bool add_file(size_t i, const ContentHash& hash);

  uint32_t add_blob(size_t file, const ContentHash& hash, uint64_t size, uint32_t chunks);

  // The manifest's records, made from the compact ones once the working memory is gone.
  PackResult result();

  // Two different contents must not be installed at one place. The places met more than once
  // are found before the fold, from a sorted list of every place's hash (its platform and
  // path) that is let go at once, so that no table of places is held while files are read;
  // places whose hashes collide are told apart by their texts.
  void find_overlaps();
  // Whether file `i` (of content `hash`) may go where earlier files went.
  common::Status check_overlaps(size_t i, const ContentHash& hash);
  std::string i_path(size_t i) const { return inputs::lossy_text(files_.path(i)); }

  // The pending members not yet handed over, with the memory blocks that hold them.
  BundleJob::Segment take_segment();

  std::shared_ptr<BundleJob> open_job();

  // Hands the pending members not yet written to a worker, which feeds them to the bundle's
  // hasher and temporary after the earlier segments and then lets their memory go.
  void hash_segment();

  // Segments handed over and not yet written hold their members' memory: when the disk is
  // slower than the reads, the folding waits for it rather than let them pile up.
  uint64_t hand_over(const BundleJob::Segment& segment);
  void written_back(uint64_t bytes);

  // Closes the pending list as one bundle. Its last segment and the naming of its temporary
  // run on a worker; the hash is filled into the records once every bundle is done.
  common::Status flush();

  void wait_bundle_writes();

  // Writes a hash-only bundle that turned out to be missing: its members read again.
  common::Status write_again(BundleJob& job);

  FileList& files_;  // let go of as the manifest's records are made
  fs::path root_;
  const std::optional<fs::path>& upstream_;
  HashCache& cache_;
  Writer writer_;
  unsigned threads_;
  LargeFiles large_files_;

  std::vector<Plan> plans_;
  std::vector<Outcome> outcomes_;
  std::atomic<bool> cancelled_{false};
  common::WorkerPool* pool_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  size_t bundle_writes_ = 0;
  uint64_t unwritten_bytes_ = 0;  // in segments handed over
  std::optional<common::Error> bundle_error_;
  std::vector<std::shared_ptr<BundleJob>> bundle_jobs_;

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
  std::vector<std::vector<uint32_t>> bundles_;  // each bundle's member blobs, in order
  BlobIndex index_;
  std::vector<LargePlan> large_;
  // A small file waiting for its bundle, its content in memory_.
  struct Member {
    std::string_view bytes;
    size_t block;
    uint32_t blob;
  };
  std::unique_ptr<SmallMemory> memory_ = std::make_unique<SmallMemory>();
  std::vector<Member> pending_;
  std::shared_ptr<BundleJob> open_job_;  // the pending bundle's, once a segment was hashed
  // Whether the last bundle known was in the store already: the next is then expected there too
  // (a re-pack of the same files), and only hashed until it is known. At first: whether the
  // store exists.
  std::atomic<bool> bundle_present_{false};
  size_t unhashed_from_ = 0;  // first pending member not handed to a segment
  uint64_t unhashed_bytes_ = 0;
  uint64_t pending_bytes_ = 0;
  // A destination of a file at a place where an earlier file goes too, in list order.
  struct Overlap {
    uint32_t file;
    uint32_t rank;     // among the file's destinations
    uint32_t earlier;  // the first file put at that place
    auto operator<=>(const Overlap&) const = default;
  };
  std::vector<Overlap> overlaps_;
  size_t next_overlap_ = 0;
  std::vector<uint32_t> file_blob_;  // blob of each folded file
};

}  // namespace trovel::store
