/*
 * Checks that a release manifest is written to JSON, read back and refused as expected, and that
 * content hashes turn into the right text and paths. The writer is compared with golden.json,
 * whose content golden_manifest builds in code, so the two must change together. The reader tests
 * are tables of JSON texts: doc and one_dest wrap a fragment in valid surroundings, and
 * with_hashes fills in the hashes just before parsing. Expected error columns count that finished
 * text, so editing doc or one_dest shifts them.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace manifest;

namespace {

// Binary mode keeps the stored bytes unchanged for the exact comparison. A file that cannot be
// opened gives an empty string, not an error.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(BRIVANE_FIXTURES) + "/manifest/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// value() throws when the parse gives nothing, so digit must be a lower-case hex digit.
ContentHash h(char digit) { return ContentHash::parse("b3:" + std::string(64, digit)).value(); }

// Every "$H" of a test input stands for a valid hash text.
const std::string kH = "b3:" + std::string(64, 'c');
// The loop ends because kH holds no "$H" itself. Each placeholder grows from 2 to 67 characters,
// which moves the text after it 65 columns to the right.
std::string with_hashes(std::string text) {
  for (size_t at; (at = text.find("$H")) != std::string::npos;) text.replace(at, 2, kH);
  return text;
}

// The manifest that tests/fixtures/manifest/golden.json holds.
Manifest golden_manifest() {
  Manifest m;
  m.version = "2.71.0";
  m.created_at = "2024-05-01T12:00:00Z";
  m.platforms = {Platform::Windows, Platform::Macos};
  m.chunk_store_base = "https://cdn.example.test/store/";
  // Bytes, then files, for Windows and then macOS. They follow from the blobs below: macOS gets
  // Big.dat, the 14-byte Dofus and an empty file, so 1048576 + 14 + 0 = 1048590 in 3 files.
  m.totals = {{1048576, 1}, {1048590, 3}};
  // The order is hash, size, chunks, bundle, destinations. Mode 33188 is octal 100644, a regular
  // file; 33261 further down is 100755, an executable one.
  m.blobs.push_back(
      {h('1'),
       1048576,
       std::vector<ContentHash>{h('2'), h('3')},
       std::nullopt,
       {{Platform::Windows, "app/Big.dat", 33188}, {Platform::Macos, "Dofus.app/Contents/Resources/Big.dat", 33188}}});
  m.blobs.push_back({h('4'), 14, std::nullopt, h('5'), {{Platform::Macos, "Dofus.app/Contents/MacOS/Dofus", 33261}}});
  // A chunk list that is present but empty must stay distinct from an absent one. The path mixes
  // characters that JSON must escape with a slash and UTF-8 bytes, so the golden file fixes how
  // each is written.
  m.blobs.push_back({ContentHash::of(std::string_view{}),
                     0,
                     std::vector<ContentHash>{},
                     std::nullopt,
                     {{Platform::Macos,
                       "Dofus.app/Contents/Resources/ui/\"quoted\" \\ tab\t nl\n bell\x07 /slash \xc3\xa9", 33188}}});
  m.blobs.push_back({h('6'), 3, std::nullopt, std::nullopt, {}});
  // The second member starts at 14, where the first ends, and 14 + 3 gives the bundle's 17 bytes.
  m.bundles.push_back({h('5'), 17, {{"bin/Dofus", 14, 0}, {"notes.txt", 3, 14}}});
  m.bundles.push_back({h('7'), 0, {}});
  return m;
}

// A valid top level around the given blobs (JSON array text) and totals.
std::string doc(std::string_view blobs = "[]", std::string_view totals = "{}") {
  // The arguments are swapped against the parameters because totals come first in the text. With
  // the default totals the blobs start at column 95, so the 5 in [5] is reported at column 96.
  return fmt::format(
      R"({{"version":"1","createdAt":"t","platforms":["macos"],"chunkStoreBase":"b","totals":{},"blobs":{},"bundles":[]}})",
      totals, blobs);
}
// "$H" is left in place, so the result still has to pass through with_hashes before parsing.
std::string one_dest(std::string_view dest) {
  return fmt::format(R"([{{"hash":"$H","size":1,"destinations":[{}]}}])", dest);
}

}  // namespace

TEST(ManifestWriter, MatchesGoldenFileByteForByte) {
  std::string golden = read_fixture("golden.json");
  // Stops on a missing fixture, and keeps golden.back() below from running on an empty string,
  // which is undefined.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(golden_manifest().serialize(), golden);
  EXPECT_NE(golden.back(), '\n');

  // Comparing both the parsed value and its second writing shows that neither direction drops or
  // changes something the other would hide.
  auto back = Manifest::parse(golden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, golden_manifest());
  EXPECT_EQ(back->serialize(), golden);
}

TEST(ManifestWriter, EmptyListsAndAbsentOptionals) {
  Manifest m;
  m.version = "v";
  std::string out = m.serialize();
  // Counts for both platforms are written although none were set, and empty lists stay on one
  // line.
  EXPECT_EQ(out,
            "{\n  \"version\": \"v\",\n  \"createdAt\": \"\",\n  \"platforms\": [],\n  \"chunkStoreBase\": \"\",\n"
            "  \"totals\": {\n    \"windows\": {\n      \"bytes\": 0,\n      \"files\": 0\n    },\n"
            "    \"macos\": {\n      \"bytes\": 0,\n      \"files\": 0\n    }\n  },\n"
            "  \"blobs\": [],\n  \"bundles\": []\n}");
}

// Written in pieces, a release of several megabytes reads exactly as its whole text; the
// first refusal of the sink ends the writing.
TEST(ManifestWriter, PiecesJoinToTheWholeText) {
  Manifest m = golden_manifest();
  // A copy, not a reference: push_back in the loop may move the vector's storage and leave a
  // reference dangling.
  const Blob model = m.blobs.front();
  for (int i = 0; i < 20000; ++i) {
    Blob b = model;
    b.hash = ContentHash::of(std::to_string(i));
    b.destinations.push_back(
        {Platform::Macos, fmt::format("Game.app/Contents/Resources/d{:03}/f{:05}.bin", i / 100, i), 0100644});
    m.blobs.push_back(std::move(b));
  }
  const std::string whole = m.serialize();
  ASSERT_GT(whole.size(), size_t{3} << 20);
  std::string joined;
  int pieces = 0;
  auto st = m.serialize_to([&](std::string_view piece) -> common::Status {
    ++pieces;
    joined += piece;
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_GT(pieces, 2);
  // A plain comparison keeps a failure from printing megabytes of text, as EXPECT_EQ would.
  EXPECT_TRUE(joined == whole);

  std::string golden;
  ASSERT_TRUE(golden_manifest().serialize_to([&](std::string_view piece) -> common::Status {
    golden += piece;
    return {};
  }));
  EXPECT_EQ(golden, read_fixture("golden.json"));

  // The sink takes the first piece and refuses the second. The whole text needs at least three, as
  // checked above, so a count of exactly 2 shows that no call follows the refusal.
  int calls = 0;
  auto refused = m.serialize_to(
      [&](std::string_view) -> common::Status { return ++calls == 2 ? common::fail("disk full") : common::Status{}; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
}

TEST(ManifestReader, AcceptedInputs) {
  struct Case {
    std::string name, input;
    std::function<void(const Manifest&)> check;
  };
  std::vector<Case> cases = {
      {"unknown keys at every level are skipped",
       R"({"notes":{"deep":[1,2.5e3,{"x":null}],"t":true},"version":"1","createdAt":"t","platforms":[],)"
       R"("chunkStoreBase":"b","totals":{"extra":1},"blobs":[{"hash":"$H","size":1,"destinations":[],"why":"x"}],"bundles":[]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.blobs.size(), 1u);
         EXPECT_EQ(m.serialize().find("notes"), std::string::npos);
       }},
      {"blob with neither chunks nor bundle", doc(R"([{"hash":"$H","size":1,"destinations":[]}])"),
       [](const Manifest& m) {
         EXPECT_FALSE(m.blobs[0].chunks);
         EXPECT_FALSE(m.blobs[0].bundle);
         EXPECT_EQ(m.serialize().find("chunks"), std::string::npos);
         // The closing quote in the pattern matters: without it the search would find the key
         // "bundles", which is written even for an empty list.
         EXPECT_EQ(m.serialize().find("bundle\""), std::string::npos);
       }},
      {"null chunks and bundle read as none",
       doc(R"([{"hash":"$H","size":1,"chunks":null,"bundle":null,"destinations":[]}])"),
       [](const Manifest& m) {
         EXPECT_FALSE(m.blobs[0].chunks);
         EXPECT_FALSE(m.blobs[0].bundle);
       }},
      {"empty chunk list is kept", doc(R"([{"hash":"$H","size":0,"chunks":[],"destinations":[]}])"),
       [](const Manifest& m) {
         // ASSERT returns from this lambda alone, but that is enough to protect the dereference on
         // the next line.
         ASSERT_TRUE(m.blobs[0].chunks);
         EXPECT_TRUE(m.blobs[0].chunks->empty());
         EXPECT_NE(m.serialize().find("\"chunks\": []"), std::string::npos);
       }},
      {"empty totals read as zero counts, written with both keys", doc("[]", "{}"),
       [](const Manifest& m) {
         EXPECT_EQ(m.totals, Totals{});
         // The pattern runs on into the macos key, so it fixes the order of the platforms as well
         // as the zeros.
         EXPECT_NE(m.serialize().find("\"windows\": {\n      \"bytes\": 0,\n      \"files\": 0\n    },\n    \"macos\""),
                   std::string::npos);
       }},
      {"short totals array", doc("[]", R"([[5,6]])"),
       [](const Manifest& m) {
         // In array form the position names the platform, windows first, and a missing tail stays
         // at zero. The inner pair has no such leave: a platform given as [1] is refused in the
         // next test.
         EXPECT_EQ(m.totals.windows, (PlatformTotals{5, 6}));
         EXPECT_EQ(m.totals.macos, PlatformTotals{});
       }},
      {"platform in single-key object form", doc(one_dest(R"({"platform":{"macos":null},"path":"p","mode":0})")),
       [](const Manifest& m) { EXPECT_EQ(m.blobs[0].destinations[0].platform, Platform::Macos); }},
      {"records in array form",
       R"(["1","t",["windows"],"b",[],[["$H",2,["$H"],null,[["macos","p",33261]]]],[["$H",3,[["n",3,0]]]]])",
       [](const Manifest& m) {
         // Array records follow the field order, so a blob without a bundle needs null in fourth
         // place, before its destinations.
         EXPECT_EQ(m.blobs[0].destinations[0], (Destination{Platform::Macos, "p", 33261}));
         EXPECT_EQ(m.bundles[0].members[0], (BundleMember{"n", 3, 0}));
       }},
      {"integer limits",
       doc(one_dest(R"({"platform":"macos","path":"p","mode":4294967295})"),
           R"({"macos":{"bytes":18446744073709551615,"files":0}})"),
       [](const Manifest& m) {
         // This is 2^32 - 1, the largest mode. The next test refuses the value one higher, and
         // likewise a size one above the 64-bit limit.
         EXPECT_EQ(m.blobs[0].destinations[0].mode, 4294967295u);
         EXPECT_EQ(m.totals.macos.bytes, UINT64_MAX);
       }},
      {"escapes resolve", doc(one_dest(R"({"platform":"macos","path":"a\/b\u00e9\ud83d\ude00\n","mode":1})")),
       [](const Manifest& m) { EXPECT_EQ(m.blobs[0].destinations[0].path, "a/b\xc3\xa9\xf0\x9f\x98\x80\n"); }},
      {"white space around the value", " \r\n\t" + doc() + "\n   ", [](const Manifest&) {}},
      {"escaped keys, platforms and hashes read as their text",
       R"({"ver\u0073ion":"1","createdAt":"t","platforms":["mac\u006fs",{"wind\u006fws":null}],)"
       R"("chunkStoreBase":"b","totals":{},"blobs":[{"h\u0061sh":"b3:\u0063)" +
           std::string(63, 'c') + R"(","size":1,"destinations":[]}],"bundles":[]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.version, "1");
         EXPECT_EQ(m.platforms, (std::vector<Platform>{Platform::Macos, Platform::Windows}));
         EXPECT_EQ(m.blobs[0].hash, kH);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Manifest::parse(with_hashes(c.input));
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
  }
}

TEST(ManifestReader, RefusedInputsWithTheirMessages) {
  struct Case {
    std::string input, error;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A refused key or hash is reported at its closing quote: in the first case 15 columns come
  // before the second "version", which takes 9 more, giving 24. The last case fails at the 128th
  // bracket, 9 + 128 = 137. The same brackets without a key around them fail at column 2, because
  // array form expects the version string there, before depth matters.
  std::vector<Case> cases = {
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      // A key is the same key however it is escaped, in records and in skipped objects alike.
      {R"({"version":"1","versio\u006e":"2"})", "duplicate field `version` at line 1 column 29"},
      {R"({"notes":1,"n\u006ftes":2})", "duplicate field `notes` at line 1 column 23"},
      {R"({"notes":{"a":1,"\u0061":[]}})", "duplicate field `a` at line 1 column 24"},
      {doc(R"([{"hash":"b3:\u0041x","size":1,"destinations":[]}])"),
       "invalid value: string \"b3:Ax\", expected a content hash at line 1 column 115"},
      {doc("[]", R"({"macos":{"bytes":1,"files":2,"bytes":3}})"), "duplicate field `bytes` at line 1 column 120"},
      {R"({"version":"1","createdAt":"t","platforms":[],"chunkStoreBase":"b","blobs":[],"bundles":[]})",
       "missing field `totals` at line 1 column 91"},
      {doc(R"([{"hash":"$H","destinations":[]}])"), "missing field `size` at line 1 column 191"},
      {doc(one_dest(R"({"platform":"macos","path":"p","mode":4294967296})")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 246"},
      {doc(R"([{"hash":"$H","size":18446744073709551616,"destinations":[]}])"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 200"},
      {doc(R"([{"hash":"$H","size":-0,"destinations":[]}])"),
       "invalid value: integer `-0`, expected u64 at line 1 column 182"},
      {doc(R"([{"hash":"h","size":1,"destinations":[]}])"),
       "invalid value: string \"h\", expected a content hash at line 1 column 106"},
      {doc(R"([{"hash":"b3:../../x","size":1,"destinations":[]}])"),
       "invalid value: string \"b3:../../x\", expected a content hash at line 1 column 115"},
      {doc(R"([{"hash":"$H","size":1,"chunks":["$H","B3:x"],"destinations":[]}])"),
       "invalid value: string \"B3:x\", expected a content hash at line 1 column 268"},
      {doc(R"([{"hash":"$H","size":1,"bundle":"b3:)" + std::string(64, 'A') + R"(","destinations":[]}])"),
       "invalid value: string \"b3:" + std::string(64, 'A') + "\", expected a content hash at line 1 column 260"},
      {doc(R"([{"hash":"$H","size":-1,"destinations":[]}])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 182"},
      {doc(R"([{"hash":"$H","size":1.0,"destinations":[]}])"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 183"},
      {doc(R"([{"hash":"$H","size":1e2,"destinations":[]}])"),
       "invalid type: floating point `1e2`, expected u64 at line 1 column 183"},
      {doc(R"([{"hash":"$H","size":"1","destinations":[]}])"),
       "invalid type: string \"1\", expected u64 at line 1 column 183"},
      {doc(R"([{"hash":"$H","size":null,"destinations":[]}])"),
       "invalid type: null, expected u64 at line 1 column 184"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {doc(R"([{"hash":null,"size":1,"destinations":[]}])"),
       "invalid type: null, expected a string at line 1 column 107"},
      {doc(R"([{"hash":"$H","size":1,"destinations":null}])"),
       "invalid type: null, expected a sequence at line 1 column 201"},
      {doc(one_dest(R"({"platform":"MacOS","path":"p","mode":1})")),
       "unknown variant `MacOS`, expected `windows` or `macos` at line 1 column 217"},
      {doc(one_dest(R"({"platform":1,"path":"p","mode":1})")),
       "invalid type: integer `1`, expected variant identifier at line 1 column 211"},
      {doc(R"("blobs")"), "invalid type: string \"blobs\", expected a sequence at line 1 column 101"},
      {doc(R"([5])"), "invalid type: integer `5`, expected struct Blob at line 1 column 96"},
      {R"(["1","t",[],"b",{},[]])", "invalid length 6, expected struct Manifest with 7 elements at line 1 column 22"},
      {doc(R"([["$H",1,null,null]])"), "invalid length 4, expected struct Blob with 5 elements at line 1 column 178"},
      {doc(R"([{"hash":"$H","size":1,"destinations":[["macos","p"]]}])"),
       "invalid length 2, expected struct Destination with 3 elements at line 1 column 211"},
      {doc("[]", R"({"macos":[1]})"),
       "invalid length 1, expected struct PlatformTotals with 2 elements at line 1 column 95"},
      {doc(R"([{"hash":"$H","size":1,"destinations":[],"chunks":[1]}])"),
       "invalid type: integer `1`, expected a string at line 1 column 211"},
      {doc() + "x", "trailing characters at line 1 column 111"},
      {doc() + "\n  }", "trailing characters at line 2 column 3"},
      {bom + doc(), "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":"1",)", "EOF while parsing an object at line 1 column 15"},
      {R"({"version":"1",})", "trailing comma at line 1 column 16"},
      {"{\"version\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"version\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"version":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"notes":01})", "invalid number at line 1 column 11"},
      {std::string(200, '[') + std::string(200, ']'), "invalid type: sequence, expected a string at line 1 column 2"},
      {R"({"notes":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 137"},
  };
  for (const auto& c : cases) {
    // The trace shows the input with "$H" unfilled, while the expected columns count the filled
    // text.
    SCOPED_TRACE(c.input);
    auto r = Manifest::parse(with_hashes(c.input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ManifestReader, ErrorPositionCountsLines) {
  std::string input = "{\n  \"version\": \"1\",\n  \"version\": \"2\"\n}";
  auto r = Manifest::parse(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `version` at line 3 column 11");
}

TEST(ContentHash, TextFormObjectPathAndRefusals) {
  // BLAKE3 of the empty input.
  const ContentHash empty = ContentHash::of(std::string_view{});
  EXPECT_EQ(empty.text(), "b3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(ContentHash::parse(empty.text()), empty);
  // The prefix is dropped and the first two digits, here af, become a directory, while the file
  // name keeps all 64. The other overload puts a root in front.
  EXPECT_EQ(object_path(empty), "af/af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(object_path("/r/_cas", empty),
            "/r/_cas/af/af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Hash texts end up in file paths through object_path, so parse must refuse these: upper case,
  // no prefix, one digit short, one too many, path characters, and nothing at all.
  for (const std::string& bad : {"b3:" + std::string(64, 'A'), std::string(64, 'a'), "b3:" + std::string(63, 'a'),
                                 "b3:" + std::string(65, 'a'), std::string("b3:../../sentinel"), std::string()})
    EXPECT_EQ(ContentHash::parse(bad), std::nullopt) << bad;
  EXPECT_EQ(platform_from_name("macos"), Platform::Macos);
  EXPECT_EQ(platform_from_name("Macos"), std::nullopt);
}
