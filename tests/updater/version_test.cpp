/*
 * Pins down two separate ways to compare versions. version_lt takes arbitrary text and reads a
 * piece it cannot parse as 0, whereas Semver::parse refuses malformed text and compare then orders
 * the parsed values, pre-releases included.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace {

TEST(VersionLt, FollowsTheLenientRule) {
  struct Case {
    const char* a;
    const char* b;
    bool lt;
  };
  // Missing pieces count as 0, so "1.2" and "1.2.0" are equal and neither order is lower. Pieces
  // compare as numbers: 9 is below 10 in "1.9.0" against "1.10.0".
  const Case cases[] = {
      {"1.2.0", "1.3.0", true},
      {"1.2", "1.2.1", true},
      {"1.9.0", "1.10.0", true},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"1.2.0-beta", "1.2.0", false},
      {"1.2.0", "1.2.0-beta", false},
      {"1.3.0", "1.2.5", false},
      {"1.2.0", "1.2.0", false},
      {"v2.0.0", "1.0.0", true},                // "v2" reads as 0
      {" 2.0.0", "1.0.0", true},                // so does " 2"
      {"+2.0", "1.0", false},                   // a leading "+" is allowed
      {"++2.0", "1.0", true},                   // but only one
      {"1..3", "1.0.2", false},                 // the empty piece is 0: 1.0.3 against 1.0.2
      {"18446744073709551616.0", "1.0", true},  // above 64 bits: 0
      {"18446744073709551615", "18446744073709551614", false},
      {"1.2.x", "1.2.1", true},
      {"", "0.0.1", true},
      {"1.2.0-rc.9", "1.2.0-rc.10", false},  // only the part before "-" counts
  };
  for (const auto& c : cases) EXPECT_EQ(updater::version_lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
}

TEST(Semver, ParsesStrictly) {
  for (const char* ok : {"1.2.0", "0.0.0", "10.20.30", "1.2.3-rc.1", "1.2.3-alpha-1+build.5", "1.2.3+meta"}) {
    // Printing must give back the exact input, which shows that the pre-release and build parts
    // survive parsing.
    auto v = updater::Semver::parse(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(v->to_string(), ok);
  }
  // Leading zeros are refused in the numeric pre-release part "01" as well as in the core, and a
  // number one above the 64-bit maximum is an error here, not 0.
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", " 1.2.3",
                          "1.2.3 ", "1.2.-3", "1.2.3+", "18446744073709551616.0.0"})
    EXPECT_FALSE(updater::Semver::parse(bad)) << bad;
}

TEST(Semver, OrdersByPrecedence) {
  // Each version is lower than the next.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.2.0",
                         "1.10.0",      "2.0.0"};
  // Compares neighbours in both directions, so a compare that ignored the argument order would
  // fail. "beta.2" before "beta.11" needs numeric comparison; as text, "11" would come first.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = updater::Semver::parse(order[i]), b = updater::Semver::parse(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(updater::compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(updater::compare(*b, *a), 0);
  }
  // Build metadata has no say in precedence: versions differing only after "+" compare as equal.
  auto x = updater::Semver::parse("1.2.0+a"), y = updater::Semver::parse("1.2.0+b");
  EXPECT_EQ(updater::compare(*x, *y), 0);
}

}  // namespace
