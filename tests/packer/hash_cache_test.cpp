/*
 * Checks the hash cache as text, as keys and as a file on disk. Serializing must give compact JSON
 * that parses back to an equal cache, while reading accepts looser input and reports format errors
 * with a line and column. Keys join path, size and modification time in milliseconds. Loading
 * treats a cache that does not exist as empty but fails on something that is there and cannot be
 * read as a file, and saving makes the folders it needs and leaves no temporary behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hash_cache.hpp"
#include "test_tree.hpp"

using namespace trovel;

using testing_tree::TempDir;
namespace fs = std::filesystem;

namespace {
const std::string kH1text = "b3:" + std::string(64, 'a');
const manifest::ContentHash kH1 = manifest::ContentHash::parse(kH1text).value();
const manifest::ContentHash kH2 = manifest::ContentHash::parse("b3:" + std::string(64, 'b')).value();
}  // namespace

TEST(HashCache, RoundTripIsCompact) {
  hash_cache::HashCache cache;
  cache["s/big \"q\".bin|2000000|1700000000123"] = {kH1, {{kH1, 1500000}, {kH2, 500000}}};
  cache["other|1048576|0"] = {kH2, {}};
  // The optional identity is three integers, written as a "file" array after the chunks; the two
  // entries above leave it out.
  cache["with identity|1048576|5"] = {kH2, {{kH2, 1048576}}, hash_cache::FileIdentity{2049, 131, 1700000000123456789}};
  const std::string text = hash_cache::serialize(cache);
  EXPECT_NE(text.find("\"chunks\":[[\"" + kH2.text() + "\",1048576]],\"file\":[2049,131,1700000000123456789]}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find_first_of(" \n"), text.find(" \\\"q"));  // the only space is inside a key
  EXPECT_EQ(text.back(), '}');
  // Entries are written in key order, not in the order of insertion: "other" was added second and
  // comes first, and its hash of b's shows that it is the right entry.
  EXPECT_EQ(text.substr(0, 32), "{\"other|1048576|0\":{\"hash\":\"b3:b");
  auto back = hash_cache::parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cache);
}

TEST(HashCache, LenientReading) {
  // White space, an unknown field with nested values and fields in another order must not stop the
  // reader.
  const std::string text = "\n { \"k\" : { \"extra\": [1, {\"x\": null}], \"chunks\": [ [\"" + kH1.text() +
                           "\", 7] ], \"hash\": \"" + kH1.text() + "\" },\n \"k\": {\"hash\":\"" + kH2.text() +
                           "\",\"chunks\":[]} }\n";
  auto cache = hash_cache::parse(text);
  ASSERT_TRUE(cache) << cache.error().message();
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->at("k").hash, kH2);  // the later entry wins
  EXPECT_TRUE(hash_cache::parse("{}").value().empty());
}

TEST(HashCache, FormatErrors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
      {"{\"k\":5}", "invalid type: integer `5`, expected struct CachedFile at line 1 column 6"},
      {"{\"k\":{\"chunks\":[]}}", "missing field `hash` at line 1 column 18"},
      {"{\"k\":{\"hash\":\"" + kH1text + "\"}}", "missing field `chunks` at line 1 column 83"},
      {"{\"k\":{\"hash\":\"" + kH1text + "\",\"hash\":\"y\",\"chunks\":[]}}",
       "duplicate field `hash` at line 1 column 89"},
      // Content hashes are checked as they are read.
      {"{\"k\":{\"hash\":\"x\",\"chunks\":[]}}",
       "invalid value: string \"x\", expected a content hash at line 1 column 16"},
      {"{\"k\":{\"hash\":\"" + kH1text + "\",\"chunks\":[[\"b3:../x\",1]]}}",
       "invalid value: string \"b3:../x\", expected a content hash at line 1 column 103"},
      {"{\"k\":{\"hash\":1,\"chunks\":[]}}", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"{\"k\":{\"hash\":\"" + kH1text + "\",\"chunks\":[[\"" + kH1text + "\",-1]]}}",
       "invalid value: integer `-1`, expected u64 at line 1 column 166"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"k\"", "EOF while parsing an object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = hash_cache::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(HashCache, KeyAndTime) {
  EXPECT_EQ(hash_cache::key("shared/big.bin", 1048576, 1700000000123), "shared/big.bin|1048576|1700000000123");
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  // Nanoseconds are cut down to whole milliseconds: 123999999 becomes 123, not 124. Rounding up
  // would give a different key for the same file.
  st.st_mtim.tv_nsec = 123999999;
  EXPECT_EQ(hash_cache::mtime_millis(st).value(), 1700000000123u);
  // A time before 1970 has no unsigned millisecond value, so it is an error and does not wrap to a
  // huge number.
  st.st_mtim.tv_sec = -1;
  EXPECT_EQ(hash_cache::mtime_millis(st).error().message(), "second time provided was later than self");
}

TEST(HashCache, LoadAndSave) {
  TempDir t;
  // No path and a path to nothing both mean a first run: the result is an empty cache, not an
  // error.
  EXPECT_TRUE(hash_cache::load(std::nullopt).value().empty());
  EXPECT_TRUE(hash_cache::load(t / "missing.json").value().empty());
  // A folder in its place cannot be read.
  auto dir = hash_cache::load(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
  // Nor a FIFO (no writer: it must not wait) or an endless device.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // The link is followed and its target judged: a device that never ends would otherwise be read
  // forever.
  fs::create_symlink("/dev/zero", t / "zero");
  for (const char* name : {"fifo", "zero"}) {
    auto special = hash_cache::load(t / name);
    ASSERT_FALSE(special) << name;
    EXPECT_EQ(special.error().message(), "not a regular file");
  }

  hash_cache::HashCache cache{{"k|1|2", {kH1, {{kH1, 3}}}}};
  // Neither of the two folders exists yet, so save has to make them.
  const fs::path file = t / "deep" / "er" / "cache.json";
  ASSERT_TRUE(hash_cache::save(file, cache));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(hash_cache::load(file).value(), cache);

  // A cache file reached through a link stays a link: the file it names is replaced.
  fs::create_symlink(file, t / "link.json");
  // The cache is changed first, so that reading the file back tells this save from the earlier
  // one.
  cache["k|2|3"] = {kH2, {}};
  ASSERT_TRUE(hash_cache::save(t / "link.json", cache));
  EXPECT_TRUE(fs::is_symlink(t / "link.json"));
  EXPECT_EQ(hash_cache::load(file).value(), cache);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}
