// The process environment behind its lock.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/environment.hpp"

// Walks one variable through set, get, snapshot and unset. The value holds a '=' itself, which
// shows that the name ends at the first one.
TEST(Environment, ReadsWritesAndSnapshots) {
  EXPECT_TRUE(sys::environment::set("BRV_TEST_VAR", "a=b"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  EXPECT_FALSE(sys::environment::set_if_absent("BRV_TEST_VAR", "other"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  // A name that is empty or holds '=' could not be told apart in a NAME=value entry, and a NUL
  // would cut the value short. These calls are refused, and the old value stands.
  EXPECT_FALSE(sys::environment::set("BAD=NAME", "x"));
  EXPECT_FALSE(sys::environment::set("", "x"));
  EXPECT_FALSE(sys::environment::set("BRV_TEST_VAR", std::string("a\0b", 3)));
  // A lone 0xE9 byte is not valid UTF-8: get hands it over, while get_unicode answers nothing.
  EXPECT_TRUE(sys::environment::set("BRV_TEST_LATIN1", "\xe9"));
  EXPECT_TRUE(sys::environment::get("BRV_TEST_LATIN1"));
  EXPECT_FALSE(sys::environment::get_unicode("BRV_TEST_LATIN1"));

  auto env = sys::environment::snapshot();
  bool found = false;
  for (const auto& e : env.entries()) found |= e == "BRV_TEST_VAR=a=b";
  EXPECT_TRUE(found);
  env.put("BRV_TEST_VAR", "child");
  char* const* envp = env.data();
  size_t n = 0;
  bool child = false;
  // The array ends with a null pointer, as exec expects. Counting up to it must give the number of
  // entries, so none is lost on the way.
  for (; envp[n]; ++n) child |= std::string(envp[n]) == "BRV_TEST_VAR=child";
  EXPECT_TRUE(child);
  EXPECT_EQ(n, env.entries().size());
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b") << "the copy changes, the process does not";

  sys::environment::unset("BRV_TEST_VAR");
  sys::environment::unset("BRV_TEST_LATIN1");
  EXPECT_FALSE(sys::environment::is_set("BRV_TEST_VAR"));
}

// While one thread writes, another's reads and snapshots only ever see whole values that were
// written, in the order they were written; the last writes are what remains.
TEST(Environment, ConcurrentReadersAndWritersSeeOnlyWholeValues) {
  constexpr int kNames = 50, kWrites = 2000;
  const std::string prefix = "BRV_TEST_RACE";
  // Name k only ever holds a decimal i with i % kNames == k.
  auto well_formed = [&](int k, const std::string& value) {
    // Values run from 0 to 1999, hence four digits at most; checking that first also keeps stoi
    // within range. For name 7, "157" passes because 157 % 50 is 7.
    if (value.empty() || value.size() > 4 || !std::all_of(value.begin(), value.end(), ::isdigit)) return false;
    return std::stoi(value) % kNames == k;
  };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Name 7 gets 7, 57, 107 and so on up to 1957, so its values only rise.
    for (int i = 0; i < kWrites; ++i) sys::environment::set(prefix + std::to_string(i % kNames), std::to_string(i));
    stop = true;
  });
  std::vector<std::string> seen_wrong;
  int rounds = 0;
  std::thread reader([&] {
    int last7 = -1;
    do {
      if (auto v = sys::environment::get(prefix + "7")) {
        // A value below one already seen is stale. The same value twice is fine, since the reader
        // may be faster than the writer.
        if (!well_formed(7, *v) || std::stoi(*v) < last7)
          seen_wrong.push_back("get: " + *v);
        else
          last7 = std::stoi(*v);
      }
      const auto snapshot = sys::environment::snapshot();
      for (const std::string& e : snapshot.entries()) {
        if (!e.starts_with(prefix)) continue;
        size_t eq = e.find('=');
        std::string index = e.substr(prefix.size(), eq - prefix.size());
        // The order of these tests matters: stoi throws on an index without digits, and without a
        // '=' the value's start would wrap round to 0.
        if (eq == std::string::npos || index.empty() || !std::all_of(index.begin(), index.end(), ::isdigit) ||
            !well_formed(std::stoi(index), e.substr(eq + 1)))
          seen_wrong.push_back("snapshot: " + e);
      }
      // The loop tests `stop` at its end, so there is at least one round even if the writer
      // finishes first.
      ++rounds;
    } while (!stop);
  });
  // The reader alone touches seen_wrong and rounds until it is joined, so they need no lock.
  writer.join();
  reader.join();
  EXPECT_GT(rounds, 0);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.size() << " torn or stale reads, the first: " << seen_wrong.front();
  // The last 50 writes are 1950 to 1999, so name k ends with 1950 + k: name 7 holds 1957.
  for (int k = 0; k < kNames; ++k)
    EXPECT_EQ(sys::environment::get(prefix + std::to_string(k)), std::to_string(kWrites - kNames + k)) << k;
  for (int k = 0; k < kNames; ++k) sys::environment::unset(prefix + std::to_string(k));
}

TEST(Environment, ChildEnvironmentDropsExactlyTheNamedVariables) {
  namespace env = sys::environment;
  env::set("BRV_CHILD_DROP", "x");
  env::set("BRV_CHILD_DROP_LONGER", "y");
  env::set("BRV_CHILD_KEEP", "z=with=equals");
  auto child = env::for_child({"BRV_CHILD_DROP"});
  // Compares whole NAME=value entries, so a changed value would count as missing.
  auto has = [&](const std::string& entry) { return std::find(child.begin(), child.end(), entry) != child.end(); };
  EXPECT_FALSE(has("BRV_CHILD_DROP=x"));
  EXPECT_TRUE(has("BRV_CHILD_DROP_LONGER=y"));  // a name that only starts alike stays
  EXPECT_TRUE(has("BRV_CHILD_KEEP=z=with=equals"));
  for (const char* name : {"BRV_CHILD_DROP", "BRV_CHILD_DROP_LONGER", "BRV_CHILD_KEEP"}) env::unset(name);
}
