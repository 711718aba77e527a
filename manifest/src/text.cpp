/*
 * Stores immutable texts in reference-counted heap blocks, each text being one pointer to its
 * bytes. The size and the offset back to the block sit just before those bytes, so size, retain
 * and release need nothing else. A text built alone gets its own block, while the builder packs
 * many into shared blocks, each freed when its last reference goes.
 */
#include "manifest/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

namespace manifest {

namespace {

using Refs = std::atomic<uint64_t>;

// A block: its count of references, then texts, each as [size u32][offset u32][bytes][NUL].
constexpr size_t kBlockHeader = 8;
constexpr size_t kTextHeader = 8;
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = size_t{1} << 20;
static_assert(sizeof(Refs) <= kBlockHeader && alignof(Refs) <= alignof(std::max_align_t));

Refs& refs_of(char* block) { return *std::launder(reinterpret_cast<Refs*>(block)); }

char* new_block(size_t size) {
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  new (p) Refs(1);
  return static_cast<char*>(p);
}

void drop(char* block) noexcept {
  if (refs_of(block).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    refs_of(block).~Refs();
    std::free(block);
  }
}

size_t entry_size(std::string_view s) {
  // The limit keeps every offset and block size within 32 bits, even in a block made for one huge
  // text.
  if (s.size() > UINT32_MAX - kLargestBlock) throw std::length_error("manifest::Text");
  return kTextHeader + s.size() + 1;
}

// Writes the text at `at` in `block`; answers its first byte.
const char* put(char* block, size_t at, std::string_view s) {
  const auto size = static_cast<uint32_t>(s.size());
  const auto offset = static_cast<uint32_t>(at + kTextHeader);
  std::memcpy(block + at, &size, 4);
  std::memcpy(block + at + 4, &offset, 4);
  char* bytes = block + offset;
  if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
  bytes[s.size()] = '\0';
  return bytes;
}

// For "abc" first in a block, the header is at 8 and the bytes at 16, so p - 4 holds 16 and p - 16
// is the block.
char* block_of(const char* p) {
  uint32_t offset;
  std::memcpy(&offset, p - 4, 4);
  return const_cast<char*>(p) - offset;
}

}  // namespace

Text::Text(std::string_view s) {
  const size_t need = entry_size(s);
  char* block = new_block(kBlockHeader + need);
  p_ = put(block, kBlockHeader, s);
}

size_t Text::size() const noexcept {
  if (!p_) return 0;
  uint32_t size;
  std::memcpy(&size, p_ - 8, 4);
  return size;
}

void Text::retain() const noexcept {
  if (p_) refs_of(block_of(p_)).fetch_add(1, std::memory_order_relaxed);
}

void Text::release() noexcept {
  if (p_) drop(block_of(p_));
  p_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

TextBlocks::~TextBlocks() {
  if (block_) drop(block_);
}

Text TextBlocks::add(std::string_view s) {
  const size_t need = entry_size(s);
  if (!block_ || size_ - used_ < need) {
    // Blocks double from 4096 bytes up to 1 MiB; a text too big for that gets a block of just its
    // size.
    const size_t next = std::max(std::min(size_ ? size_ * 2 : kFirstBlock, kLargestBlock), kBlockHeader + need);
    char* block = new_block(next);
    // Gives up only the builder's reference; texts still in the old block keep it alive.
    if (block_) drop(block_);
    block_ = block;
    size_ = next;
    used_ = kBlockHeader;
  }
  const char* bytes = put(block_, used_, s);
  used_ += need;
  refs_of(block_).fetch_add(1, std::memory_order_relaxed);
  return Text(bytes, true);
}

}  // namespace manifest
