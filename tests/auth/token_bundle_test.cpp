// The website's token reply and its expiry.
#include <gtest/gtest.h>

#include "auth/token_bundle.hpp"

namespace {

// The reply is pasted together as raw text, so `extra` must be empty or bring its own trailing
// comma, as in `"extra":1,`. Without it the JSON breaks, and a case that expects a refusal would
// pass for the wrong reason. `user` is raw JSON too: passing `null` gives `"user":null`.
std::string reply_with(std::string_view user, std::string_view extra = "") {
  return std::string(R"({"accessToken":"AT","refreshToken":"RT","accessExpiresAt":"2030-01-01T00:00:00Z",)") +
         std::string(extra) + R"("user":)" + std::string(user) + "}";
}

constexpr std::string_view kUser = R"({"id":7,"login":"zoe","nickname":"Zoé","role":2,"betaAccess":true})";

TEST(TokenBundle, ReadsTheFourKeysAndTheUser) {
  // The unknown key stands before `user` and nests an object, an array and a null, so the reader
  // has to skip a whole value and still find what follows.
  auto b = auth::read_token_bundle(reply_with(kUser, R"("extra":{"a":[1,{"b":null}]},)"));
  ASSERT_TRUE(b.has_value()) << b.error().chain();
  EXPECT_EQ(b->access_token, "AT");
  EXPECT_EQ(b->refresh_token, "RT");
  EXPECT_EQ(b->access_expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(b->user.id, 7);
  EXPECT_EQ(b->user.login, "zoe");
  EXPECT_EQ(b->user.nickname, "Zoé");
  EXPECT_EQ(b->user.role, 2);
  EXPECT_TRUE(b->user.beta_access);

  // A missing `betaAccess` reads as false, while an explicit null is refused in the next test. The
  // two numbers are the lowest an int64 and an int32 can hold, so the full negative range has to
  // be accepted.
  auto no_beta = auth::read_token_bundle(
      reply_with(R"({"id":-9223372036854775808,"login":"a","nickname":"b","role":-2147483648})"));
  ASSERT_TRUE(no_beta.has_value()) << no_beta.error().chain();
  EXPECT_FALSE(no_beta->user.beta_access);
  EXPECT_EQ(no_beta->user.id, INT64_MIN);
  EXPECT_EQ(no_beta->user.role, INT32_MIN);
}

TEST(TokenBundle, RefusesRepliesThatDoNotFit) {
  // The numbers sit one past the limit: 2147483648 is INT32_MAX + 1 and 9223372036854775808 is
  // INT64_MAX + 1. They must be refused, not wrapped or cut. `7.0` and `"7"` show that an id is
  // not converted from another form, and a repeated key is an error both in the user and at the
  // top level.
  const std::string cases[] = {
      reply_with(R"({"id":7,"login":"zoe","nickname":"Z","role":2,"betaAccess":null})"),
      reply_with(R"({"id":7,"login":"zoe","nickname":"Z","role":2147483648})"),
      reply_with(R"({"id":9223372036854775808,"login":"zoe","nickname":"Z","role":2})"),
      reply_with(R"({"id":7.0,"login":"zoe","nickname":"Z","role":2})"),
      reply_with(R"({"id":"7","login":"zoe","nickname":"Z","role":2})"),
      reply_with(R"({"id":7,"nickname":"Z","role":2})"),
      reply_with(R"({"id":7,"login":"zoe","login":"eve","nickname":"Z","role":2})"),
      reply_with(std::string(kUser), R"("accessToken":"AT2",)"),
      reply_with("null"),
      R"({"accessToken":"AT","accessExpiresAt":"x","user":{"id":1,"login":"a","nickname":"b","role":0}})",
      R"({"accessToken":1,"refreshToken":"RT","accessExpiresAt":"x","user":{"id":1,"login":"a","nickname":"b","role":0}})",
      "[]",
      "null",
      "{",
  };
  for (const auto& body : cases) {
    auto b = auth::read_token_bundle(body);
    EXPECT_FALSE(b.has_value()) << body;
  }
  // A duplicate inside an ignored value is ignored with it.
  EXPECT_TRUE(auth::read_token_bundle(reply_with(kUser, R"("extra":{"a":1,"a":2},)")).has_value());
}

TEST(TokenBundle, ReaderErrorsNeverQuoteValues) {
  // The bad value follows a good secret one, so the error is built after the secret has been read.
  // The chain has to name the key at fault without carrying text from its neighbour.
  auto b = auth::read_token_bundle(R"({"accessToken":"secret-at","refreshToken":42,"accessExpiresAt":"x","user":{}})");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().chain().find("secret"), std::string::npos);
  EXPECT_NE(b.error().chain().find("refreshToken"), std::string::npos);
}

TEST(TokenBundle, RepliesFollowTheClientRules) {
  http::Response ok{200, {}, reply_with(kUser), "", true, ""};
  EXPECT_TRUE(auth::token_bundle_from_reply(ok).has_value());

  // 204 counts as success, yet an empty body is no bundle, so the caller gets the same text as for
  // JSON that lacks keys.
  http::Response empty{204, {}, "", "", true, ""};
  auto e = auth::token_bundle_from_reply(empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "invalid JSON response");

  http::Response unfit{200, {}, R"({"accessToken":"AT"})", "", true, ""};
  EXPECT_EQ(auth::token_bundle_from_reply(unfit).error().display(), "invalid JSON response");

  http::Response not_json{200, {}, "<html>", "", true, ""};
  EXPECT_EQ(auth::token_bundle_from_reply(not_json).error().kind(), http::HttpError::Kind::Network);

  // With a failure status the body is not read as a bundle; its text goes into the message after
  // the code.
  http::Response refused{401, {}, "nope", "", true, ""};
  EXPECT_EQ(auth::token_bundle_from_reply(refused).error().display(), "server returned 401: nope");
}

TEST(Expiry, ReadsDateTimesWithAnOffset) {
  // 60 years of 365 days plus 15 leap days make 21915 days, and 21915 * 86400 = 1893456000.
  const int64_t t = 1893456000;  // 2030-01-01T00:00:00Z
  struct Case {
    const char* text;
    // Failure needs a value outside the number range, since -1 is a real answer: the second before
    // 1970.
    std::optional<int64_t> want;
  };
  // The offset is subtracted from the local time: 02:00 at +02:00 is 00:00 UTC, and 19:30 at
  // -04:30 is 24:00, the next midnight. Fractions are dropped, not rounded, so 45.900 gives 45.
  // The leap second 23:59:60 gives the same number as 23:59:59, one below the new year's
  // 1483228800.
  const Case cases[] = {
      {"2030-01-01T00:00:00Z", t},
      {"2030-01-01T02:00:00+02:00", t},
      {"2029-12-31T19:30:00-04:30", t},
      {"2030-01-01t00:00:00z", t},
      {"2030-01-01 00:00:00Z", t},
      {"2030-01-01T00:00:45.900Z", t + 45},
      {"2030-01-01T00:00:45,999999999+00:00", t + 45},
      {"2030-01-01T00:00Z", t},
      {"20300101T020000+0200", t},
      {"2030-01-01T02:00:00+02", t},
      {"1969-12-31T23:59:59Z", -1},
      {"2028-02-29T00:00:00Z", 1835395200},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2030-01-01T00:00:00", std::nullopt},  // no offset
      {"2030-01-01", std::nullopt},
      {"2029-02-29T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:00+24:00", std::nullopt},
      {"2030-01-01T00:00:00Z ", std::nullopt},
      {"not a date", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(auth::parse_expiry(c.text), c.want) << c.text;
}

}  // namespace
