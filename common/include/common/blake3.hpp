// BLAKE3-256 over the official C implementation, on one thread or, for one big input, on
// several (BLAKE3 is a tree hash: subtrees of a power of two of 1 KiB chunks are hashed on
// workers and their chaining values joined into the same digest).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

using Digest = std::array<uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(const void* data, size_t size);
  void update(std::span<const uint8_t> data) { update(data.data(), data.size()); }
  void update(std::string_view data) { update(data.data(), data.size()); }
  Digest finalize() const;
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest blake3(const void* data, size_t size);
inline Digest blake3(std::string_view data) { return blake3(data.data(), data.size()); }
inline Digest blake3(std::span<const uint8_t> data) { return blake3(data.data(), data.size()); }
// 64 lowercase hexadecimal digits.
std::string digest_hex(const Digest& d);

// Threads worth giving one big input: one per core, at most 16.
unsigned hash_workers();

// The smallest part of an input handed to one worker by default: 1 MiB. A power of two, and a
// multiple of 1 KiB.
inline constexpr size_t kHashUnit = size_t{1} << 20;

// blake3() of the same bytes, computed by `workers` threads (the calling one among them).
// Parts are powers of two of at least `unit` bytes; an input no larger than that is hashed on
// the calling thread alone.
Digest blake3_parallel(const void* data, size_t size, unsigned workers, size_t unit = kHashUnit);

// The digest of an open file's content from offset 0 to its end, by `workers` threads each
// reading its parts of the size the descriptor gives with positioned reads into a small buffer
// of its own; on the calling thread alone when the file is only a few parts long. A file whose
// size changes while it is read is hashed again from the start on one thread, to its end. A
// read failure is the system's text.
Result<Digest> blake3_fd(const Fd& fd, unsigned workers, size_t unit = kHashUnit);
// The same for a descriptor whose size the caller has just read from its fstat (one call
// fewer per file, which counts over many small files).
Result<Digest> blake3_fd(const Fd& fd, uint64_t size, unsigned workers, size_t unit = kHashUnit);

// The tree below the root, for callers that hash the pieces of a stream themselves: pieces of
// one power-of-two size of at least 1 KiB, each cut at a multiple of that size, the last one
// possibly shorter.
using ChainingValue = std::array<uint8_t, 32>;
// The chaining value of one piece that starts `offset` bytes into the input (`size` > 0).
ChainingValue piece_cv(const void* data, size_t size, uint64_t offset);
// The digest from the chaining values of every piece, in order; at least two of them (an input
// of one piece is hashed whole with blake3()).
Digest join_pieces(std::span<const ChainingValue> pieces);

}  // namespace common
