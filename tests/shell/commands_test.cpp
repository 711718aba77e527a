// about_info and auth_status: the record, the fingerprint, the links from the website base, and
// the signed-in table, with the credential store read outside the session mutex.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/registry.hpp"
#include "shell/config.hpp"
#include "shell/commands.hpp"
#include "sys/build_config.hpp"
#include "support/fake_app.hpp"
#include "sys/environment.hpp"

namespace {

// Checks the values built by about_info and auth_status, then runs both as commands through a
// registry. The about record comes from the application config and BRIVANE_WEBSITE_BASE, so the
// tests of the links set that variable before the call and unset it afterwards. auth_status takes
// the session state, the current time and a callback that asks for a stored refresh token, which
// lets a table count the reads. The last test shares one session with the registered command and
// shows that the callback runs while the session mutex is held.
shell::AppConfig config_with_key(const char* key) {
  shell::AppConfig c = *shell::build_config();
  // Only this local copy is changed, so the result differs from the built config in its key alone.
  c.addons["updater"]["pubkey"] = key;
  return c;
}

// These values appear again in the expected text of ReplyShape, and the login in the command test,
// so a change here has to be made there too.
auth::LauncherUser player() {
  auth::LauncherUser u;
  u.id = 42;
  u.login = "ana";
  u.nickname = "Ana";
  u.role = 1;
  u.beta_access = true;
  return u;
}

}  // namespace

TEST(AboutInfo, RecordInItsOrder) {
  sys::environment::set("BRIVANE_WEBSITE_BASE", "https://lunvar.example");
  auto j = shell::about_info(config_with_key("abc")).to_json();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fails for a moved member as well
  // as for a missing one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "launcher_version", "shell_version", "os", "arch",
                                            "pubkey_fingerprint", "links"}));
  EXPECT_EQ(j["name"], "Lunvar");
  EXPECT_EQ(j["launcher_version"], "1.2.0");
  EXPECT_EQ(j["shell_version"], std::string(sys::build_config::shell_version));
  EXPECT_EQ(j["os"], "macos");
  EXPECT_EQ(j["arch"], "x86_64");
  // SHA-256 of the text "abc" is ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(j["pubkey_fingerprint"], "ba7816bf8f01cfea");
  EXPECT_EQ(j["links"].dump(), R"({"website":"https://lunvar.example","discord":"https://lunvar.example/discord",)"
                               R"("support":"mailto:)" +
                                   std::string(sys::build_config::support_email) +
                                   R"(","privacy":"https://lunvar.example/privacy"})");
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}

TEST(AboutInfo, FingerprintOfTheKeyTextNotItsBytes) {
  // The text as configured, nothing trimmed: a trailing line feed changes the fingerprint.
  EXPECT_EQ(shell::pubkey_fingerprint("abc\n"), "edeaaff3f1774ad2");
  // An empty key gives an empty fingerprint, not the digest of an empty text.
  EXPECT_EQ(shell::pubkey_fingerprint(""), "");
  EXPECT_EQ(shell::about_info(config_with_key("")).pubkey_fingerprint, "");
  // A config with no key, or with a list in its place, is treated like an empty key: the record is
  // still built and its fingerprint is empty.
  shell::AppConfig no_key = *shell::build_config();
  no_key.addons["updater"].erase("pubkey");
  EXPECT_EQ(shell::about_info(no_key).pubkey_fingerprint, "");
  no_key.addons["updater"]["pubkey"] = nlohmann::ordered_json::array();
  EXPECT_EQ(shell::about_info(no_key).pubkey_fingerprint, "");
  // The fingerprint is the first 8 bytes of the digest as 16 lower-case hex digits, so its length
  // does not depend on the key, here 152 characters long.
  auto fp = shell::pubkey_fingerprint(std::string(152, 'R'));
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AboutInfo, LinksFromTheWebsiteBase) {
  struct Case {
    const char* base;
    const char* website;
    const char* discord;
    const char* privacy;
  };
  for (Case c : std::initializer_list<Case>{
           {"https://a.example/", "https://a.example/", "https://a.example/discord", "https://a.example/privacy"},
           {"https://a.example///", "https://a.example///", "https://a.example/discord", "https://a.example/privacy"},
           {"http://localhost:3000", "http://localhost:3000", "http://localhost:3000/discord",
            "http://localhost:3000/privacy"},
           {"", "", "/discord", "/privacy"},
       }) {
    sys::environment::set("BRIVANE_WEBSITE_BASE", c.base);
    auto a = shell::about_info(config_with_key("k"));
    EXPECT_EQ(a.links.website, c.website) << c.base;
    EXPECT_EQ(a.links.discord, c.discord) << c.base;
    EXPECT_EQ(a.links.privacy, c.privacy) << c.base;
    // The support address comes from the build configuration and stays the same for every base.
    EXPECT_EQ(a.links.support, "mailto:" + std::string(sys::build_config::support_email));
  }
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}

