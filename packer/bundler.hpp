// Small-file bundling: the contents folded in list order gather as the pending bundle, whose
// bytes are copied into pieces (the members' memory given back at once) that workers hash and
// write (bundle_job.hpp); the bundle is closed once it holds kBundleThreshold bytes. One bundle
// is published at a time; the next one fills meanwhile.
//
// The folding thread waits for a free piece (pieces.take()) and, under the bundler's own lock,
// for the end of the bundle being published.
#pragma once

#include <atomic>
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
  // `hash`), held in block `block` of the small-file memory, which is given back once it is
  // copied. Closes the bundle when it reaches the threshold.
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
    uint32_t blob;
    BundleJob::Source source;  // to read it again, should its bundle be missing
  };
  std::shared_ptr<BundleJob> open_job();

  // Copies bytes to the end of the pending bundle, handing full pieces over as more follow.
  void append(std::string_view bytes);

  // Hands the filled piece to a worker; `last`: the bundle's last piece.
  void hand_piece(bool last);

  // Closes the pending list as one bundle. The naming of its temporary runs on a worker once
  // its pieces are in.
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
  PiecePool pieces_;
  PiecePool::Piece piece_;               // the pending bundle's last piece, while it fills
  std::shared_ptr<BundleJob> open_job_;  // the pending bundle's, once a piece was handed out
  std::vector<std::vector<uint32_t>> bundles_;
  std::vector<std::shared_ptr<BundleJob>> jobs_;
  // Whether the last bundle known was in the store already: the next is then expected there
  // too (a re-pack of the same files), and only hashed until it is known.
  std::atomic<bool> expect_present_;

  std::mutex mutex_;
  std::condition_variable idle_;  // a bundle's publishing ended
  size_t publishing_ = 0;         // bundles being published
  std::optional<common::Error> error_;
};

}  // namespace trovel::store
