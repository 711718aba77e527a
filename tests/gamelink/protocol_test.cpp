// The wire format, reading one message off a stream, and the method table, on bytes written
// out by hand.
#include <gtest/gtest.h>

#include "gamelink/dispatch.hpp"
#include "gamelink/protocol.hpp"
#include "gamelink/server.hpp"
#include "support.hpp"

namespace {

using namespace gamelink_test;
using gamelink::dispatch::dispatch;
using gamelink::protocol::Reader;
using gamelink::server::read_message;

// Held only for the registration done by its initialiser. The object belongs to googletest and
// must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

// `depth` structs nested in each other as field 1, innermost empty.
std::string nested_structs(size_t depth) {
  std::string body;
  // Each pass opens one more struct inside the previous one; nothing is closed until the end.
  for (size_t i = 0; i < depth; ++i) body += field(tt::Struct, 1);
  // A zero byte is STOP. There is one for each nested struct and one more for the argument struct
  // around them, so a depth of 2 gives two field headers followed by three zero bytes.
  return body + std::string(depth + 1, '\0');
}

// `depth` lists nested in each other, each holding one element, the innermost holding none.
std::string nested_lists(size_t depth) {
  // The field header opens the outermost list. Each pass of the loop then writes a list header of
  // element type LIST and count 1, so a depth of 64 gives 63 of those before the innermost, empty
  // list.
  std::string body = field(tt::List, 1);
  for (size_t i = 1; i < depth; ++i) body += std::string(1, char(tt::List)) + be32(1);
  // Lists have no terminator of their own, so the single STOP here ends the argument struct.
  return body + std::string(1, char(tt::Bool)) + be32(0) + kStop;
}

// ---- reading one message off the stream --------------------------------------------------------

TEST(ReadMessage, LimitsAndTypes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: the whole message is read
  };
  // Exactly 16 MiB, the longest string accepted. Four of them add up to 67,108,864 bytes, which is
  // the whole message limit, so the headers around them are what push that case over it.
  const std::string big(16'777'216, 'a');
  // The table pairs each limit with the value just past it. The oversized string and the list of
  // 4,294,967,295 I64 elements send only their counts: they must be refused on the count alone,
  // since reading on would run into the end of the source and give a different error. An element
  // type is checked only when there is an element, which is why the empty list of type 0 passes.
  const std::vector<Case> cases = {
      {"name of 256 bytes", call(std::string(256, 'n')), ""},
      {"name of 257 bytes", be32(0x80010001) + be32(257) + std::string(257, 'n'),
       "thrift: method name length absurd: 257"},
      // A framed client's frame length stands where the version word goes, and its version
      // word where the name length goes.
      {"framed transport", be32(20) + call("connect"), "thrift: method name length absurd: 2147549185"},
      {"string of 16,777,216 bytes", call("x", string_field(1, big)), ""},
      {"string of 16,777,217 bytes", message("x", field(tt::String, 1) + be32(16'777'217)),
       "thrift: string too long: 16777217"},
      {"type 1", message("x", field(1, 1)), "thrift: unknown field type 1"},
      {"type 16", message("x", field(16, 1)), "thrift: unknown field type 16"},
      {"list of type 0 with one element", message("x", field(tt::List, 1) + std::string(1, '\0') + be32(1)),
       "thrift: unknown field type 0"},
      {"empty list of type 0", message("x", field(tt::List, 1) + std::string(1, '\0') + be32(0) + kStop), ""},
      {"map with key type 5", message("x", field(tt::Map, 1) + "\x05\x08" + be32(1)), "thrift: unknown field type 5"},
      {"map, set and list of scalars and strings",
       call("x", field(tt::Map, 1) + "\x0b\x08" + be32(2) + str("k1") + be32(1) + str("k2") + be32(2) +
                     field(tt::Set, 2) + "\x0a" + be32(2) + std::string(16, '\x01') + field(tt::List, 3) + "\x0c" +
                     be32(2) + kStop + string_field(1, "in a struct") + kStop),
       ""},
      {"structs nested 64 deep", message("x", nested_structs(64)), ""},
      {"structs nested 65 deep", message("x", nested_structs(65)), "thrift: nesting deeper than 64 levels"},
      {"lists nested 64 deep", message("x", nested_lists(64)), ""},
      {"lists nested 65 deep", message("x", nested_lists(65)), "thrift: nesting deeper than 64 levels"},
      {"4 billion I64 elements", message("x", field(tt::List, 1) + "\x0a" + be32(0xFFFFFFFF)),
       "thrift: message larger than 67108864 bytes"},
      {"four strings of 16 MiB",
       call("x", string_field(1, big) + string_field(2, big) + string_field(3, big) + string_field(4, big)),
       "thrift: message larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    MemorySource source(c.bytes);
    auto r = read_message(source);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().error.chain();
      // The result is the raw message, so comparing it with the input shows that no byte was
      // dropped or changed.
      EXPECT_EQ(*r, c.bytes) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // A malformed message must not be reported as a closed stream; the two outcomes are told
      // apart by this flag.
      EXPECT_FALSE(r.error().end_of_stream) << c.what;
      EXPECT_EQ(r.error().error.message(), c.error) << c.what;
    }
  }
}

