#include "chunker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "chunker_tables.hpp"

namespace trovel::chunker {

namespace {

using tables::kGear;

// The gear table used on even positions: each value shifted left by one bit.
constexpr std::array<uint64_t, 256> kGearLs = [] {
  std::array<uint64_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = kGear[i] << 1;
  return t;
}();

constexpr size_t kNoCut = ~size_t{0};

// Walks the byte pairs [i, stop) of a chunk, `at` pointing to the first byte of pair i: the even
// byte with the shifted table and mask, the odd byte with the plain ones. Returns the cut
// length, or kNoCut with `i` and `hash` advanced to `stop`. Unrolled by four pairs; the only
// branches are the mask tests.
inline size_t walk(const uint8_t* at, size_t& i_io, size_t stop, uint64_t& hash_io, uint64_t mask_ls, uint64_t mask) {
  size_t i = i_io;
  const size_t first = i;
  uint64_t h = hash_io;
#define TROVEL_STEP(k)                                               \
  h = (h << 2) + kGearLs[p[2 * (k)]];                                \
  if (__builtin_expect((h & mask_ls) == 0, 0)) return 2 * (i + (k)); \
  h += kGear[p[2 * (k) + 1]];                                        \
  if (__builtin_expect((h & mask) == 0, 0)) return 2 * (i + (k)) + 1;
  while (i + 4 <= stop) {
    const uint8_t* p = at + 2 * (i - first);
    TROVEL_STEP(0)
    TROVEL_STEP(1)
    TROVEL_STEP(2)
    TROVEL_STEP(3)
    i += 4;
  }
  while (i < stop) {
    const uint8_t* p = at + 2 * (i - first);
    TROVEL_STEP(0)
    ++i;
  }
#undef TROVEL_STEP
  i_io = i;
  hash_io = h;
  return kNoCut;
}

// walk() over a chunk held in two parts, `head` then `tail`.
inline size_t walk_parts(std::span<const uint8_t> head, std::span<const uint8_t> tail, size_t& i, size_t stop,
                         uint64_t& hash, uint64_t mask_ls, uint64_t mask) {
  const size_t split = head.size();
  if (i < split / 2) {
    if (size_t c = walk(head.data() + 2 * i, i, std::min(stop, split / 2), hash, mask_ls, mask); c != kNoCut) return c;
  }
  if (i >= stop) return kNoCut;
  if (split % 2 == 1 && i == split / 2) {
    // The pair made of the head's last byte and the tail's first.
    hash = (hash << 2) + kGearLs[head[split - 1]];
    if ((hash & mask_ls) == 0) return 2 * i;
    hash += kGear[tail[0]];
    if ((hash & mask) == 0) return 2 * i + 1;
    if (++i >= stop) return kNoCut;
  }
  return walk(tail.data() + (2 * i - split), i, stop, hash, mask_ls, mask);
}

}  // namespace

Cutter::Cutter(Params params) : params_(params) {
  const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(params.avg_size))));
  const auto mask_at = [](int b) { return tables::kMasks[static_cast<size_t>(std::clamp(b, 0, 25))]; };
  mask_s_ = mask_at(bits + 1);
  mask_l_ = mask_at(bits - 1);
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

size_t Cutter::cut(const uint8_t* data, size_t left) const { return cut({data, left}, {}); }

size_t Cutter::cut(std::span<const uint8_t> head, std::span<const uint8_t> tail) const {
  Scan scan;
  return *resume(scan, head, tail, /*at_end=*/true);
}

std::optional<size_t> Cutter::resume(Scan& scan, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                     bool at_end) const {
  const size_t held = head.size() + tail.size();
  const size_t min = params_.min_size;
  // With max_size bytes held, what follows them cannot change the cut.
  const bool whole = at_end || held >= params_.max_size;
  if (held <= min) return whole ? std::optional<size_t>(held) : std::nullopt;
  // The rule walks the pairs below center / 2 with the small mask, then those below end / 2
  // with the large one. While more input may follow, the bytes held are walked with the masks
  // the whole input gives them: center and end are at least what is held, or avg_size.
  const size_t end = std::min(held, params_.max_size);
  const size_t center = std::min(held, params_.avg_size);
  if (!scan.started) scan = {true, min / 2, 0};
  if (size_t c = walk_parts(head, tail, scan.pair, center / 2, scan.hash, mask_s_ls_, mask_s_); c != kNoCut) return c;
  if (size_t c = walk_parts(head, tail, scan.pair, end / 2, scan.hash, mask_l_ls_, mask_l_); c != kNoCut) return c;
  if (whole) return end;
  return std::nullopt;
}

std::vector<Cut> cuts(std::span<const uint8_t> data, const Cutter& cutter) {
  std::vector<Cut> out;
  size_t at = 0;
  while (at < data.size()) {
    const size_t len = cutter.cut(data.data() + at, data.size() - at);
    out.push_back({at, len});
    at += len;
  }
  return out;
}

common::Status stream(const common::Fd& fd, const Cutter& cutter, Buffer& buffer, const ChunkSink& on_chunk) {
  const size_t cap = cutter.params().max_size;
  uint8_t* buf = buffer.reserve(cap);
  size_t start = 0;   // first byte not yet cut
  size_t filled = 0;  // end of the bytes held
  bool eof = false;
  for (;;) {
    // A cut needs max_size bytes, or everything that is left. The unconsumed tail moves to
    // the front only then, so an input no larger than the buffer is never moved.
    if (!eof && filled - start < cap) {
      if (start > 0) {
        std::memmove(buf, buf + start, filled - start);
        filled -= start;
        start = 0;
      }
      auto n = fd.read_full(buf + filled, cap - filled);
      if (!n) return common::fail("chunker error: " + n.error().message());
      eof = *n < cap - filled;
      filled += *n;
    }
    if (filled == start) return {};
    const size_t len = cutter.cut(buf + start, filled - start);
    TRY_STATUS(on_chunk(std::span<const uint8_t>(buf + start, len)));
    start += len;
  }
}

}  // namespace trovel::chunker
