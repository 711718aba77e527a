/*
 * Turns one large file into stored chunks and a whole-file hash, with several threads sharing a
 * ring buffer. The reader advances read_end, the calling thread marks off pieces and chunks behind
 * it, and helper jobs hash or store them and then release their bytes for overwriting. Positions
 * are file offsets, reduced modulo the ring size only when memory is touched. Progress passes
 * between the threads under one mutex and one condition variable, and the per-file state must
 * outlive every job that refers to it.
 */
#include "large_files.hpp"

#include <algorithm>
#include <fcntl.h>

namespace trovel::store {

common::Status LargeFiles::chunk(const inputs::SourceFile& file, const Stamp& planned, Outcome& out) {
  const uint64_t size = planned.size;
  std::lock_guard one_at_a_time(run_mutex_);
  if (!helpers_) helpers_ = std::make_unique<common::WorkerPool>(helpers_count_);
  if (!reader_) reader_ = std::make_unique<common::WorkerPool>(1);
  TRY(common::Fd fd, inputs::open_source(file));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Run run;
  run.ring = buffer_.reserve(kRing);
  // The reader and the jobs hold references to run and fd, both locals, so from here on nothing
  // may return before the wait below has ended.
  reader_->submit([this, &run, &fd] { read_all(run, fd); });
  cut_all(run);
  {
    // Every job has ended and the reader has stopped once nothing holds the ring.
    std::unique_lock lock(mutex_);
    // After a failed store the reader may be waiting for room that no further cutting will free;
    // this flag wakes it to finish.
    run.stop = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return run.reader_done && run.jobs_running == 0; });
  }
  // Every chunk was cut before the read that failed, so its failure comes first.
  uint64_t total = 0;
  for (ChunkJob& c : run.chunks) {
    TRY_STATUS(c.status);
    out.chunks.emplace_back(c.hash, c.length);
    total += c.length;
  }
  TRY_STATUS(run.read_status);
  // An empty chunk list fails even when the planned size is 0, so the hash below has at least one
  // piece.
  if (total != size || run.chunks.empty()) return common::fail(size_changed(file, size, total));
  TRY_STATUS(expect_unchanged(file, fd, planned));
  // A file of one piece is one chunk, whose hash is the file's.
  if (run.pieces.size() == 1) {
    out.hash = run.chunks.front().hash;
  } else {
    // A file of 2.5 MiB has pieces of 1, 1 and 0.5 MiB, so three chaining values are joined, in
    // file order.
    std::vector<common::ChainingValue> cvs;
    cvs.reserve(run.pieces.size());
    for (const PieceJob& p : run.pieces) cvs.push_back(p.cv);
    out.hash = ContentHash(common::join_pieces(cvs));
  }
  return {};
}

void LargeFiles::read_all(Run& run, const common::Fd& fd) {
  uint64_t at = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // With 32 MiB read and byte 3 MiB still needed, 32 + 4 - 3 = 33 exceeds the ring and the
      // reader waits; once needed_from reaches 4 MiB it goes on.
      changed_.wait(lock, [&] { return run.stop || at + kRead - run.needed_from() <= kRing; });
      if (run.stop) break;
    }
    // Read without the lock, into room nobody else uses. Only full reads continue the loop, so
    // `at` stays a multiple of kRead and no read crosses the ring's end.
    auto n = fd.read_full(run.ring + at % kRing, kRead);
    std::lock_guard lock(mutex_);
    if (!n) {
      run.read_status = common::fail("chunker error: " + n.error().message());
      run.eof = true;
    } else {
      at += *n;
      run.read_end = at;
      // A short read marks the end. A file of exactly 4 MiB therefore takes a second read, which
      // returns 0 bytes.
      run.eof = *n < kRead;
    }
    changed_.notify_all();
    if (run.eof) break;
  }
  std::lock_guard lock(mutex_);
  // The run may be destroyed once this is seen, so it is the reader's last use of it.
  run.reader_done = true;
  changed_.notify_all();
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> LargeFiles::held(const Run& run, uint64_t offset,
                                                                               uint64_t length) {
  const size_t at = static_cast<size_t>(offset % kRing);
  // For offset 31 MiB and length 2 MiB, the first part is the ring's last 1 MiB and the second its
  // first 1 MiB. Without a wrap the second part is empty.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(length, kRing - at));
  return {{run.ring + at, first}, {run.ring, static_cast<size_t>(length) - first}};
}

