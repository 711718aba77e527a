#include <gtest/gtest.h>

#include <system_error>

#include "common/blake3.hpp"
#include "common/error.hpp"

TEST(Error, ChainIsOutermostFirst) {
  common::Error e("No such file");
  e.context("reading a.json");
  common::Result<int> r = common::fail(std::move(e).context("loading settings"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loading settings");
  EXPECT_EQ(r.error().chain(), "loading settings: reading a.json: No such file");
  common::Error outer =
      common::Error("manifest fetch failed").caused_by(common::Error::from(std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(outer.chain(), "manifest fetch failed: Connection timed out (os error 110)");
}

TEST(Error, CauseShownInTheMessageStaysALinkOfItsOwn) {
  auto e = common::Error::with_cause_shown("beta token fetch failed", common::Error("network error: refused"));
  EXPECT_EQ(e.message(), "beta token fetch failed: network error: refused");
  EXPECT_EQ(e.links().size(), 2u);
  EXPECT_EQ(e.chain(), "beta token fetch failed: network error: refused");
  // An outer context is what shows then.
  e.context("installing");
  EXPECT_EQ(e.message(), "installing");
  EXPECT_EQ(e.chain(), "installing: beta token fetch failed: network error: refused");
}

TEST(Error, FromErrorCodeSpeaksLikeTheSystem) {
  EXPECT_EQ(common::Error::from(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(common::Error::from(std::error_code(13, std::system_category())).message(),
            "Permission denied (os error 13)");
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(common::digest_hex(common::blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  common::Blake3 h;
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(common::digest_hex(h.finalize()), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}
