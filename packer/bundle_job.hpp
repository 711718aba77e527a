// One bundle being written: its bytes, handed over in pieces of kPiece in order, are hashed on
// workers, several pieces at once, and appended to its temporary strictly in order by whichever
// worker finds the next piece ready (so that one thread at a time writes the file, which the
// file system would make them take turns at anyway). BLAKE3 is a tree hash: each piece gives
// the chaining value of its subtree, and the bundle's hash joins them, the same digest as
// hashing its bytes one after another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "writer.hpp"

namespace trovel::store {

// The memory of the pieces: a few buffers of kPiece, handed out again once written, and no
// more than kMost of them out at once.
class PiecePool {
 public:
  // A power of two of at least 1 KiB, as the tree's pieces must be.
  static constexpr size_t kPiece = size_t{1} << 20;
  // Enough for every worker to hash or write one while the next fills.
  static constexpr size_t kMost = 8;

  struct Piece {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    std::string_view bytes() const { return {data.get(), used}; }
  };

  // A free piece, once fewer than kMost are out: when the disk is slower than the reads, the
  // folding waits for it rather than let pieces pile up.
  Piece take();
  void give_back(Piece piece);

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<char[]>> free_;
  size_t out_ = 0;
};

class BundleJob {
 public:
  explicit BundleJob(PiecePool& pieces) : pieces_(pieces) {}

  unsigned slot = 0;  // of its temporary
  // Its pieces are hashed but not written: the bundle is expected in the store already.
  // Should it be missing, its members are read again from their files (see members).
  bool hash_only = false;
  // Each member's file (its index in the run's list), size and content hash, for that reading.
  struct Source {
    uint32_t file;
    uint64_t size;
    ContentHash hash;
  };
  std::vector<Source> members;
  ContentHash hash;   // once every piece is in (see finish_hash)
  uint64_t size = 0;  // of all its members
  std::optional<common::AtomicFile> file;

  // Counts one more piece, handed out by the folding thread in order; its index.
  size_t hand_out();

  // Hashes piece `index` (at index * kPiece of the bundle; kPiece bytes but for the last
  // piece) and appends it unless hash_only, then gives it back. `only`: the bundle's single
  // piece, whose digest is the bundle's.
  void store_piece(size_t index, PiecePool::Piece piece, bool only, Writer& writer);

  // Once every piece handed out is hashed and written: the bundle's hash, or the first failure
  // to write it.
  common::Status finish_hash();

  common::Status open(Writer& writer);

 private:
  // Appends the ready pieces from the next one in order, while the next one is ready; called
  // with `lock` held, and by one thread at a time.
  void write_ready(std::unique_lock<std::mutex>& lock, Writer& writer);

  PiecePool& pieces_;
  std::mutex mutex_;
  std::condition_variable piece_done_;
  size_t handed_ = 0;
  size_t done_ = 0;                         // hashed, and written unless hash_only
  std::vector<common::ChainingValue> cvs_;  // by piece
  common::Digest only_digest_{};
  std::map<size_t, PiecePool::Piece> ready_;  // hashed, waiting for the earlier ones' write
  size_t next_write_ = 0;
  bool writing_ = false;
  common::Status status_;  // the first failure to write the temporary
};

}  // namespace trovel::store
