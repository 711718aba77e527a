// Memory for small files' contents: blocks that are mapped once (as huge pages where the
// system allows) and handed out again once every file in them is done with, so that reading a
// file seldom touches fresh pages. Slots are taken by one thread (in list order); they are given
// back from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace trovel::store {

class SmallMemory {
 public:
  static constexpr size_t kBlockSize = 2ull << 20;  // one 2 MiB huge page

  SmallMemory() = default;
  ~SmallMemory();
  SmallMemory(const SmallMemory&) = delete;
  SmallMemory& operator=(const SmallMemory&) = delete;

  struct Slot {
    char* data = nullptr;
    size_t block = 0;
  };

  // `size` bytes (at most kBlockSize); a null slot when no memory could be mapped.
  Slot take(size_t size);

  // One slot of `block` is no longer needed.
  void give_back(size_t block);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Block {
    char* base;
    size_t used;
    size_t users;
  };
  void recycle(size_t block);

  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::vector<size_t> free_;
  size_t current_ = kNone;
};

}  // namespace trovel::store
