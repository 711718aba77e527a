// Handing memory back to the system after a large step. The C library keeps what a thread
// freed in that thread's own pool, where the next step's threads cannot reuse it: without this
// a long run's peak is the sum of its steps' leftovers, not its largest step.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/error.hpp"

namespace common {

// Empties a container and frees what it held. (`c = {}` only clears: it assigns an empty
// list and keeps the capacity.)
template <class Container>
void release(Container& c) noexcept {
  Container().swap(c);
}

inline void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Bytes received in order into a mapping of their own, reserved at its largest size: growing
// never moves (or copies) what it holds, only the pages written take memory, and the pages
// before a position can be handed back while the rest is still read (a reader that passes
// through a large text once needs only what lies ahead of it).
class PageBuffer {
 public:
  // Room for up to `capacity` bytes. Errors: "reserving {capacity} bytes" over the system error.
  static Result<PageBuffer> reserve(size_t capacity);

  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Appends the bytes; false (nothing added) when they do not fit.
  bool append(std::string_view bytes);
  std::string_view view() const { return {base_, size_}; }
  size_t size() const { return size_; }
  // The whole pages before `pos` go back to the system; they read as zero bytes afterwards.
  void give_back_before(size_t pos);

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // as reserved
  size_t mapped_ = 0;    // the mapping's size, a whole number of pages
  size_t given_ = 0;     // bytes from the start already handed back
};

}  // namespace common
