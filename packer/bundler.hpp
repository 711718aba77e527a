// Small-file bundling: the contents folded in list order gather as the pending bundle, whose
// members are hashed and written to its temporary on a worker in segments as they arrive (their
// memory given back as soon as they are written), and which is closed once it holds
// kBundleThreshold bytes. One bundle is written at a time; the next one fills meanwhile.
//
// Its own lock guards the two things the folding thread waits for: room in the write-behind
// (members handed over and not yet written) and the end of the bundle being written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bundle_job.hpp"
#include "common/error.hpp"
#include "common/workers.hpp"
#include "file_list.hpp"
#include "small_memory.hpp"
#include "writer.hpp"

namespace trovel::store {

class Bundler {
 public:
  // `store_exists`: whether the output store exists, so that the first bundle is expected
  // in it (a re-pack) and only hashed until it is known to be missing.
  Bundler(const FileList& files, Writer& writer, SmallMemory& memory, bool store_exists)
      : files_(files), writer_(writer), memory_(memory), expect_present_(store_exists) {}

  // The pool that hashes and writes; set before the first add().
  void start(common::WorkerPool& pool) { pool_ = &pool; }

  // One more member of the pending bundle: the content of `blob` (of file `file`, with hash
  // `hash`), held in block `block` of the small-file memory until it is written. Closes the
  // bundle when it reaches the threshold.
  common::Status add(std::string_view bytes, size_t block, uint32_t blob, uint32_t file, const ContentHash& hash);

  // After the last file: closes the pending bundle, when there is one and `close_last`.
  // Waits for every bundle write, and answers the first that failed.
  common::Status finish(bool close_last);

  // Each bundle's member blobs, in order, and its hash, in flush order.
  const std::vector<std::vector<uint32_t>>& members() const { return bundles_; }
  const ContentHash& hash(size_t bundle) const { return jobs_[bundle]->hash; }
  void let_go_members();

 private:
  struct Member {
    std::string_view bytes;
    size_t block;
    uint32_t blob;
    BundleJob::Source source;  // to read it again, should its bundle be missing
  };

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
  // run on a worker.
  void close();
  // The worker's part of close(): the bundle's object, written unless a sound copy is there.
  common::Status publish(BundleJob& job);

  // Writes a hash-only bundle that turned out to be missing: its members read again.
  common::Status write_again(BundleJob& job);

  const FileList& files_;
  Writer& writer_;
  SmallMemory& memory_;
  common::WorkerPool* pool_ = nullptr;

  std::vector<Member> pending_;
  uint64_t pending_bytes_ = 0;
  size_t unhashed_from_ = 0;  // first pending member not handed to a segment
  uint64_t unhashed_bytes_ = 0;
  std::shared_ptr<BundleJob> open_job_;  // the pending bundle's, once a segment was hashed
  std::vector<std::vector<uint32_t>> bundles_;
  std::vector<std::shared_ptr<BundleJob>> jobs_;
  // Whether the last bundle known was in the store already: the next is then expected there
  // too (a re-pack of the same files), and only hashed until it is known.
  std::atomic<bool> expect_present_;

  std::mutex mutex_;
  std::condition_variable room_;  // unwritten_bytes_ went down
  std::condition_variable idle_;  // a bundle write ended
  uint64_t unwritten_bytes_ = 0;  // in segments handed over
  size_t writes_ = 0;             // bundles being written
  std::optional<common::Error> error_;
};

}  // namespace trovel::store
