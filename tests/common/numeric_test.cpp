#include "common/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Saturating, ClampsToTheSignedRange) {
  using L = std::numeric_limits<int64_t>;
  EXPECT_EQ(common::saturating_add<int64_t>(L::max() - 1, 5), L::max());
  EXPECT_EQ(common::saturating_add<int64_t>(L::min() + 1, -5), L::min());
  EXPECT_EQ(common::saturating_sub<int64_t>(L::min(), 5), L::min());
  EXPECT_EQ(common::saturating_sub<int64_t>(L::max(), -5), L::max());
  EXPECT_EQ(common::saturating_sub<int64_t>(10, 3), 7);
}

TEST(Saturating, ClampsToTheUnsignedRange) {
  EXPECT_EQ(common::saturating_add<uint64_t>(std::numeric_limits<uint64_t>::max() - 1, 5),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(common::saturating_add<uint32_t>(std::numeric_limits<uint32_t>::max(), 1),
            std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(common::saturating_sub<uint64_t>(3, 10), 0u);
}
