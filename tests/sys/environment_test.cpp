#include "sys/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace env = sys::environment;

TEST(Environment, ChildEnvironmentDropsExactlyTheNamedVariables) {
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
