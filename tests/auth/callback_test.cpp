// The sign-in's offline pieces: state token, sign-in address, callback query, pages.
#include <gtest/gtest.h>

#include <set>

#include "auth/callback.hpp"
#include "sys/environment.hpp"

namespace {

TEST(StateToken, Is43Base64UrlCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = auth::generate_state_token();
    ASSERT_EQ(t.size(), 43u);
    // The cast matters because isalnum is undefined for negative char values. A "=" of base64
    // padding would fail here.
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  // The set drops duplicates, so it reaches 50 only if no two tokens were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SignInAddress, UsesTheBaseAsGivenAndTheStateUnchanged) {
  std::string state = auth::generate_state_token();
  // The base ends in a slash on purpose: the expected address has two slashes in a row, showing
  // that the base is joined without being tidied.
  sys::environment::set("BRIVANE_WEBSITE_BASE", "http://127.0.0.1:9/");
  EXPECT_EQ(auth::build_launcher_auth_url(state, 4242),
            "http://127.0.0.1:9//launcher-auth?state=" + state + "&port=4242");
  sys::environment::set("BRIVANE_WEBSITE_BASE", "https://example.test");
  // A generated state has no character that needs escaping, so a state with a space is used to
  // show the percent-encoding.
  EXPECT_EQ(auth::build_launcher_auth_url("a b", 1), "https://example.test/launcher-auth?state=a%20b&port=1");
  // The variable belongs to the whole process, so it is cleared for the tests that follow. The
  // checks above are EXPECTs, which do not return early and skip this.
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}

TEST(CallbackQuery, ReadsCodeAndState) {
  struct Case {
    const char* target;
    const char* code;   // nullptr: an error is expected
    const char* state;  // or the error text
  };
  // The rows pin the finer rules: a repeated key takes its last value, a broken percent escape
  // stays as written, "+" reads as a space, and a key that is absent gives another error than one
  // with an empty value.
  const Case cases[] = {
      {"/?code=C&state=S", "C", "S"},
      {"/anything?state=S&code=C", "C", "S"},
      {"/?code=C&state=S&code=D", "D", "S"},
      {"/?code=a+b%2Fc&state=S", "a b/c", "S"},
      {"/?code=%zz&state=S", "%zz", "S"},
      {"/?code=%4&state=S", "%4", "S"},
      {"/?code=%&state=S", "%", "S"},
      {"/?code=%c3%A9&state=S", "\xC3\xA9", "S"},
      {"/?code=%FF&state=S", "\xEF\xBF\xBD", "S"},  // ill-formed UTF-8 becomes U+FFFD
      {"/?&&code=C&&state=S&other=1", "C", "S"},
      {"/?co%64e=C&code=X&state=S", "X", "S"},  // keys are not decoded
      {"/?code=C&state=a=b", "C", "a=b"},       // split at the first "="
      {"/p?x?y&code=C&state=S", "C", "S"},      // the query starts after the first "?"
      {"/callback", nullptr, "missing code"},
      {"/favicon.ico", nullptr, "missing code"},
      {"/?code=C", nullptr, "missing state"},
      {"/?state=S", nullptr, "missing code"},
      {"/?code=&state=S", nullptr, "empty code or state"},
      {"/?code&state=S", nullptr, "empty code or state"},
      {"/?code=C&state=", nullptr, "empty code or state"},
  };
  for (const Case& c : cases) {
    auto r = auth::parse_callback_query(c.target);
    if (c.code) {
      // An ASSERT leaves the test at the first bad row, so the rows after it go unchecked; the
      // target in the message tells which row it was.
      ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message();
      EXPECT_EQ(r->code, c.code) << c.target;
      EXPECT_EQ(r->state, c.state) << c.target;
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error().message(), c.state) << c.target;
    }
  }
}

TEST(Pages, EscapeWhatTheyShow) {
  // The ampersand must be escaped before or together with the others; replacing it last would turn
  // "&lt;" into "&amp;lt;". Non-ASCII letters pass unchanged.
  EXPECT_EQ(auth::html_escape("<b>&'\"é"), "&lt;b&gt;&amp;&#39;&quot;é");

  auto ok = auth::success_page("<Zoé & 'Lu' \"x\">");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
  EXPECT_NE(ok.body.find("<h1>Bienvenue, &lt;Zoé &amp; &#39;Lu&#39; &quot;x&quot;&gt;</h1>"), std::string::npos);
  EXPECT_NE(ok.body.find("<title>Connecté à Lunvar</title>"), std::string::npos);
  EXPECT_NE(ok.body.find("window.close()"), std::string::npos);
  EXPECT_TRUE(ok.body.ends_with("</html>"));

  auto bad = auth::error_page(400, "État <non> vérifié.");
  EXPECT_EQ(bad.status, 400);
  // The body is compared in full, line breaks included, so a change to the page's markup or style
  // has to be made here as well.
  EXPECT_EQ(
      bad.body,
      "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Erreur</title>\n"
      "</head><body style=\"font-family:-apple-system,sans-serif;padding:2rem;background:#0b0d14;color:#f3efe2\">\n"
      "<h1>Connexion échouée</h1><p>État &lt;non&gt; vérifié.</p></body></html>");
}

}  // namespace
