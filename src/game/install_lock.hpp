// The per-channel install locks. A channel's lock is one permit, held across a whole install
// run or verification; it may be released by another thread than the one that took it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "sys/channel.hpp"

namespace game {

class InstallLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<InstallLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) {
        lock_->sem_.release();
        lock_.reset();
      }
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    std::shared_ptr<InstallLock> lock_;
  };

  // Waits for the lock.
  static Guard acquire(const std::shared_ptr<InstallLock>& lock) {
    lock->sem_.acquire();
    return Guard(lock);
  }
  // Takes the lock when it is free; an empty guard when it is held.
  static Guard try_acquire(const std::shared_ptr<InstallLock>& lock) {
    if (!lock->sem_.try_acquire()) return Guard();
    return Guard(lock);
  }
  // True while someone holds it (a probe; the answer may be stale at once).
  bool is_held() {
    if (!sem_.try_acquire()) return true;
    sem_.release();
    return false;
  }

 private:
  std::binary_semaphore sem_{1};
};

// The install lock of a key (a channel label), created on first use; the same key always
// gives the same lock. Any text is accepted and entries are never removed.
class InstallLocks {
 public:
  std::shared_ptr<InstallLock> for_key(std::string_view key);
  std::shared_ptr<InstallLock> for_channel(sys::Channel channel) { return for_key(channel.label()); }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<InstallLock>, std::less<>> locks_;
};

}  // namespace game
