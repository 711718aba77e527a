// One launcher per user. The first process takes a lock on "launcher.lock" in the launcher's
// data folder and listens on the Unix socket "launcher.sock" beside it. A later start finds
// the lock taken, connects to the socket, asks the running launcher to show its window, and
// ends.
//
// Both sides check who is on the other end (SO_PEERCRED): the running launcher answers only
// a process of its own user, and a new start hands over only to a launcher of its own user.
// The running launcher hears every caller at once, each with a time-out of its own, so silent
// connections never hold back a real second start. The socket is created 0600. The lock is an flock(2) on an open
// descriptor, so a launcher that dies (even by kill -9) frees it; the socket file it leaves is replaced by the next
// one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace platform {

class InstanceLock {
 public:
  // Called on the listener's thread each time a second start of the same user asks for the
  // window.
  using OnSecondStart = std::function<void()>;

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  // Stops listening and frees the lock.
  ~InstanceLock();

  // Starts answering second starts (once).
  void serve(OnSecondStart on_second_start);

  const std::filesystem::path& socket_path() const;

 private:
  struct State;
  explicit InstanceLock(std::shared_ptr<State> state);
  friend common::Result<std::optional<InstanceLock>> claim_or_hand_over(const std::filesystem::path&,
                                                                        std::chrono::milliseconds);
  std::shared_ptr<State> state_;
};

// Takes the lock in `dir` (created if missing) and answers it when this process is the first;
// answers none after a successful hand-over to the running launcher. Fails when the lock file
// or the socket cannot be used, or when the running launcher does not answer within `wait`
// (or belongs to another user).
common::Result<std::optional<InstanceLock>> claim_or_hand_over(const std::filesystem::path& dir,
                                                               std::chrono::milliseconds wait);

}  // namespace platform
