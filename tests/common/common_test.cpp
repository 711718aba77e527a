/*
 * Builds errors in several ways and compares their message, chain and code, then checks BLAKE3
 * digests against fixed hex text. The message shows the outermost link, while the chain joins the
 * links from the outermost to the root cause with ": ". The error code is looked up separately
 * from the text, so callers can still decide on it after layers of wording were added.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "common/blake3.hpp"
#include "common/error.hpp"

TEST(Error, ChainIsOutermostFirst) {
  common::Error e("No such file");
  e.context("reading a.json");
  // The second context goes outside the one added above, so the message becomes "loading settings"
  // and the root cause moves to the end of the chain.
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
  // The message already contains the cause's text, yet the cause stays a separate link. The chain
  // must therefore not print it a second time.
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

// Decisions (a full disk) are made on the code, which the contexts and causes above a failed
// call keep; a text that merely reads like the system's carries none.
TEST(Error, TheSystemsCodeSurvivesContextsAndCauses) {
  const std::error_code no_space(ENOSPC, std::system_category());
  common::Error e = common::last_os_error(ENOSPC).context("writing a.bin");
  EXPECT_EQ(e.code(), no_space);
  // The code sits below three texts here: "installing", "assembly failed" and "writing a.bin".
  EXPECT_EQ(common::Error("assembly failed").caused_by(std::move(e)).context("installing").code(), no_space);
  // Comparing with a std::errc value tests for an equivalent condition, so this holds whether the
  // code is in the generic or the system category.
  EXPECT_EQ(common::Error::from(std::make_error_code(std::errc::no_space_on_device)).code(),
            std::errc::no_space_on_device);
  EXPECT_EQ(common::Error::with_cause_shown("download failed", common::last_os_error(EDQUOT)).code().value(), EDQUOT);
  // An outer error's own code stays; a text alone has none.
  EXPECT_EQ(common::last_os_error(EACCES).caused_by(common::last_os_error(ENOSPC)).code().value(), EACCES);
  EXPECT_FALSE(common::Error(common::os_error(ENOSPC)).code());
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(common::digest_hex(common::blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  common::Blake3 h;
  // Feeding "ab" and then "c" must give the digest of "abc": where the input is cut has no effect
  // on the result.
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(common::digest_hex(h.finalize()), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}
