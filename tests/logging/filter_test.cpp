/*
 * Checks the filter language in two steps: which texts parse accepts, then how the parsed filter
 * decides by level and target. Levels are plain numbers here, where error is 1, warn 2, info 3 and
 * debug 4, and a record passes when its number does not exceed the level of the longest matching
 * target.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"

using logging::filter::parse;

TEST(FilterParse, AcceptsAndRefuses) {
  for (const char* ok : {"info", "INFO", "Trace", "off", "warn,brivane_launcher_lib::game=debug",
                         " error , hyper::client = off ", "a=info,,b=warn", "brivane_launcher_lib=trace"})
    EXPECT_TRUE(parse(ok).has_value()) << ok;
  // A lone comma is refused, although an empty entry between two directives is accepted above.
  for (const char* bad : {"verbose", "=info", "a=", "a=loud", ",", "a b=info", "info,nonsense", "a=b=c"})
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  EXPECT_EQ(parse("verbose").error().message(),
            "unknown level `verbose` (expected one of trace, debug, info, warn, error, off)");
}

TEST(FilterParse, MostSpecificTargetWins) {
  auto f = parse("warn,a=debug,a::b=error,c=off");
  ASSERT_TRUE(f.has_value());
  // The highest level of any directive counts, here a=debug, not the default warn.
  EXPECT_EQ(f->max_level(), 4);
  EXPECT_TRUE(f->enabled(4, "a"));
  EXPECT_TRUE(f->enabled(4, "a::x::y"));
  EXPECT_FALSE(f->enabled(2, "a::b::c"));
  EXPECT_TRUE(f->enabled(1, "a::b"));
  EXPECT_FALSE(f->enabled(1, "c::d"));
  EXPECT_TRUE(f->enabled(2, "ab"));  // "a" covers "a::..." only
  EXPECT_FALSE(f->enabled(3, "ab"));

  // Target directives only: everything else is off.
  auto only = parse("a=info");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->enabled(1, "b"));
  EXPECT_TRUE(only->enabled(3, "a::z"));
  // A later directive for the same target replaces the earlier one.
  EXPECT_FALSE(parse("a=trace,a=warn")->enabled(3, "a"));
}
