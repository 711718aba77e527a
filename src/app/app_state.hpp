// The process-wide state every subsystem reaches: the session, the per-channel install locks,
// the game link port, the game instances, the self-update status and the settings store.
// Built once at start-up and never replaced; each part is a shared handle that a task may
// keep on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/paths.hpp"
#include "settings/store.hpp"

namespace gamelink {
class InstanceTable;
}

namespace app {

// A value behind a mutex; `with` runs a short step on it under the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The signed-in player as the launcher keeps it and shows it to the pages.
struct LauncherUser {
  int64_t id = 0;
  std::string login;
  std::string nickname;
  int32_t role = 0;
  bool beta_access = false;

  // {"id","login","nickname","role","betaAccess"}.
  nlohmann::ordered_json to_json() const;
};

// The session; created empty, never written to disk.
struct AuthState {
  std::optional<int64_t> access_expires_at;  // Unix seconds
  std::optional<std::string> access_token;
  std::optional<LauncherUser> user;
  std::optional<std::string> pending_login_state;
};

// The self-update status as the pages see it.
struct UpdaterStatus {
  std::string current_version = "1.2.0";
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  bool min_version_violation = false;
  bool auto_installing = false;
  bool installing = false;
  uint64_t bytes_done = 0;
  std::optional<uint64_t> bytes_total;
  bool finished = false;
  std::optional<std::string> error;

  // The ten keys in order, absent values as null.
  nlohmann::ordered_json to_json() const;
};

// The one holder of the UpdaterStatus. Every change goes through `mutate`, which answers a
// copy of the changed status.
class UpdaterState {
 public:
  UpdaterStatus copy() const;
  UpdaterStatus mutate(const std::function<void(UpdaterStatus&)>& change);

 private:
  mutable std::mutex mu_;
  UpdaterStatus status_;
};

// A channel's install lock: one permit, held across a whole install run or verification.
// It may be released by another thread than the one that took it.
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

class AppState {
 public:
  explicit AppState(std::shared_ptr<settings::SettingsStore> settings);
  static std::shared_ptr<AppState> create(std::shared_ptr<settings::SettingsStore> settings);

  // The install lock of a key (a channel label), created on first use; the same key always
  // gives the same lock. Any text is accepted and entries are never removed.
  std::shared_ptr<InstallLock> install_lock_for(std::string_view key);
  std::shared_ptr<InstallLock> install_lock_for(game::Channel channel) {
    return install_lock_for(channel.label());
  }

  const std::shared_ptr<Locked<AuthState>> auth;
  // 0 until the game link server listens; then its port, written once.
  const std::shared_ptr<std::atomic<uint16_t>> game_link_port;
  // The game clients started by this launcher (filled in by the game link).
  std::shared_ptr<gamelink::InstanceTable> instances;
  const std::shared_ptr<UpdaterState> updater;
  const std::shared_ptr<settings::SettingsStore> settings;

 private:
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<InstallLock>, std::less<>> install_locks_;
};

}  // namespace app
