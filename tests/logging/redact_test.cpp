/*
 * Checks which values redact_value replaces with the marker: texts that look like mail addresses,
 * and whatever stands under a key that is_sensitive_key accepts. The value is walked through
 * nested arrays and objects, and everything else comes back unchanged, with object keys sorted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"

using nlohmann::json;

TEST(Redact, Texts) {
  struct Case {
    const char* text;
    bool redacted;
  } cases[] = {
      {"player@example.com", true},
      {"a@b.c", true},
      {"@example.com", false},  // "@" first
      {"a@b", false},           // fewer than two bytes after "@"
      {"a@.", false},
      {"a@bc", false},    // no "." after "@"
      {"a.b@cd", false},  // the "." before "@" does not count
      {"a@b@c.d", true},  // judged by the first "@"; the "." may follow the second
      {"no at sign.here", false},
      {"", false},
  };
  for (const auto& c : cases) {
    json out = logging::redact_value(json(c.text));
    EXPECT_EQ(out, c.redacted ? json("***redacted***") : json(c.text)) << c.text;
  }
  // Three asterisks, eight letters and three asterisks.
  EXPECT_EQ(logging::kRedacted.size(), 14u);
}

TEST(Redact, NestedValuesKeysSorted) {
  json in = json::parse(
      R"({"list":["me@x.org",5],"Cookie":null,"Authorization":{"a":1},"plain":"ok","n":2.5,"b":true})");
  json out = logging::redact_value(in);
  // A sensitive key hides its value whatever the type, even null or an object, while the number in
  // the list stays.
  EXPECT_EQ(out.dump(),
            R"({"Authorization":"***redacted***","Cookie":"***redacted***","b":true,"list":["***redacted***",5],)"
            R"("n":2.5,"plain":"ok"})");
  // An ordered (insertion-order) object comes out sorted too.
  nlohmann::ordered_json ordered = {{"z", 1}, {"access_token", "t"}, {"a", "x"}};
  EXPECT_EQ(logging::redact_value(ordered).dump(), R"({"a":"x","access_token":"***redacted***","z":1})");
  EXPECT_EQ(logging::redact_value(json(nullptr)), json(nullptr));
  EXPECT_EQ(logging::redact_value(json::array({json::array({"x@y.zz"})})), json::parse(R"([["***redacted***"]])"));
}

TEST(Redact, SensitiveKeys) {
  // Case does not matter. "token" and "password" match anywhere in the key.
  for (const char* k : {"access_token", "X-Refresh-Token", "clientSecret", "PASSWORD", "authorization", "Email",
                        "set-cookie", "COOKIE", "tokens", "my_password_hint"})
    EXPECT_TRUE(logging::is_sensitive_key(k)) << k;
  // "emails" and "cookies" show that "email" and "cookie" must be the whole key.
  for (const char* k : {"emails", "cookies", "user", "e-mail", "set_cookie", "auth", ""})
    EXPECT_FALSE(logging::is_sensitive_key(k)) << k;
}
