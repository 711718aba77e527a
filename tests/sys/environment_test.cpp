// The process environment behind its lock.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/environment.hpp"

TEST(Environment, ReadsWritesAndSnapshots) {
  EXPECT_TRUE(sys::environment::set("BRV_TEST_VAR", "a=b"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  EXPECT_FALSE(sys::environment::set_if_absent("BRV_TEST_VAR", "other"));
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b");
  EXPECT_FALSE(sys::environment::set("BAD=NAME", "x"));
  EXPECT_FALSE(sys::environment::set("", "x"));
  EXPECT_FALSE(sys::environment::set("BRV_TEST_VAR", std::string("a\0b", 3)));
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
  for (; envp[n]; ++n) child |= std::string(envp[n]) == "BRV_TEST_VAR=child";
  EXPECT_TRUE(child);
  EXPECT_EQ(n, env.entries().size());
  EXPECT_EQ(sys::environment::get("BRV_TEST_VAR"), "a=b") << "the copy changes, the process does not";

  sys::environment::unset("BRV_TEST_VAR");
  sys::environment::unset("BRV_TEST_LATIN1");
  EXPECT_FALSE(sys::environment::is_set("BRV_TEST_VAR"));
}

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

TEST(Environment, ChildEnvironmentDropsExactlyTheNamedVariables) {
  namespace env = sys::environment;
  env::set("BRV_CHILD_DROP", "x");
  env::set("BRV_CHILD_DROP_LONGER", "y");
  env::set("BRV_CHILD_KEEP", "z=with=equals");
  auto child = env::for_child({"BRV_CHILD_DROP"});
  auto has = [&](const std::string& entry) { return std::find(child.begin(), child.end(), entry) != child.end(); };
  EXPECT_FALSE(has("BRV_CHILD_DROP=x"));
  EXPECT_TRUE(has("BRV_CHILD_DROP_LONGER=y"));  // a name that only starts alike stays
  EXPECT_TRUE(has("BRV_CHILD_KEEP=z=with=equals"));
  for (const char* name : {"BRV_CHILD_DROP", "BRV_CHILD_DROP_LONGER", "BRV_CHILD_KEEP"}) env::unset(name);
}
