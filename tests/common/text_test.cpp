/*
 * Checks text helpers that work on raw bytes: ASCII case folding, UTF-8 decoding and repair,
 * trimming, hex, percent encoding, and lazy walks over the parts of a text. Most tests run a table
 * of inputs and expected outputs, with bytes written as escapes so that malformed sequences can be
 * expressed. The walks return views, so the text they cut must outlive them.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace text = common::text;
namespace hex = common::hex;

namespace {
// UTF-8 encoding of U+FFFD, the replacement character that lossy conversion puts in place of
// malformed input.
const std::string kFffd = "\xEF\xBF\xBD";
}  // namespace

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lower("BeTa-1_Z"), "beta-1_z");
  EXPECT_EQ(text::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // ÉTÉ: only the T folds
  EXPECT_TRUE(text::iequals_ascii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::iequals_ascii("beta", "bet"));
  EXPECT_FALSE(text::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
}

TEST(Utf8, DecoderAndBothLossyPolicies) {
  // The two policies differ only where a sequence starts well and is then cut off. For F0 9F 98
  // followed by z, each_byte gives three replacements and maximal_subpart gives one. In an
  // overlong form or a surrogate the second byte is already impossible after the lead, so both
  // policies replace every byte.
  struct Case {
    std::string name, input;
    bool valid;
    std::string each_byte, maximal_subpart;
  } cases[] = {
      {"ascii and a four-byte character", "a\xF0\x9F\x98\x80", true, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"cut-off sequence at the end", "a\xE2\x82", false, "a" + kFffd + kFffd, "a" + kFffd},
      {"cut-off sequence before ASCII", "\xF0\x9F\x98z", false, kFffd + kFffd + kFffd + "z", kFffd + "z"},
      {"overlong form", "\xE0\x80\x80", false, kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"two-byte overlong lead", "\xC0\xAF", false, kFffd + kFffd, kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80", false, kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"lone continuation byte", "\x80", false, kFffd, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::is_utf8(c.input), c.valid);
    EXPECT_EQ(text::lossy(c.input), c.each_byte);
    EXPECT_EQ(text::lossy(c.input, text::Lossy::MaximalSubpart), c.maximal_subpart);
  }
  // The lead byte E2 gives 2 and the continuation bytes give 0x02 and 0x2C, so the code point is
  // 0x2000 + 0x80 + 0x2C = 0x20AC, read from three bytes.
  auto d = text::decode_utf8("\xE2\x82\xAC", 0);  // €
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.cp, 0x20ACu);
  EXPECT_EQ(d.length, 3u);
}

TEST(Utf8, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(text::trim_unicode("\xE2\x80\x83 \tab c\r\n\xE3\x80\x80"), "ab c");  // em space, ideographic space
  EXPECT_EQ(text::trim_unicode("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");       // an overlong space is no space
  // The no-break space C2 A0 isn't ASCII, so trim_ascii removes the plain spaces around it and
  // stops there.
  EXPECT_EQ(text::trim_ascii(" \xC2\xA0x "), "\xC2\xA0x");
}

TEST(Hex, RoundTripAndReasons) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "00abff");
  EXPECT_EQ(hex::decode("00ABff").value(), bytes);
  EXPECT_TRUE(hex::is_lower_hex("00abff", 6));
  EXPECT_FALSE(hex::is_lower_hex("00ABff", 6));
  EXPECT_FALSE(hex::is_lower_hex("00abf", 6));
  // Positions are byte offsets from zero. Control characters and the quote are shown escaped, and
  // the byte E9 is reported as the character U+00E9, which takes two bytes in the UTF-8 message.
  struct Case {
    std::string input, reason;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz0", "Odd number of digits"},  // the length is looked at first
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"\x01"
       "0",
       "Invalid character '\\u{1}' at position 0"},
      {"0\xE9", "Invalid character '\xC3\xA9' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = hex::decode(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), c.reason);
  }
  uint8_t out[2] = {};
  ASSERT_TRUE(hex::decode_into("beEF", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(out[1], 0xef);
}

// The one-pass lowercase decoder and the lowercase check refuse any other character at any
// place: those next to the digit ranges, uppercase, and digits with their high bit set.
TEST(Hex, LowercaseDecoderTakesOnlyTheExactText) {
  // These 24 digits hold all sixteen lowercase hex digits and decode to 12 bytes, the exact size
  // of the output buffer below.
  const std::string digits = "0123456789abcdef00ff7f80";
  std::vector<uint8_t> out(digits.size() / 2);
  ASSERT_TRUE(hex::decode_lower_into(digits, out));
  EXPECT_EQ(out, hex::decode(digits).value());
  // The first four characters are the direct neighbours of the ranges 0-9 and a-f. The last two
  // are '0' and 'a' with the high bit set, which a decoder that masks off that bit would accept.
  for (char bad : {'/', ':', '`', 'g', 'A', 'F', '\0', '\xb0', '\xe1'}) {
    // Each bad character is tried at every position, so a decoder that handles several digits at a
    // time can't miss one in the middle or at the end.
    for (size_t at = 0; at < digits.size(); ++at) {
      std::string text = digits;
      text[at] = bad;
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_FALSE(hex::decode_lower_into(text, out));
      EXPECT_FALSE(hex::is_lower_hex(text, text.size()));
    }
  }
  // The output has room for exactly 12 bytes, so texts of 23, 22, 26 and 0 digits are all refused:
  // the text must be twice as long as the output, neither shorter nor longer.
  for (const std::string& size : {digits.substr(1), digits.substr(2), digits + "00", std::string()})
    EXPECT_FALSE(hex::decode_lower_into(size, out)) << size;
  EXPECT_TRUE(hex::decode_lower_into("", std::span<uint8_t>()));
}

TEST(PercentEncoding, EscapesAllButUnreservedBytes) {
  // The input with a zero byte is built with an explicit length of 3, since a plain literal would
  // end at that byte. Multi-byte characters are escaped byte by byte, with uppercase hex digits.
  struct Case {
    std::string input, encoded;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/\xC3\xA9~", "a%20b%2F%C3%A9~"},
      {"+=&?#%", "%2B%3D%26%3F%23%25"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_encode(c.input), c.encoded) << c.input;
}

TEST(Parts, EachWalkCutsAsItSays) {
  using V = std::vector<std::string_view>;
  auto all = [](text::Parts p) { return V(p.begin(), p.end()); };
  // For prefixes, each separator yields the text before it. In "a//b/" the separators at offsets
  // 1, 2 and 4 give "a", "a/" and "a//b"; a text without a separator gives nothing.
  struct Case {
    std::string name;
    // The walk is stored and read only in the loop below. That works because the texts are string
    // literals, which live as long as the program.
    text::Parts walk;
    V parts;
  } cases[] = {
      {"split keeps empty parts", text::split("a//b/", '/'), {"a", "", "b", ""}},
      {"split of the empty text", text::split("", '/'), {""}},
      {"split of a lone separator", text::split("/", '/'), {"", ""}},
      {"split without a separator", text::split("abc", '/'), {"abc"}},
      {"split skipping empty parts", text::split("//a//b/", '/', text::Empty::Skip), {"a", "b"}},
      {"nothing but separators, skipped", text::split("///", '/', text::Empty::Skip), {}},
      {"lines: a final line feed ends a line", text::lines("a\n\nb\n"), {"a", "", "b"}},
      {"lines: the last one needs no line feed", text::lines("a\nb"), {"a", "b"}},
      {"lines of the empty text", text::lines(""), {}},
      {"a lone line feed is one empty line", text::lines("\n"), {""}},
      {"carriage returns before line feeds go", text::lines("a\r\nb\r\n\r\nc\r"), {"a", "b", "", "c"}},
      {"only one carriage return goes", text::lines("a\r\r\n"), {"a\r"}},
      {"carriage returns kept", text::lines("a\r\nb\r", text::Cr::Keep), {"a\r", "b\r"}},
      {"a carriage return inside a line stays", text::lines("a\rb\n"), {"a\rb"}},
      {"prefixes: the folders on the way", text::prefixes("a/b/c", '/'), {"a", "a/b"}},
      {"prefixes of a name alone", text::prefixes("c", '/'), {}},
      {"prefixes keep every separator", text::prefixes("a//b/", '/'), {"a", "a/", "a//b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(c.walk), c.parts) << c.name;
}

TEST(Parts, PartsAreViewsIntoTheText) {
  const std::string_view path = "game/data/file.bin";
  for (std::string_view part : text::split(path, '/')) {
    EXPECT_GE(part.data(), path.data());
    EXPECT_LE(part.data() + part.size(), path.data() + path.size());
  }
  // The Parts object is a temporary that ends with this statement, so the iterators used below
  // must not depend on it, only on the text.
  auto it = text::split(path, '/').begin();
  // The postfix step must return an independent copy: it stays on "game" while the original moves
  // on to "data".
  auto copy = it++;
  EXPECT_EQ(*copy, "game");
  EXPECT_EQ(*it, "data");
  EXPECT_NE(copy, it);
}
