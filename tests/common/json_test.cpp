/*
 * Reads typed members from a parsed JSON object and checks both the values and the wording of the
 * failures. A failed read is either a missing key or a mismatch that carries a text and a kind.
 * Two helpers flatten a result into one string, so that a single table can compare successes and
 * failures of different types. The last test checks the mismatch kinds and how a caller puts its
 * own words on an error.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

namespace json = common::json;
using common::json::ordered_json;

namespace {

// What a read gave, as one text: the value, or "missing `key`", or the mismatch's text.
template <class T>
std::string outcome(const std::expected<T, json::MemberError>& r) {
  // The mismatch is looked at only after missing() was ruled out, since it is dereferenced here. A
  // string value is quoted below, which keeps the text "true" apart from the boolean.
  if (!r) return r.error().missing() ? "missing `" + r.error().key + "`" : r.error().mismatch->text;
  if constexpr (std::same_as<T, std::string>)
    return "\"" + *r + "\"";
  else if constexpr (std::same_as<T, bool>)
    return *r ? "true" : "false";
  else
    return std::to_string(*r);
}

// T can't be deduced separately for the inner value, so the calls to outcome name it. They share
// its wording for errors and for present values.
template <class T>
std::string optional_outcome(const std::expected<std::optional<T>, json::MemberError>& r) {
  // A successful read that holds an empty optional means the member was absent or null, and
  // neither is an error for an optional member.
  if (r && !*r) return "none";
  if (!r) return outcome<T>(std::unexpected(r.error()));
  return outcome<T>(**r);
}

}  // namespace

TEST(JsonMembers, TypedMembersAndTheirErrors) {
  // The numbers sit at the edges of the integer types: huge is the largest uint64_t, lowest is the
  // smallest int64_t, and big (70000) is above the uint16_t limit of 65535 but fits uint32_t. The
  // member float is a whole number written with a fraction, which must still be refused as an
  // integer.
  const ordered_json obj = ordered_json::parse(R"({
    "text": "x", "flag": true, "zero": 0, "big": 70000, "negative": -1, "float": 1.0, "null": null,
    "huge": 18446744073709551615, "lowest": -9223372036854775808, "list": [1], "map": {}
  })");
  // All the reads run while this table is being initialised; the loop below only compares the
  // finished texts. "Invalid type" means the wrong sort of JSON value, while "invalid value" means
  // an integer that doesn't fit the requested width or sign.
  struct Case {
    std::string name, got, expected;
  } cases[] = {
      {"a string", outcome(json::member<std::string>(obj, "text")), "\"x\""},
      {"a boolean", outcome(json::member<bool>(obj, "flag")), "true"},
      {"a missing member", outcome(json::member<std::string>(obj, "absent")), "missing `absent`"},
      {"null is no string", outcome(json::member<std::string>(obj, "null")), "invalid type: null, expected a string"},
      {"an integer is no string", outcome(json::member<std::string>(obj, "zero")),
       "invalid type: integer `0`, expected a string"},
      {"a string is no boolean", outcome(json::member<bool>(obj, "text")),
       "invalid type: string \"x\", expected a boolean"},
      {"a sequence", outcome(json::member<bool>(obj, "list")), "invalid type: sequence, expected a boolean"},
      {"a map", outcome(json::member<std::string>(obj, "map")), "invalid type: map, expected a string"},
      {"zero as u16", outcome(json::member<uint16_t>(obj, "zero")), "0"},
      {"beyond u16", outcome(json::member<uint16_t>(obj, "big")), "invalid value: integer `70000`, expected u16"},
      {"within u32", outcome(json::member<uint32_t>(obj, "big")), "70000"},
      {"negative for an unsigned type", outcome(json::member<uint32_t>(obj, "negative")),
       "invalid value: integer `-1`, expected u32"},
      {"negative for a signed type", outcome(json::member<int32_t>(obj, "negative")), "-1"},
      {"a whole floating point number is no integer", outcome(json::member<uint32_t>(obj, "float")),
       "invalid type: floating point `1.0`, expected u32"},
      {"the largest u64", outcome(json::member<uint64_t>(obj, "huge")), "18446744073709551615"},
      {"the largest u64 beyond i64", outcome(json::member<int64_t>(obj, "huge")),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"the lowest i64", outcome(json::member<int64_t>(obj, "lowest")), "-9223372036854775808"},
      {"the lowest i64 beyond i32", outcome(json::member<int32_t>(obj, "lowest")),
       "invalid value: integer `-9223372036854775808`, expected i32"},
      {"optional: missing", optional_outcome(json::optional_member<std::string>(obj, "absent")), "none"},
      {"optional: null", optional_outcome(json::optional_member<bool>(obj, "null")), "none"},
      {"optional: present", optional_outcome(json::optional_member<std::string>(obj, "text")), "\"x\""},
      {"optional: of another type", optional_outcome(json::optional_member<std::string>(obj, "flag")),
       "invalid type: boolean `true`, expected a string"},
      {"no members in a sequence", outcome(json::member<bool>(obj["list"], "flag")), "missing `flag`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(JsonMembers, MismatchKindsAndTheCallersWords) {
  const ordered_json obj = ordered_json::parse(R"({"port": 70000, "host": 5})");
  auto range = json::member<uint16_t>(obj, "port");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().key, "port");
  // 70000 is an integer, as asked, but exceeds 65535, so the kind is Range. The number read as a
  // string below is a Type mismatch.
  EXPECT_EQ(range.error().mismatch->kind, json::Mismatch::Kind::Range);
  EXPECT_EQ(json::member<std::string>(obj, "host").error().mismatch->kind, json::Mismatch::Kind::Type);

  // The callback gets the whole MemberError, so it can build its text from the key. Its words
  // replace the mismatch's own text in the message.
  auto word = [](const json::MemberError& e) { return "setting `" + e.key + "` unreadable"; };
  auto worded = json::worded(json::member<std::string>(obj, "host"), word);
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().message(), "setting `host` unreadable");
  // A successful read passes through with its value: 70000 fits uint32_t, so the wording callback
  // has no effect.
  EXPECT_EQ(json::worded(json::member<uint32_t>(obj, "port"), word).value(), 70000u);
}
