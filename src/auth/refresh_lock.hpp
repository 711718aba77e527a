// The right to refresh the session: one holder at a time, waiters served in the order they
// came, held across a whole refresh (the website call included). A guard may be released on
// another thread than the one that took it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace auth {

class RefreshLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(RefreshLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (lock_) lock_->release();
      lock_ = nullptr;
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    RefreshLock* lock_ = nullptr;
  };

  // Waits for the lock (first come, first served).
  Guard acquire() {
    std::unique_lock l(mu_);
    uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
    return Guard(this);
  }

 private:
  void release() {
    std::lock_guard l(mu_);
    ++serving_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace auth
