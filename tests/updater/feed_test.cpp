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
    sig_ = sign(dev_keys(), tmp_ / "a.tar.gz");
  }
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
      {"no signature", [](Json& f) { f["platforms"]["macos-x86_64"].erase("signature"); },
       "missing field `signature`"},
      {"bad signature", [](Json& f) { f["platforms"]["macos-x86_64"]["signature"] = "RWQ="; },
       "invalid minisign signature"},
  };
  for (const auto& c : cases) {
    Json f = feed();
    c.edit(f);
    auto r = updater::parse_feed(f.dump());
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.what << ": " << r.error().chain();
  }
  for (const char* body : {"", "[]", "\xEF\xBB\xBF{}", "{\"version\":", "<html></html>"})
    EXPECT_FALSE(updater::parse_feed(body)) << body;
}

TEST(UpdateUrl, HttpsOrLoopback) {
  for (const char* ok : {"https://cdn.example/a", "http://127.0.0.1:8080/a", "http://127.1.2.3/a", "http://localhost/a",
                         "http://[::1]:9/a", "HTTPS://CDN.example/a"})
    EXPECT_FALSE(updater::refuse_update_url(ok)) << ok;
  for (const char* bad : {"http://cdn.example/a", "http://127.0.0.1.evil.example/a", "http://10.0.0.1/a",
                          "ftp://cdn.example/a", "not a url", ""})
    EXPECT_TRUE(updater::refuse_update_url(bad)) << bad;
}

}  // namespace
