#include "common/json_lexer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

namespace json = common::json;

namespace {

const json::SurrogateErrors kSurrogates{"lone trailing surrogate", "bad trailing surrogate"};

// The outcome of reading one string literal: its text or the error's message, and where the
// cursor stopped.
struct Read {
  std::string text, error;
  bool in_place = false;  // the text is a view of the input (string_ref only)
  size_t end = 0;

  bool operator==(const Read&) const = default;
  friend void PrintTo(const Read& r, std::ostream* out) {
    *out << "text " << testing::PrintToString(r.text) << " error " << testing::PrintToString(r.error)
         << (r.in_place ? " in place" : "") << " end " << r.end;
  }
};

bool within(std::string_view part, std::string_view whole) {
  return std::less_equal<>()(whole.data(), part.data()) &&
         std::less_equal<>()(part.data() + part.size(), whole.data() + whole.size());
}

Read by_ref(std::string_view in) {
  json::Lexer lexer(in, kSurrogates);
  std::string buffer;
  auto r = lexer.string_ref(buffer);
  if (!r) return {"", r.error().message(), false, lexer.pos()};
  return {std::string(*r), "", within(*r, in), lexer.pos()};
}

Read by_copy(std::string_view in) {
  json::Lexer lexer(in, kSurrogates);
  std::string out = "left over";
  auto r = lexer.string(out);
  if (!r) return {"", r.error().message(), false, lexer.pos()};
  return {out, "", false, lexer.pos()};
}

}  // namespace

// Plain runs are scanned a word at a time: every byte that ends one must be found wherever it
// falls in a word, and a string_ref must read as string does, without a copy unless escaped.
TEST(JsonLexer, StringRefReadsLikeStringAtEveryOffset) {
  struct Case {
    std::string after;   // what follows the run of plain letters
    std::string text;    // the text after those letters, when it reads
    bool in_place;       // string_ref answers a view of the input
    std::string error;   // otherwise: the message, "{}" standing for the column
    size_t error_shift;  // the column, counted from the end of the letters
  };
  const std::string kControl = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}";
  const std::string kNotUtf8 = "invalid unicode code point at line 1 column {}";
  const std::vector<Case> cases = {
      {"\"", "", true, "", 0},
      {" ~!#[]^_\x7f\"", " ~!#[]^_\x7f", true, "", 0},  // neighbours of the bytes that stop a run
      {"\xc3\xa9\xf0\x9f\x98\x80z\"", "\xc3\xa9\xf0\x9f\x98\x80z", true, "", 0},
      {"\\n\"", "\n", false, "", 0},
      {"\\\"\\\\\\/\\u00e9x\"", "\"\\/\xc3\xa9x", false, "", 0},
      {"\xc3\xa9\\t\"", "\xc3\xa9\t", false, "", 0},
      {"\x1f\"", "", false, kControl, 2},
      {"\t\"", "", false, kControl, 2},
      {"\\n\x01\"", "", false, kControl, 4},
      {"\xff\"", "", false, kNotUtf8, 2},
      {"\xc3(\"", "", false, kNotUtf8, 2},
      {"\xed\xa0\x80\"", "", false, kNotUtf8, 2},  // an encoded surrogate
      {"\\q\"", "", false, "invalid escape at line 1 column {}", 3},
      {"", "", false, "EOF while parsing a string at line 1 column {}", 1},
      {"\\u00e9", "", false, "EOF while parsing a string at line 1 column {}", 7},
  };
  for (const auto& c : cases) {
    for (size_t letters = 0; letters < 20; ++letters) {
      // Bytes after the literal, so that a word read past the closing quote finds some.
      const std::string tail = c.after.empty() || c.after.back() != '"' ? "" : ",\"next\"]\n";
      const std::string in = "\"" + std::string(letters, 'a') + c.after + tail;
      SCOPED_TRACE(testing::PrintToString(in));
      Read want;
      if (c.error.empty()) {
        want = {std::string(letters, 'a') + c.text, "", c.in_place, in.size() - tail.size()};
      } else {
        want = {"", fmt::format(fmt::runtime(c.error), letters + c.error_shift), false, 0};
      }
      Read ref = by_ref(in), copy = by_copy(in);
      if (!c.error.empty()) ref.end = copy.end = 0;  // an error leaves the cursor anywhere
      EXPECT_EQ(ref, want);
      want.in_place = false;
      EXPECT_EQ(copy, want);
    }
  }
}

// Keys as views: escaped keys read resolved, and each key is still the same text when its
// value is read.
TEST(JsonLexer, MemberRefsGiveEachKeyToBothCallbacks) {
  const std::string in = R"({"a":1, "\u0062":2 ,"c\n":3,"dd":4})";
  json::Lexer lexer(in, kSurrogates);
  lexer.bump();
  std::vector<std::string> keys, at_values;
  auto r = lexer.member_refs(
      [&](std::string_view key) -> common::Status {
        keys.emplace_back(key);
        return {};
      },
      [&](std::string_view key) -> common::Status {
        at_values.emplace_back(key);
        auto n = lexer.number();
        if (!n) return std::unexpected(n.error());
        return {};
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c\n", "dd"}));
  EXPECT_EQ(at_values, keys);
  EXPECT_TRUE(lexer.at_end());

  json::Lexer refused(R"({"a":1,"b\x":2})", kSurrogates);
  refused.bump();
  auto e = refused.member_refs([](std::string_view) -> common::Status { return {}; },
                               [&](std::string_view) -> common::Status {
                                 (void)refused.number();
                                 return {};
                               });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid escape at line 1 column 11");
}
