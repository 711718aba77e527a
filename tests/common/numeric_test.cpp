/*
 * Checks integer helpers at the limits of their types: saturating addition and subtraction stop at
 * the nearest limit instead of wrapping, and digit parsing gives no value for text that isn't
 * purely digits or doesn't fit the requested type.
 */
#include "common/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Saturating, ClampsToTheSignedRange) {
  using L = std::numeric_limits<int64_t>;
  // One below the maximum plus 5 would pass the limit by 4. Signed overflow is undefined
  // behaviour, so the sum can't simply be computed in int64_t and checked afterwards.
  EXPECT_EQ(common::saturating_add<int64_t>(L::max() - 1, 5), L::max());
  EXPECT_EQ(common::saturating_add<int64_t>(L::min() + 1, -5), L::min());
  EXPECT_EQ(common::saturating_sub<int64_t>(L::min(), 5), L::min());
  // Subtracting a negative number moves upwards, so this case must clamp at the maximum, not the
  // minimum.
  EXPECT_EQ(common::saturating_sub<int64_t>(L::max(), -5), L::max());
  EXPECT_EQ(common::saturating_sub<int64_t>(10, 3), 7);
}

TEST(Saturating, ClampsToTheUnsignedRange) {
  EXPECT_EQ(common::saturating_add<uint64_t>(std::numeric_limits<uint64_t>::max() - 1, 5),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(common::saturating_add<uint32_t>(std::numeric_limits<uint32_t>::max(), 1),
            std::numeric_limits<uint32_t>::max());
  // Plain unsigned arithmetic would wrap 3 - 10 to a huge number; the lower limit here is zero.
  EXPECT_EQ(common::saturating_sub<uint64_t>(3, 10), 0u);
}

TEST(ParseDigits, OnlyPlainDigitsThatFit) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Leading zeros are accepted and don't mean octal, so "0042" is 42. Empty text gives no value
  // rather than zero.
  const Case cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  // one past the top
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::parse_digits<uint64_t>(c.text), c.value) << '"' << c.text << '"';
  // The limit follows the requested type: 255 is the last value that fits uint8_t.
  EXPECT_EQ(common::parse_digits<uint8_t>("255"), uint8_t{255});
  EXPECT_EQ(common::parse_digits<uint8_t>("256"), std::nullopt);
}
