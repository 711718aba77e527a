/*
 * Carves slots one after another out of fixed-size mapped blocks. take() advances the current
 * block's fill mark and counts a user, give_back() lowers that count, and a block without users
 * that is no longer current goes to the free list. Memory is unmapped only on destruction, so
 * slots must not outlive the object.
 */
#include "small_memory.hpp"

#include <sys/mman.h>

namespace trovel::store {

SmallMemory::~SmallMemory() {
  for (const auto& b : blocks_) ::munmap(b.base, kBlockSize);
}

SmallMemory::Slot SmallMemory::take(size_t size) {
  std::lock_guard lock(mutex_);
  if (current_ == kNone || blocks_[current_].used + size > kBlockSize) {
    if (current_ != kNone) {
      const size_t old = current_;
      current_ = kNone;
      // give_back() passes over the current block, so one whose users left earlier must be
      // recycled here or it would never be reused.
      if (blocks_[old].users == 0) recycle(old);
    }
    if (!free_.empty()) {
      current_ = free_.back();
      free_.pop_back();
    } else {
      void* base = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) return {};
      ::madvise(base, kBlockSize, MADV_HUGEPAGE);
      blocks_.push_back({static_cast<char*>(base), 0, 0});
      current_ = blocks_.size() - 1;
    }
  }
  Block& b = blocks_[current_];
  Slot slot{b.base + b.used, current_};
  b.used += size;
  ++b.users;
  return slot;
}

void SmallMemory::give_back(size_t block) {
  std::lock_guard lock(mutex_);
  if (--blocks_[block].users == 0 && block != current_) recycle(block);
}

void SmallMemory::recycle(size_t block) {
  blocks_[block].used = 0;
  free_.push_back(block);
}

}  // namespace trovel::store
