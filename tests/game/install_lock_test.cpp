// The per-channel install locks: one lock per key, released from any thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/install_lock.hpp"

namespace {

// The state letter of a thread of this process ('R' running, 'S' asleep, ...), '?' if unknown.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the name may hold spaces and parentheses
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

TEST(InstallLocks, InstallLocksPerKey) {
  game::InstallLocks locks;
  auto live = locks.for_key("live");
  EXPECT_EQ(live, locks.for_key("live"));
  EXPECT_EQ(live, locks.for_channel(sys::Channel::Live));
  EXPECT_NE(live, locks.for_key("LIVE"));
  EXPECT_NE(live, locks.for_channel(sys::Channel::Beta));

  // Two threads asking for a new key at once get the same lock.
  std::vector<std::shared_ptr<game::InstallLock>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = locks.for_key("beta-race"); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(InstallLocks, InstallLockProbeAndReleaseFromAnotherThread) {
  game::InstallLocks locks;
  auto lock = locks.for_key("live");
  auto held = game::InstallLock::acquire(lock);
  EXPECT_TRUE(lock->is_held());
  EXPECT_FALSE(game::InstallLock::try_acquire(lock).owns());
  // The holder may hand the guard to another thread, which releases it.
  std::thread([g = std::move(held)]() mutable { g.release(); }).join();
  EXPECT_FALSE(lock->is_held());
  auto again = game::InstallLock::try_acquire(lock);
  EXPECT_TRUE(again.owns());
  // A waiter goes on once the holder lets go; the map lookup never waits for the lock.
  std::atomic<bool> waiter_in{false};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    auto g = game::InstallLock::acquire(locks.for_key("live"));
    waiter_in = true;
  });
  // The waiter is asleep in the kernel, the one place acquire() can wait in, or is through.
  for (int i = 0; i < 1000 && !waiter_in && !(waiter_tid && thread_state(waiter_tid) == 'S'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(waiter_in.load());
  again.release();
  waiter.join();
  EXPECT_TRUE(waiter_in.load());
}
