#include "common/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common {

Result<PageBuffer> PageBuffer::reserve(size_t capacity) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t rounded = capacity == 0 ? page : (capacity + page - 1) / page * page;
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return fail(last_os_error().context(fmt::format("reserving {} bytes", capacity)));
  PageBuffer b;
  b.base_ = static_cast<char*>(p);
  b.capacity_ = capacity;
  b.mapped_ = rounded;
  return b;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, 0)),
      given_(std::exchange(other.given_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (base_) ::munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    given_ = std::exchange(other.given_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (base_) ::munmap(base_, mapped_);
}

bool PageBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) return false;
  if (!bytes.empty()) std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void PageBuffer::give_back_before(size_t pos) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t end = std::min(pos, size_) / page * page;
  if (end <= given_) return;
  // Advice only: should it fail, the pages simply stay.
  (void)::madvise(base_ + given_, end - given_, MADV_DONTNEED);
  given_ = end;
}

}  // namespace common
