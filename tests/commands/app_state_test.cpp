// AppState's parts and the process environment behind its lock.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "sys/environment.hpp"

namespace {
// Each call builds a new store and a new state, so a test can change locks or updater status
// without another test seeing it. The path names no real file, and the defaults are handed in
// directly.
std::shared_ptr<app::AppState> make_state() {
  auto store = std::make_shared<settings::SettingsStore>("/nonexistent/launcher-settings.json",
                                                         settings::LauncherSettings::defaults());
  return app::AppState::create(store);
}
}  // namespace

TEST(AppState, StartValues) {
  auto s = make_state();
  EXPECT_EQ(s->game_link_port->load(), 0);
  auto auth = s->session->copy();
  EXPECT_FALSE(auth.access_token || auth.access_expires_at || auth.user || auth.pending_login_state);
  // Comparing the dumped text pins the key order and the explicit nulls as well as the values. The
  // version is part of it, so this string has to move with the launcher's version.
  EXPECT_EQ(s->updater->copy().to_json().dump(),
            R"({"current_version":"1.2.0","available_version":null,"notes":null,"min_version_violation":false,)"
            R"("auto_installing":false,"installing":false,"bytes_done":0,"bytes_total":null,"finished":false,)"
            R"("error":null})");
  // `mutate` returns the status after the change; the copy taken next shows that the change was
  // also stored.
  auto changed = s->updater->mutate([](updater::UpdaterStatus& u) { u.bytes_done = 5; });
  EXPECT_EQ(changed.bytes_done, 5u);
  EXPECT_EQ(s->updater->copy().bytes_done, 5u);
}

TEST(AppState, InstallLocksPerKey) {
  auto s = make_state();
  // These compare pointers, not contents: one key must give one lock object, or two installs of a
  // channel could both believe they hold it. Keys are case-sensitive, and Channel::Live shares the
  // lock of the key "live".
  auto live = s->install_locks->for_key("live");
  EXPECT_EQ(live, s->install_locks->for_key("live"));
  EXPECT_EQ(live, s->install_locks->for_channel(sys::Channel::Live));
  EXPECT_NE(live, s->install_locks->for_key("LIVE"));
  EXPECT_NE(live, s->install_locks->for_channel(sys::Channel::Beta));

  // Two threads asking for a new key at once get the same lock.
  std::vector<std::shared_ptr<game::InstallLock>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = s->install_locks->for_key("beta-race"); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(AppState, InstallLockProbeAndReleaseFromAnotherThread) {
  auto s = make_state();
  auto lock = s->install_locks->for_key("live");
  auto held = game::InstallLock::acquire(lock);
  EXPECT_TRUE(lock->is_held());
  // The probe returns at once with a guard that owns nothing, where `acquire` would block this
  // thread on its own lock.
  EXPECT_FALSE(game::InstallLock::try_acquire(lock).owns());
  // The holder may hand the guard to another thread, which releases it.
  std::thread([g = std::move(held)]() mutable { g.release(); }).join();
  EXPECT_FALSE(lock->is_held());
  auto again = game::InstallLock::try_acquire(lock);
  EXPECT_TRUE(again.owns());
  // A waiter goes on once the holder lets go; the map lookup never waits for the lock.
  std::atomic<bool> waiter_in{false};
  std::thread waiter([&] {
    auto g = game::InstallLock::acquire(s->install_locks->for_key("live"));
    waiter_in = true;
  });
  // The pause gives the waiter time to reach `acquire`. If it starts late, the next check passes
  // without proving much, but it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiter_in.load());
  // The release has to come before the join, or the join would wait for a thread that waits for
  // this guard.
  again.release();
  waiter.join();
  EXPECT_TRUE(waiter_in.load());
}

TEST(Environment, ReadsWritesAndSnapshots) {
  // The value holds an equals sign itself, so only the first one in an entry separates name from
  // value.
  EXPECT_TRUE(sys::environment::set("BRV_TEST_VAR", "a=b"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  EXPECT_FALSE(sys::environment::set_if_absent("BRV_TEST_VAR", "other"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  // These cannot be kept as a C string of the form NAME=value: a name with `=` would be split in
  // the wrong place, and a NUL would end the value early. The length 3 below is needed, because a
  // plain literal would stop at "a".
  EXPECT_FALSE(sys::environment::set("BAD=NAME", "x"));
  EXPECT_FALSE(sys::environment::set("", "x"));
  EXPECT_FALSE(sys::environment::set("BRV_TEST_VAR", std::string("a\0b", 3)));
  // A lone 0xE9 byte is not valid UTF-8. `get` still returns it as raw bytes, while `get_unicode`
  // gives nothing.
  EXPECT_TRUE(sys::environment::set("BRV_TEST_LATIN1", "\xe9"));
  EXPECT_TRUE(sys::environment::get("BRV_TEST_LATIN1"));
  EXPECT_FALSE(sys::environment::get_unicode("BRV_TEST_LATIN1"));

  auto env = sys::environment::snapshot();
  bool found = false;
  for (const auto& e : env.entries()) found |= e == "BRV_TEST_VAR=a=b";
  EXPECT_TRUE(found);
  env.put("BRV_TEST_VAR", "child");
  char* const* envp = env.data();
  // The array ends with a null pointer, as exec calls expect, so `n` counts the entries before it.
  // An equal count also shows that `put` left no entry out of the array.
  size_t n = 0;
  bool child = false;
  for (; envp[n]; ++n) child |= std::string(envp[n]) == "BRV_TEST_VAR=child";
  EXPECT_TRUE(child);
  EXPECT_EQ(n, env.entries().size());
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b") << "the copy changes, the process does not";

  // The environment belongs to the whole process, so variables left here would reach later tests.
  sys::environment::unset("BRV_TEST_VAR");
  sys::environment::unset("BRV_TEST_LATIN1");
  EXPECT_FALSE(sys::environment::is_set("BRV_TEST_VAR"));
}

// No value is compared: the test is that reads and snapshots survive while the variables are
// rewritten. The 2000 writes go round 50 names, so each, including the one being read, is set 40
// times.
TEST(Environment, ConcurrentReadersAndWriters) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) sys::environment::set("BRV_TEST_RACE" + std::to_string(i % 50), std::to_string(i));
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      (void)sys::environment::get("BRV_TEST_RACE7");
      (void)sys::environment::snapshot();
    }
  });
  writer.join();
  reader.join();
  for (int i = 0; i < 50; ++i) sys::environment::unset("BRV_TEST_RACE" + std::to_string(i));
}
