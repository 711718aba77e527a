#include "common/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace common {

namespace {

// The size of the system's large pages. A fresh page costs a fault when it is first written,
// and faults are dear (on a virtual machine, several microseconds each): a text of tens of
// megabytes received into small pages spends more time faulting than receiving. Large pages
// take one fault per 2 MiB.
constexpr size_t kLargePage = size_t{2} << 20;

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

Result<PageBuffer> PageBuffer::reserve(size_t capacity) {
  const size_t page = page_size();
  const size_t rounded = capacity == 0 ? page : (capacity + page - 1) / page * page;
  // Reserved with room to start on a large page's boundary; the ends beyond it are unmapped.
  const size_t spare = rounded >= kLargePage ? kLargePage : 0;
  void* p = ::mmap(nullptr, rounded + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                   0);
  if (p == MAP_FAILED) return fail(last_os_error().context(fmt::format("reserving {} bytes", capacity)));
  char* base = static_cast<char*>(p);
  if (spare) {
    const auto at = reinterpret_cast<uintptr_t>(base);
    const size_t lead = (kLargePage - at % kLargePage) % kLargePage;
    if (lead) ::munmap(base, lead);
    if (spare - lead) ::munmap(base + lead + rounded, spare - lead);
    base += lead;
#ifdef MADV_HUGEPAGE
    (void)::madvise(base, rounded, MADV_HUGEPAGE);  // advice only: small pages work as well
#endif
  }
  PageBuffer b;
  b.base_ = base;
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
  // Whole large pages only: handing back part of one would split it into small pages.
  const size_t unit = mapped_ >= kLargePage ? kLargePage : page_size();
  const size_t end = std::min(pos, size_) / unit * unit;
  if (end <= given_) return;
  // Advice only: should it fail, the pages simply stay.
  (void)::madvise(base_ + given_, end - given_, MADV_DONTNEED);
  given_ = end;
}

}  // namespace common