TEST(ReadMessage, ReadsExactlyOneMessageAtATimeWhateverThePieces) {
  const std::string first = call("connect", i32_field(3, 2), 1);
  // The first STOP ends the empty struct in field 9, and call adds the one that ends the
  // arguments.
  const std::string second = call("userInfo_get", string_field(1, "s") + field(tt::Struct, 9) + kStop, 2);
  // Pieces of 1 and 3 bytes split length words and strings across reads, while SIZE_MAX puts no
  // limit on a piece.
  for (size_t piece : {size_t{1}, size_t{3}, SIZE_MAX}) {
    MemorySource source(first + second, piece);
    auto a = read_message(source);
    ASSERT_TRUE(a.has_value()) << piece;
    EXPECT_EQ(*a, first);
    // The bytes after the first message must stay in the source, because the next read_message
    // call starts from there. Reading ahead would lose the start of the second message.
    EXPECT_EQ(source.consumed(), first.size()) << "read past the first message in pieces of " << piece;
    auto b = read_message(source);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, second);
    // Nothing is left after the two messages, so the third read reports the end of the stream.
    auto c = read_message(source);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().end_of_stream);
  }
}

TEST(ReadMessage, AStreamEndingInsideAMessageIsTheEndOfTheStream) {
  const std::string whole = call("connect", string_field(1, "abc"));
  // The cuts fall before any byte, inside the version word, one byte into the name (4 for the
  // version and 4 for the name length come before it), and just before the final STOP. All four
  // give the same outcome, so a caller cannot tell a close between messages from one in the
  // middle.
  for (size_t cut : {size_t{0}, size_t{2}, size_t{9}, whole.size() - 1}) {
    MemorySource source(whole.substr(0, cut));
    auto r = read_message(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().end_of_stream) << cut;
  }
}

// ---- Reader ------------------------------------------------------------------------------

