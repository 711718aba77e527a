/*
 * Checks how an update feed becomes a release: parsing its JSON, finding the version in a
 * signature's trusted comment, comparing that with the announced version, and judging download
 * addresses. The fixture signs a small archive and feed() builds a valid feed around that
 * signature. Most refusals start from this feed and change one part, so that the error can be
 * traced to the change.
 */
#include "updater/feed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

using namespace updater_test;
using Json = nlohmann::ordered_json;

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(tmp_ / "a.tar.gz", "archive");
    // The signature is a real one, because parse_feed refuses text that is not a minisign
    // signature.
    sig_ = sign(dev_keys(), tmp_ / "a.tar.gz");
  }
  // A complete feed that parses. The Windows entry has "x" for a signature on purpose: entries for
  // other targets are not checked.
  Json feed() const {
    return {{"version", "1.3.0"},
            {"notes", "Nouveautés"},
            {"pub_date", "2025-05-01T12:00:00Z"},
            {"platforms",
             {{"windows-x86_64", {{"url", "https://cdn.example/w.zip"}, {"signature", "x"}}},
              {"macos-x86_64", {{"url", "https://cdn.example/Lunvar-1.3.0.tar.gz"}, {"signature", sig_}}}}}};
  }
  TempDir tmp_;
  std::string sig_;
};

TEST_F(FeedTest, ReadsTheReleaseOfTheTarget) {
  auto r = updater::parse_feed(feed().dump());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->version, "1.3.0");
  EXPECT_EQ(r->semver.minor, 3u);
  EXPECT_EQ(r->notes, "Nouveautés");
  EXPECT_EQ(r->pub_date, "2025-05-01T12:00:00Z");
  EXPECT_EQ(r->url, "https://cdn.example/Lunvar-1.3.0.tar.gz");
  EXPECT_TRUE(r->signature.prehashed);

  // What may vary in a good feed: notes left out and a null pub_date both read as absent, an
  // unknown field is ignored, and the signature may be wrapped in base64 once more.
  Json minimal = feed();
  minimal.erase("notes");
  minimal["pub_date"] = nullptr;
  minimal["extra"] = {1, 2};
  minimal["platforms"]["macos-x86_64"]["signature"] = base64(sig_);
  r = updater::parse_feed(minimal.dump());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->notes, std::nullopt);
  EXPECT_EQ(r->pub_date, std::nullopt);
}

TEST_F(FeedTest, RefusesWhatDoesNotFit) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    // Enough of the text to show that the intended check refused the feed and not an earlier one.
    const char* error;  // part of the error chain
  };
  const Case cases[] = {
      {"no version", [](Json& f) { f.erase("version"); }, "missing field `version`"},
      {"numeric version", [](Json& f) { f["version"] = 13; }, "`version`"},
      {"lenient version", [](Json& f) { f["version"] = "v1.3"; }, "not a semantic version"},
      {"notes not text", [](Json& f) { f["notes"] = true; }, "`notes`"},
      {"no platforms", [](Json& f) { f.erase("platforms"); }, "missing field `platforms`"},
      {"no target", [](Json& f) { f["platforms"].erase("macos-x86_64"); }, "no archive for macos-x86_64"},
      {"no url", [](Json& f) { f["platforms"]["macos-x86_64"].erase("url"); }, "missing field `url`"},
      {"plain http", [](Json& f) { f["platforms"]["macos-x86_64"]["url"] = "http://cdn.example/a.tar.gz"; },
       "must use https"},
      {"other scheme", [](Json& f) { f["platforms"]["macos-x86_64"]["url"] = "file:///etc/passwd"; }, "scheme"},
      {"no signature", [](Json& f) { f["platforms"]["macos-x86_64"].erase("signature"); }, "missing field `signature`"},
      {"bad signature", [](Json& f) { f["platforms"]["macos-x86_64"]["signature"] = "RWQ="; },
       "invalid minisign signature"},
  };
  for (const auto& c : cases) {
    // A fresh feed for each case, so that edits do not add up.
    Json f = feed();
    c.edit(f);
    auto r = updater::parse_feed(f.dump());
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.what << ": " << r.error().chain();
  }
  // Bodies that are no usable feed, such as a cut-off reply or an HTML page, have to come back as
  // an error and not as an exception.
  for (const char* body : {"", "[]", "\xEF\xBB\xBF{}", "{\"version\":", "<html></html>"})
    EXPECT_FALSE(updater::parse_feed(body)) << body;
}

