#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "common/blake3.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/hex.hpp"

namespace fs = std::filesystem;

TEST(Error, ChainIsOutermostFirst) {
  common::Error e("No such file");
  e.context("reading a.json");
  common::Result<int> r = common::fail(std::move(e).context("loading settings"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loading settings");
  EXPECT_EQ(r.error().chain(), "loading settings: reading a.json: No such file");
  common::Error outer = common::Error("manifest fetch failed").caused_by(common::Error::from(std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(outer.chain(), "manifest fetch failed: Connection timed out (os error 110)");
}

TEST(Hex, RoundTripAndRefusals) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(common::hex::encode(bytes), "00abff");
  EXPECT_EQ(*common::hex::decode("00ABff"), bytes);
  EXPECT_FALSE(common::hex::decode("abc"));
  EXPECT_FALSE(common::hex::decode("zz"));
  EXPECT_TRUE(common::hex::is_lower_hex("00abff", 6));
  EXPECT_FALSE(common::hex::is_lower_hex("00ABff", 6));
  EXPECT_FALSE(common::hex::is_lower_hex("00abf", 6));
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(common::digest_hex(common::blake3("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  common::Blake3 h;
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(common::digest_hex(h.finalize()),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Files, WriteAtomicReplacesAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / fmt::format("brv-files-{}", ::getpid());
  fs::create_directories(dir);
  fs::path target = dir / "a.json";
  ASSERT_TRUE(common::files::write_atomic(target, "one"));
  ASSERT_TRUE(common::files::write_atomic(target, "two"));
  EXPECT_EQ(*common::files::read_file(target), "two");
  EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
  auto bad = common::files::write_atomic(dir / "missing" / "b", "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().chain().find("No such file or directory"), std::string::npos);
  fs::remove_all(dir);
}
