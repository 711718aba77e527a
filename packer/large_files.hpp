// Large files are read, cut and hashed on separate threads: a reader fills a ring buffer, the
// calling thread cuts chunks in it, and helper threads hash, write and name the chunks and hash
// the whole file in pieces. Bytes never move in
// the ring; a chunk that runs over its end is cut, hashed and written in two parts. One file at
// a time, whatever its size, so that the ring is the run's only chunker buffer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "chunker.hpp"
#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "file_work.hpp"
#include "common/workers.hpp"
#include "writer.hpp"

namespace trovel::store {

class LargeFiles {
 public:
  // The whole file is hashed in pieces of this size, cut at multiples of it.
  static constexpr size_t kPiece = size_t{1} << 20;
  // Bytes read at once; a piece never spans two reads.
  static constexpr size_t kRead = size_t{4} << 20;
  // Bytes of the file held at once: the chunk being cut (a maximum chunk at most), what is
  // read ahead, and the chunks being hashed and written, which wait on the disk: room for
  // about one per helper. A multiple of kRead.
  static constexpr size_t kRing = size_t{32} << 20;
  static_assert(kRing % kRead == 0 && kRead % kPiece == 0);

  LargeFiles(Writer& writer, unsigned helpers) : writer_(writer), helpers_count_(std::max(1u, helpers)) {}

  // Cuts, hashes and stores the file planned as `planned`; fails when it changed meanwhile.
  common::Status chunk(const inputs::SourceFile& file, const Stamp& planned, Outcome& out);

  // Every file is done: the ring goes.
  void let_go() { buffer_ = chunker::Buffer{}; }

 private:
  struct ChunkJob {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool released = false;  // its bytes in the ring may be overwritten
    ContentHash hash;
    common::Status status;
  };
  struct PieceJob {
    uint64_t offset = 0;
    bool released = false;
    common::ChainingValue cv{};
  };
  // One file's state; guarded by mutex_ but for what one thread alone touches.
  struct Run {
    uint8_t* ring = nullptr;
    uint64_t read_end = 0;  // file offset read up to
    bool eof = false;       // read_end is the end, or a read failed
    common::Status read_status;
    bool reader_done = false;
    bool stop = false;        // the reader must stop
    bool failed = false;      // a chunk could not be stored: no more cutting
    uint64_t cut_at = 0;      // first byte not yet in a chunk (the cutter's)
    uint64_t next_piece = 0;  // first byte not yet in a piece (the cutter's)
    std::deque<ChunkJob> chunks;
    std::deque<PieceJob> pieces;
    size_t chunks_released = 0;  // chunks before this one are all released
    size_t pieces_released = 0;
    size_t jobs_running = 0;

    // The first byte still needed in the ring.
    uint64_t needed_from() {
      while (chunks_released < chunks.size() && chunks[chunks_released].released) ++chunks_released;
      while (pieces_released < pieces.size() && pieces[pieces_released].released) ++pieces_released;
      uint64_t from = std::min(cut_at, next_piece);
      if (chunks_released < chunks.size()) from = std::min(from, chunks[chunks_released].offset);
      if (pieces_released < pieces.size()) from = std::min(from, pieces[pieces_released].offset);
      return from;
    }
  };

  // The reader: fills the ring ahead of what is still needed, one kRead at a time.
  void read_all(Run& run, const common::Fd& fd);

  // The bytes [offset, offset + length) of the file, as held in the ring (in two parts when
  // they run over its end).
  static std::pair<std::span<const uint8_t>, std::span<const uint8_t>> held(const Run& run, uint64_t offset,
                                                                            uint64_t length);

  // The cutter: hands out pieces and chunks as the bytes they need arrive.
  void cut_all(Run& run);

  // Hashes a chunk and writes it to its temporary, then lets its bytes in the ring go and names
  // the object.
  void store_chunk(Run& run, ChunkJob& job);

  void submit(common::WorkerPool& pool, Run& run, std::function<void()> task);

  Writer& writer_;
  unsigned helpers_count_;
  std::mutex run_mutex_;
  std::unique_ptr<common::WorkerPool> helpers_;
  std::unique_ptr<common::WorkerPool> reader_;
  chunker::Buffer buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace trovel::store