// The field must start a word, in lower case, and carry a value; spaces and tabs both separate
// words. It may appear once only: even two equal fields are refused. A version in the file name
// does not count.
TEST(SignedVersion, TheTrustedCommentsVersionField) {
  struct Case {
    const char* comment;
    const char* version;  // null: refused
  };
  const Case cases[] = {
      {"version:1.3.0", "1.3.0"},
      {"timestamp:1714564800\tfile:Lunvar-1.3.0.tar.gz\tversion:1.3.0-rc.1+b7", "1.3.0-rc.1+b7"},
      {"release version:2.0.0 of the launcher", "2.0.0"},
      {"timestamp:1714564800\tfile:Lunvar-9.9.9.tar.gz\thashed", nullptr},  // minisign's default names none
      {"", nullptr},
      {"version:", nullptr},
      {"version:1.3.0 version:1.3.0", nullptr},
      {"Version:1.3.0", nullptr},
      {"myversion:1.3.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = updater::version_in_trusted_comment(c.comment);
    if (c.version) {
      ASSERT_TRUE(v) << c.comment << ": " << v.error().chain();
      EXPECT_EQ(*v, c.version);
    } else {
      EXPECT_FALSE(v) << c.comment;
    }
  }
}

TEST_F(FeedTest, TheAnnouncedVersionMustBeTheSignedOne) {
  auto key = updater::minisign::PublicKey::parse(read_text(dev_keys().pub));
  ASSERT_TRUE(key);
  // Makes a release whose signed comment and announced version are chosen separately. parse_feed
  // accepts it even when the two differ; the comparison is left to check_signed_version, which is
  // also given the key.
  auto release_signed = [&](const std::string& trusted, const std::string& announced) {
    Json f = feed();
    f["version"] = announced;
    f["platforms"]["macos-x86_64"]["signature"] = sign(dev_keys(), tmp_ / "a.tar.gz", false, trusted);
    auto r = updater::parse_feed(f.dump());
    EXPECT_TRUE(r) << r.error().chain();
    return *r;
  };
  EXPECT_TRUE(updater::check_signed_version(release_signed("version:1.3.0", "1.3.0"), *key));

  struct Case {
    std::string trusted, announced;
    const char* error;
  };
  // The versions must match as a whole, build part included: 1.3.0+other is not 1.3.0, although
  // semantic versioning ranks them equal. A comment without a version is refused too, since it
  // confirms nothing.
  const Case cases[] = {
      {"version:1.1.0", "9.9.9", "the feed announces version 9.9.9 but its archive is signed as version 1.1.0"},
      {"version:1.3.0", "1.3.0+other", "signed as version 1.3.0"},
      {"", "1.3.0", "names no version"},
  };
  for (const auto& c : cases) {
    auto r = updater::check_signed_version(release_signed(c.trusted, c.announced), *key);
    ASSERT_FALSE(r) << c.announced;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
  }

  // A trusted comment changed after signing, or signed by another key, names nothing.
  updater::Release forged = release_signed("version:1.1.0", "9.9.9");
  // The edited comment now agrees with the announced 9.9.9, so comparing versions would find
  // nothing wrong. The signature made over the original comment is what gives the change away.
  forged.signature.trusted_comment = "version:9.9.9";
  auto r = updater::check_signed_version(forged, *key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("the trusted comment does not match its signature"), std::string::npos);
  // Here both versions are 1.3.0 and the comment is unchanged, so the key is the one thing that
  // differs.
  KeyPair other = generate_keys(tmp_.path(), "other");
  Json f = feed();
  f["platforms"]["macos-x86_64"]["signature"] = sign(other, tmp_ / "a.tar.gz", false, "version:1.3.0");
  r = updater::check_signed_version(*updater::parse_feed(f.dump()), *key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("another key"), std::string::npos);
}

// refuse_update_url answers with something when it refuses and with nothing when the address may
// be used, hence EXPECT_FALSE for the good ones. Plain http passes for loopback hosts: localhost,
// [::1] and addresses in 127.x.x.x. Letter case in the scheme and host does not matter.
TEST(UpdateUrl, HttpsOrLoopback) {
  for (const char* ok : {"https://cdn.example/a", "http://127.0.0.1:8080/a", "http://127.1.2.3/a", "http://localhost/a",
                         "http://[::1]:9/a", "HTTPS://CDN.example/a"})
    EXPECT_FALSE(updater::refuse_update_url(ok)) << ok;
  // The second address is a host name that merely begins like a loopback address, so a test of the
  // prefix alone would let it through.
  for (const char* bad : {"http://cdn.example/a", "http://127.0.0.1.evil.example/a", "http://10.0.0.1/a",
                          "ftp://cdn.example/a", "not a url", ""})
    EXPECT_TRUE(updater::refuse_update_url(bad)) << bad;
}

}  // namespace