TEST(AuthStatus, SignedInTable) {
  // The time is an argument, so the rows on the edge of expiry do not depend on the clock.
  constexpr int64_t now = 1'700'000'000;
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<int64_t> expires;
    bool user;
    bool keychain;
    bool signed_in;
    bool keychain_read;
  };
  // A token is fresh only while its expiry is later than now: now + 1 counts and now itself does
  // not. A token that is not fresh, or has no expiry, counts as signed in only with a stored
  // refresh token. With no access token the answer is no, even when the keychain holds one.
  const Case cases[] = {
      {"nothing stored", {}, {}, false, true, false, false},
      {"fresh token, no user", "t", now + 1, false, false, true, false},
      {"fresh token and user", "t", now + 60, true, false, true, false},
      {"expiry equals now: not fresh", "t", now, true, true, true, true},
      {"expiry equals now, no refresh token", "t", now, true, false, false, true},
      {"lapsed token, refresh token stored", "t", now - 5, true, true, true, true},
      {"lapsed token, no refresh token", "t", now - 5, true, false, false, true},
      {"token without expiry", "t", {}, true, false, false, true},
      {"expiry without token", {}, now + 60, false, true, false, false},
  };
  for (const Case& c : cases) {
    auth::AuthState s;
    s.access_token = c.token;
    s.access_expires_at = c.expires;
    if (c.user) s.user = player();
    int reads = 0;
    // The callback counts its calls because the store may be read only when the answer depends on
    // it. A fresh token, or no token at all, settles the question first.
    auto status = shell::auth_status(s, now, [&] {
      ++reads;
      return c.keychain;
    });
    EXPECT_EQ(status.signed_in, c.signed_in) << c.what;
    EXPECT_EQ(reads > 0, c.keychain_read) << c.what;
    // The user is passed on as the session has it, even when signed_in is false, as for a lapsed
    // token without a refresh token.
    EXPECT_EQ(status.user.has_value(), c.user) << c.what;
  }
}

TEST(AuthStatus, ReplyShape) {
  shell::AuthStatus none;
  // Comparing the whole text fixes names and order too. An absent user or server_down is written
  // as null, so the page finds the same three members in each reply.
  EXPECT_EQ(none.to_json().dump(), R"({"signed_in":false,"user":null,"server_down":null})");
  shell::AuthStatus some{true, player(), std::nullopt};
  EXPECT_EQ(
      some.to_json().dump(),
      R"({"signed_in":true,"user":{"id":42,"login":"ana","nickname":"Ana","role":1,"betaAccess":true},"server_down":null})");
  shell::AuthStatus down{false, std::nullopt, auth::ServerDown{"network error: refused", "health-probe"}};
  EXPECT_EQ(
      down.to_json().dump(),
      R"({"signed_in":false,"user":null,"server_down":{"message":"network error: refused","source":"health-probe"}})");
}

// The answer is one state of the session: the store is read while the session mutex is held,
// so that a sign-out cannot land between the session's read and the store's.
TEST(AuthStatus, CommandReadsTheStoreUnderTheSessionMutex) {
  auto session = std::make_shared<auth::Session>();
  session->with([](auth::AuthState& s) {
    s.user = player();
    s.access_token = "lapsed";
    // An expiry of 1 is long past, so the token cannot settle the answer and the command has to
    // call has_refresh_token below.
    s.access_expires_at = 1;
  });
  commands::Registry r;
  // Must outlive the callback. The destructor of a future from std::async waits for its task, so a
  // local one would wait inside the callback for a thread that needs the mutex held around that
  // callback, and neither would ever finish.
  std::future<bool> other;
  bool other_waited = false;
  shell::register_commands(r, {.config = std::make_shared<const shell::AppConfig>(*shell::build_config()),
                               .session = session,
                               .has_refresh_token = [&] {
                                 // Another holder of the session mutex, while the store is read:
                                 // it cannot get in before the reply is built.
                                 other = std::async(std::launch::async,
                                                    [&] { return session->copy().user.has_value(); });
                                 // With the mutex free, copy() would return well within 100 ms and
                                 // the wait would report ready. A timeout therefore means that the
                                 // other thread is blocked.
                                 other_waited = other.wait_for(std::chrono::milliseconds(100)) ==
                                                std::future_status::timeout;
                                 return true;
                               }});
  std::optional<commands::Reply> answer;
  commands::Context ctx{std::make_shared<testing_support::FakeApp>()};
  // The checks read the answer straight after invoke, so the command has to reply before invoke
  // returns.
  ASSERT_TRUE(r.invoke(ctx, "auth_status", nullptr, [&](commands::Reply rep) { answer = std::move(rep); }));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  // The first star opens the optional, the second the reply, which holds the JSON value on
  // success.
  EXPECT_EQ((**answer)["signed_in"], true);
  EXPECT_EQ((**answer)["user"]["login"], "ana");
  EXPECT_TRUE(other_waited);
  // If the callback never ran, the future is empty, and calling get() on it would be undefined
  // behaviour.
  ASSERT_TRUE(other.valid());
  EXPECT_TRUE(other.get());  // and gets in once the reply is built

  std::optional<commands::Reply> about;
  // An empty object is accepted as the arguments here, as null was for auth_status.
  ASSERT_TRUE(r.invoke(ctx, "about_info", nlohmann::ordered_json::object(),
                       [&](commands::Reply rep) { about = std::move(rep); }));
  ASSERT_TRUE(about && about->has_value());
  EXPECT_EQ((**about)["name"], "Lunvar");
}
