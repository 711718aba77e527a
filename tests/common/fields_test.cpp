/*
 * Describes a record once, as a constexpr tuple of key and member pointer, and checks what can be
 * derived from that table: the keys, the mask of required fields, and visits to one field or to
 * all in table order. A visitor returns a Status, and the first error ends the walk.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fields.hpp"

namespace fields = common::fields;
using fields::Field;

namespace {

struct Record {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;
};

constexpr std::tuple kFields{
    Field{"name", &Record::name},
    Field{"size", &Record::size},
    Field{"note", &Record::note, false},
};

}  // namespace

TEST(Fields, OneTableGivesKeysPositionsAndTheFieldsThemselves) {
  static_assert(fields::keys(kFields) == std::array<std::string_view, 3>{"name", "size", "note"});
  // Bit i stands for the field at position i: name and size set bits 0 and 1, while note is
  // declared with false and leaves bit 2 clear.
  static_assert(fields::required_mask(kFields) == 0b011);

  Record r{"a.bin", 7, std::nullopt};
  std::vector<std::string> seen;
  auto visit = [&](const auto& f) -> common::Status {
    seen.emplace_back(f.key);
    // The visitor is instantiated for each member type, so the comparison with a number must be
    // discarded at compile time for the string fields.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, uint64_t>) {
      EXPECT_EQ(r.*f.member, 7u);
    }
    return {};
  };
  ASSERT_TRUE(fields::each(kFields, visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "size", "note"}));

  seen.clear();
  // Positions count from zero, so 1 is size and the other two fields stay unvisited.
  ASSERT_TRUE(fields::at(kFields, 1, visit));
  EXPECT_EQ(seen, std::vector<std::string>{"size"});
}

TEST(Fields, EachStopsAtTheFirstError) {
  std::vector<std::string> seen;
  auto s = fields::each(kFields, [&](const auto& f) -> common::Status {
    seen.emplace_back(f.key);
    if (f.key == "size") return common::failf("`{}` refused", f.key);
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "`size` refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "size"}));
  EXPECT_FALSE(fields::at(kFields, 1, [](const auto&) -> common::Status { return common::fail("no"); }));
}