TEST(Reader, UnderrunAndUtf8Faults) {
  // The length is given explicitly, so the reader sees exactly two bytes. After u8 the cursor is
  // at 1, and the four bytes of a u32 no longer fit.
  Reader short_read(std::string_view("\x01\x02", 2));
  ASSERT_TRUE(short_read.u8().has_value());
  EXPECT_EQ(short_read.u32().error().message(), "thrift: underrun: need 4 bytes at cursor 1 (len 2)");

  // The prefix promises 10 bytes but only 3 follow. The error gives the cursor after the 4-byte
  // prefix and the total length of 7.
  std::string claimed = be32(10) + "abc";
  Reader r(claimed);
  EXPECT_EQ(r.string().error().message(), "thrift: underrun: need 10 bytes at cursor 4 (len 7)");

  struct Fault {
    std::string text, description;
  };
  // A sequence is "incomplete" when the text ends while it could still be completed, and "invalid"
  // when a byte rules it out. The count covers only the bytes that were acceptable so far: in
  // "x\xe2\x82y" two are, whereas in "\xed\xa0\x80", a surrogate, the second byte is already out
  // of range and the count is 1. The overlong "\xc0\x80" and a value above U+10FFFF are refused in
  // the same way.
  for (const Fault& f : std::vector<Fault>{
           {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
           {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
           {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
           {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
           {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
           {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
           {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
       }) {
    std::string bytes = str(f.text);
    Reader rr(bytes);
    EXPECT_EQ(rr.string().error().message(), "thrift: invalid utf-8 string: " + f.description);
  }
  // Accepted text comes back unchanged, with sequences of two and four bytes in it.
  std::string ok = str("h\xc3\xa9llo \xf0\x9f\x98\x80");
  Reader good(ok);
  EXPECT_EQ(*good.string(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
}

// ---- dispatch -------------------------------------------------------------------------------

TEST(Dispatch, RepliesByteForByte) {
  FakeProviders p;
  auto ctx = p.ctx();
  struct Case {
    std::string request, reply;
  };
  // Each reply repeats the method name and the sequence number of its request, 0xFFFFFFFF
  // included. The low byte of the version word is 2 for a reply and 3 for an exception. A returned
  // value is field 0, a method without one sends only STOP, and the token error is a struct in
  // field 1, which needs one STOP for itself and another for the result.
  const std::vector<Case> cases = {
      // A ONEWAY call is answered with a REPLY.
      {message("launcherVersion_get", string_field(1, "ignored") + kStop, 4, 77),
       be32(0x80010002) + str("launcherVersion_get") + be32(77) + string_field(0, "1.2.0") + kStop},
      // Bits 8 to 15 of the version word are not looked at.
      {be32(0x8001AB01) + str("launcherVersion_get") + be32(5) + kStop,
       be32(0x80010002) + str("launcherVersion_get") + be32(5) + string_field(0, "1.2.0") + kStop},
      {call("launcherMustUpdate_get", "", 9),
       be32(0x80010002) + str("launcherMustUpdate_get") + be32(9) + field(tt::Bool, 0) + std::string(1, '\0') + kStop},
      {call("updater_isUpdateAvailable", string_field(1, "x"), 9), be32(0x80010002) + str("updater_isUpdateAvailable") +
                                                                       be32(9) + field(tt::Bool, 0) +
                                                                       std::string(1, '\0') + kStop},
      {call("settings_set", string_field(1, "s") + string_field(2, "k") + string_field(3, "v"), 3),
       be32(0x80010002) + str("settings_set") + be32(3) + kStop},
      {call("release_restartOnExit", "", 0xFFFFFFFF),
       be32(0x80010002) + str("release_restartOnExit") + be32(0xFFFFFFFF) + kStop},
      {call("release_exitAndRepair", string_field(1, "nobody"), 4),
       be32(0x80010002) + str("release_exitAndRepair") + be32(4) + kStop},
      {call("connect", "", 2), be32(0x80010002) + str("connect") + be32(2) + string_field(0, "no-account") + kStop},
      {call("settings_get", "", 2),
       be32(0x80010002) + str("settings_get") + be32(2) + string_field(0, "ignore") + kStop},
      {call("settings_get", string_field(2, "connectionPort"), 2),
       be32(0x80010002) + str("settings_get") + be32(2) + string_field(0, "448") + kStop},
      {call("auth_getGameToken", string_field(1, "unknown") + i32_field(2, 5), 6),
       be32(0x80010002) + str("auth_getGameToken") + be32(6) + field(tt::Struct, 1) + i32_field(1, 3) +
           string_field(2, "unknown game session") + kStop + kStop},
      // An unknown method's arguments are not parsed, a LIST among them included.
      {call("foo", field(tt::List, 1) + "\x08" + be32(1) + be32(7), 8),
       be32(0x80010003) + str("foo") + be32(8) + string_field(1, "unknown method: foo") + i32_field(2, 6) + kStop},
      {call("Connect", "", 8), be32(0x80010003) + str("Connect") + be32(8) +
                                   string_field(1, "unknown method: Connect") + i32_field(2, 6) + kStop},
  };
  for (const Case& c : cases) {
    auto reply = dispatch(ctx, c.request);
    // Even an unknown method counts as a successful dispatch here: the client gets an exception
    // message instead of the call failing.
    ASSERT_TRUE(reply.has_value()) << reply.error().chain();
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST(Dispatch, MessageFaultsFailTheDispatch) {
  FakeProviders p;
  auto ctx = p.ctx();
  struct Case {
    std::string request, error;
  };
  // In these cases no reply is produced at all. LIST and MAP arguments are accepted when a message
  // is read off the stream, but a method that parses its arguments cannot skip them, even when
  // they are empty. In the last case the header takes 19 bytes and the string field 8, so the
  // missing STOP is looked for at cursor 27.
  const std::vector<Case> cases = {
      {message("connect", kStop, 2), "thrift: unexpected msg_type 2"},
      {message("connect", kStop, 3), "thrift: unexpected msg_type 3"},
      {be32(0x80020001) + str("connect") + be32(1) + kStop, "thrift: bad protocol version: 0x80020001"},
      // The old header without a version word: the name length comes first.
      {be32(7) + "connect" + "\x01" + be32(1) + kStop, "thrift: bad protocol version: 0x00000007"},
      {call("connect", field(tt::List, 1) + "\x08" + be32(0)), "thrift: skip unsupported field type 15"},
      {call("settings_get", field(tt::Map, 4) + "\x08\x08" + be32(0)), "thrift: skip unsupported field type 13"},
      // Not UTF-8, even in a field the reader only skips.
      {call("settings_get", string_field(9, "\xff")),
       "thrift: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      {call("\xc3("), "thrift: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      // An argument struct without its STOP.
      {message("connect", string_field(1, "a")), "thrift: underrun: need 1 bytes at cursor 27 (len 27)"},
  };
  for (const Case& c : cases) {
    auto reply = dispatch(ctx, c.request);
    ASSERT_FALSE(reply.has_value()) << c.error;
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

TEST(Dispatch, ArgumentReadersTakeTheirFieldsByIdAndType) {
  FakeProviders p;
  auto ctx = p.ctx();
  // In a new table the two allocations get ids 0 and 1 in this order, and the connect checks below
  // rely on that. Logins and languages differ so that an answer shows which instance it came from.
  auto zero = p.table->allocate({1, "first-login", "n", "es", "live"});
  auto one = p.table->allocate({1, "second-login", "n", "en", "live"});
  // Sends a request and returns the string in field 0 of the reply. The header has to be read
  // first to bring the cursor to the result struct. A failed read comes back as its message in
  // angle brackets, so a mismatch shows the reason in the test output.
  auto answer = [&](const std::string& request) {
    auto reply = dispatch(ctx, request);
    EXPECT_TRUE(reply.has_value()) << reply.error().chain();
    gamelink::protocol::Reader r(*reply);
    auto h = gamelink::protocol::MessageHeader::read(r);
    EXPECT_TRUE(h.has_value());
    auto v = gamelink::dispatch::read_string_field(r, 0);
    return v ? *v : "<" + v.error().message() + ">";
  };
  // connect answers from field 3; no fields at all is instance 0, a STRING field 3 is skipped.
  EXPECT_EQ(answer(
                call("connect", string_field(1, "a") + string_field(2, "b") + i32_field(3, 1) + string_field(4, "d"))),
            one.session);
  EXPECT_EQ(answer(call("connect")), zero.session);
  // The text "1" is not converted to a number: a field of the wrong type is treated as absent,
  // which leads back to instance 0.
  EXPECT_EQ(answer(call("connect", string_field(3, "1"))), zero.session);
  // An id that is present but not allocated does not fall back to instance 0.
  EXPECT_EQ(answer(call("connect", i32_field(3, 7))), "no-account");
  // A later field with the same id replaces an earlier one.
  EXPECT_EQ(answer(call("userInfo_get", string_field(1, zero.session) + string_field(1, one.session))), "second-login");
  EXPECT_EQ(answer(call("settings_get", string_field(1, one.session) + string_field(2, "language"))), "en");
  // An unknown session still gets an answer for the language, a fixed "fr" that neither instance
  // uses.
  EXPECT_EQ(answer(call("settings_get", string_field(1, "nobody") + string_field(2, "language"))), "fr");
  // Unknown fields of any supported type are skipped, nested structs included.
  EXPECT_EQ(answer(call("userInfo_get", field(tt::Struct, 5) + i32_field(1, 2) + field(tt::Double, 2) +
                                            std::string(8, 'x') + kStop + string_field(1, zero.session) +
                                            field(tt::I64, 3) + std::string(8, '\0'))),
            "first-login");
}

}  // namespace
