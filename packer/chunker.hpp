// Content-defined chunking: FastCDC (2020 variant, normalization level 1, gear seed 0).
//
// The cut points depend only on the bytes, so a file cut by one release and the same file cut
// by a later one give the same chunks and the store deduplicates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace trovel::chunker {

struct Params {
  size_t min_size = 0;
  size_t avg_size = 0;
  size_t max_size = 0;
};

// The packer's sizes: 1 MiB, 4 MiB, 16 MiB.
inline constexpr Params kPackParams{size_t{1} << 20, size_t{4} << 20, size_t{16} << 20};

// The cut rule with its masks prepared for one set of sizes.
class Cutter {
 public:
  explicit Cutter(Params params = kPackParams);

  // Length of the chunk that starts at `data`, where `left` bytes of input remain from there;
  // `data` must hold at least min(left, max_size) bytes.
  size_t cut(const uint8_t* data, size_t left) const;
  // The same for input held in two parts (a ring's end, then its start): `head` followed by
  // `tail` are the input left from the chunk's start, or at least max_size bytes of it.
  size_t cut(std::span<const uint8_t> head, std::span<const uint8_t> tail) const;

  // A cut looked for as the input arrives, so that a chunk is known as soon as its end is
  // read: how far the rule has walked the chunk, and its rolling hash there.
  struct Scan {
    bool started = false;
    size_t pair = 0;
    uint64_t hash = 0;
  };
  // Goes on with `scan` over the input from the chunk's start held so far, `head` then
  // `tail`, after which more follows unless `at_end`. The chunk's length, the same as cut()
  // gives with the whole input, once these bytes decide it; none while more are needed. A
  // fresh Scan for each chunk.
  std::optional<size_t> resume(Scan& scan, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                               bool at_end) const;

  const Params& params() const { return params_; }

 private:
  Params params_;
  uint64_t mask_s_, mask_s_ls_, mask_l_, mask_l_ls_;
};

struct Cut {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const Cut&, const Cut&) = default;
};

// Every chunk of an input held in memory, in order.
std::vector<Cut> cuts(std::span<const uint8_t> data, const Cutter& cutter);

// Called with each chunk's bytes, in order; a failure stops the stream and is passed on.
using ChunkSink = std::function<common::Status(std::span<const uint8_t>)>;

// Working memory for stream(): allocated once and reused across calls, its pages touched only
// as input is read into them (so a small input costs little whatever the maximum chunk).
class Buffer {
 public:
  // At least `size` bytes.
  uint8_t* reserve(size_t size) {
    if (size_ < size) {
      data_.reset(new uint8_t[size]);  // left uninitialised on purpose
      size_ = size;
    }
    return data_.get();
  }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Reads `fd` to its end through the cutter. `buffer` (grown to max_size) is the only copy of
// the data held, and an input of at most max_size bytes is read once and cut in place. A
// failed read gives "chunker error: " and the system's text.
common::Status stream(const common::Fd& fd, const Cutter& cutter, Buffer& buffer, const ChunkSink& on_chunk);

}  // namespace trovel::chunker