void LargeFiles::cut_all(Run& run) {
  static const chunker::Cutter cutter(chunker::kPackParams);
  chunker::Cutter::Scan scan;  // of the chunk from cut_at
  uint64_t scanned_to = 0;     // the bytes the scan has been shown: it waits for more
  for (;;) {
    uint64_t read_end;
    bool eof;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return run.eof || run.failed || run.read_end > scanned_to || run.read_end >= run.next_piece + kPiece;
      });
      if (run.failed || !run.read_status) return;  // reported in file order by the caller
      read_end = run.read_end;
      eof = run.eof;
    }
    while (run.next_piece < read_end && (run.next_piece + kPiece <= read_end || eof)) {
      const uint64_t offset = run.next_piece;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kPiece, read_end - offset));
      PieceJob* job;
      {
        std::lock_guard lock(mutex_);
        // Helpers keep pointers to these jobs; a deque leaves its elements in place when it grows
        // at the end, which a vector would not.
        job = &run.pieces.emplace_back();
        job->offset = offset;
        // Moved under the same lock that adds the job, so needed_from sees these bytes either as
        // not yet cut or as held by a job.
        run.next_piece += len;
      }
      submit(*helpers_, run, [this, &run, job, len] {
        job->cv = common::piece_cv(held(run, job->offset, len).first.data(), len, job->offset);
        std::lock_guard lock(mutex_);
        job->released = true;
      });
    }
    // A chunk goes to the helpers as soon as the bytes read decide its end, so that the ring
    // holds the chunks being stored rather than a maximum chunk read ahead.
    while (run.cut_at < read_end) {
      const auto [head, tail] = held(run, run.cut_at, read_end - run.cut_at);
      const std::optional<size_t> len = cutter.resume(scan, head, tail, eof);
      if (!len) break;
      scan = {};
      ChunkJob* job;
      {
        std::lock_guard lock(mutex_);
        job = &run.chunks.emplace_back();
        job->offset = run.cut_at;
        job->length = *len;
        run.cut_at += *len;
      }
      submit(*helpers_, run, [this, &run, job] { store_chunk(run, *job); });
    }
    // Without this the wait above would return at once on bytes already scanned, and the loop
    // would spin.
    scanned_to = read_end;
    if (eof && run.cut_at == read_end && run.next_piece == read_end) return;
    std::lock_guard lock(mutex_);
    changed_.notify_all();  // the reader may have room again
  }
}

void LargeFiles::store_chunk(Run& run, ChunkJob& job) {
  const auto [head, tail] = held(run, job.offset, job.length);
  const auto text = [](std::span<const uint8_t> s) {
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  };
  common::Blake3 hasher;
  hasher.update(head);
  hasher.update(tail);
  job.hash = ContentHash(hasher.finalize());
  const std::string_view parts[2] = {text(head), text(tail)};
  auto file = writer_.begin(job.hash, std::span<const std::string_view>(parts, tail.empty() ? 1 : 2));
  {
    std::lock_guard lock(mutex_);
    // The reader may overwrite the chunk from here on, so head, tail and parts must not be used
    // below.
    job.released = true;
    changed_.notify_all();
  }
  if (file && *file)
    job.status = writer_.commit(std::move(**file));
  else if (!file)
    job.status = common::fail(std::move(file.error()));
  if (!job.status) {
    std::lock_guard lock(mutex_);
    run.failed = true;
  }
}

void LargeFiles::submit(common::WorkerPool& pool, Run& run, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the pool gets the task, so the final wait cannot see zero while a job is
    // still queued.
    ++run.jobs_running;
  }
  pool.submit([this, &run, task = std::move(task)] {
    task();
    std::lock_guard lock(mutex_);
    --run.jobs_running;
    changed_.notify_all();
  });
}

}  // namespace trovel::store
