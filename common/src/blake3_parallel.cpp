#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blake3_tree.h"
#include "common/blake3.hpp"
#include "common/workers.hpp"

namespace common {

namespace {

constexpr size_t kChunk = 1024;
// Files of at most this many parts are read on the calling thread.
constexpr uint64_t kMinParts = 3;
// Read buffer of one worker hashing a file: small enough to stay in a core's own cache between
// the copy and the hashing. Hashing the file's own mapping instead (no copy) took four times
// the CPU time of the copy and the hashing together, on one thread as on eight.
constexpr size_t kReadPiece = size_t{256} << 10;

// The chaining value of the subtree over cvs (consecutive siblings' pieces, last possibly
// shorter): the left child holds the largest power of two of them below their count.
ChainingValue join(std::span<const ChainingValue> cvs, bool root) {
  if (cvs.size() == 1) return cvs[0];
  const size_t left = std::bit_floor(cvs.size() - 1);
  const ChainingValue l = join(cvs.first(left), false);
  const ChainingValue r = join(cvs.subspan(left), false);
  ChainingValue out;
  brivane_b3_parent_cv(l.data(), r.data(), root ? 1 : 0, out.data());
  return out;
}

// The part size for `size` bytes over `workers`: a power of two of at least `unit`, giving
// each worker about four parts so that uneven progress evens out.
size_t part_size(uint64_t size, unsigned workers, size_t unit) {
  const uint64_t target = size / (uint64_t{std::max(workers, 1u)} * 4);
  return static_cast<size_t>(
      std::max<uint64_t>(std::bit_ceil(std::max<size_t>(unit, kChunk)), std::bit_ceil(std::max<uint64_t>(target, 1))));
}

// One thread, from the start to the end of the file, `size` bytes long when last looked at
// (UINT64_MAX: not known): a file smaller than the buffer takes one read. Small files are
// hashed on many threads at once: the buffer is on the stack, so that no thread keeps a large
// one in its heap.
Result<Digest> hash_serial(const Fd& fd, uint64_t size = UINT64_MAX) {
  constexpr size_t kSerialPiece = size_t{64} << 10;
  char buf[kSerialPiece];
  Blake3 hasher;
  for (uint64_t at = 0;;) {
    TRY(size_t n, fd.pread_full(buf, kSerialPiece, at, size));
    hasher.update(buf, n);
    at += n;
    if (n < kSerialPiece) break;
  }
  return hasher.finalize();
}

}  // namespace

unsigned hash_workers() {
  // Asked for every file hashed, and the C library reads the count from /sys on each call.
  static const unsigned workers = std::clamp(usable_cpus(), 1u, 16u);
  return workers;
}

ChainingValue piece_cv(const void* data, size_t size, uint64_t offset) {
  ChainingValue out;
  brivane_b3_subtree_cv(static_cast<const uint8_t*>(data), size, offset / kChunk, out.data());
  return out;
}

Digest join_pieces(std::span<const ChainingValue> pieces) { return join(pieces, true); }

Digest blake3_parallel(const void* data, size_t size, unsigned workers, size_t unit) {
  const size_t part = part_size(size, workers, unit);
  if (size <= part) return blake3(data, size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<ChainingValue> cvs((size + part - 1) / part);
  for_each_index(cvs.size(), workers, [&](size_t i) {
    const size_t at = i * part;
    cvs[i] = piece_cv(bytes + at, std::min(part, size - at), at);
  });
  return join_pieces(cvs);
}

namespace {

// The digest of parts read to `size`, unless the file has grown past it meanwhile: then it is
// hashed again from the start on one thread, to its end.
Result<Digest> finish_whole(const Fd& fd, uint64_t size, std::span<const ChainingValue> cvs) {
  char probe;
  TRY(size_t more, fd.pread_full(&probe, 1, size));
  if (more == 0) return join_pieces(cvs);
  return hash_serial(fd);
}

}  // namespace

Result<Digest> blake3_fd(const Fd& fd, unsigned workers, size_t unit) {
  TRY(struct stat st, fd.stat());
  return blake3_fd(fd, static_cast<uint64_t>(st.st_size), workers, unit);
}

Result<Digest> blake3_fd(const Fd& fd, uint64_t size, unsigned workers, size_t unit) {
  const size_t part = part_size(size, workers, unit);
  // A file of a few parts is not worth starting threads for.
  if (workers <= 1 || size <= kMinParts * part) return hash_serial(fd, size);

  std::vector<ChainingValue> cvs((size + part - 1) / part);
  std::atomic<bool> changed{false};
  const size_t piece = std::min(part, kReadPiece);
  std::optional<Error> failure;
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  for_each_index(cvs.size(), workers, [&](size_t i) {
    if (failed.load(std::memory_order_relaxed) || changed.load(std::memory_order_relaxed)) return;
    thread_local std::vector<uint8_t> buf;
    buf.resize(std::max(buf.size(), piece));
    const uint64_t start = uint64_t{i} * part;
    const uint64_t end = std::min<uint64_t>(start + part, size);
    std::vector<ChainingValue> pieces;
    pieces.reserve((end - start + piece - 1) / piece);
    for (uint64_t at = start; at < end; at += piece) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, end - at));
      auto got = fd.pread_full(buf.data(), want, at);
      if (!got) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(got.error());
        failed = true;
        return;
      }
      if (*got != want) {
        changed = true;
        return;
      }
      pieces.push_back(piece_cv(buf.data(), want, at));
    }
    cvs[i] = join(pieces, false);
  });
  if (failure) return fail(std::move(*failure));
  if (changed) return hash_serial(fd);
  return finish_whole(fd, size, cvs);
}

}  // namespace common
