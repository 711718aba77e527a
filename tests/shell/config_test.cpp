// The application configuration: the policy text in its exact order, versions, the update
// section, the default window icon.
#include <gtest/gtest.h>

#include "shell/config.hpp"
#include "sys/build_config.hpp"

namespace {

// Checks the configuration that build_config produces and the functions that read it. policy_text
// turns it into the content security policy, with optional script hashes, and updater_endpoint and
// updater_pubkey read the "updater" section and give an empty text when it is unusable. The tests
// share one constant config and copy it before they damage it. SemVer::parse is tested apart from
// the config, with text() as the way back.
const shell::AppConfig& config() {
  // Built once, on the first call, and then shared by the tests, which is why it is const.
  static const shell::AppConfig c = *shell::build_config();
  return c;
}

}  // namespace

TEST(Config, IdentityAndWindow) {
  const auto& c = config();
  EXPECT_EQ(c.product_name, "Lunvar");
  EXPECT_EQ(c.version.text(), "1.2.0");
  EXPECT_EQ(c.identifier, "com.brivane.launcher");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "index.html");
  EXPECT_EQ(c.main_window.title, "Lunvar");
  EXPECT_EQ(std::pair(c.main_window.width, c.main_window.height), std::pair(1100, 700));
  EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(900, 600));
  EXPECT_FALSE(c.main_window.visible);
  EXPECT_FALSE(c.main_window.decorations);
  EXPECT_EQ(c.default_window_icon.width, 32);
  EXPECT_EQ(c.default_window_icon.height, 32);
  // 32 by 32 pixels with 4 bytes each make 4096 bytes.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
}

TEST(Config, PolicyInItsExactOrder) {
  // The whole text is compared, so the order of directives and sources counts, and so do the
  // separators; there is no semicolon after the last directive.
  EXPECT_EQ(shell::policy_text(config()),
            "default-src 'self'; "
            "img-src 'self' data: blob: https: http://localhost:3000 http://localhost http://127.0.0.1; "
            "media-src 'self' https: http://localhost:3000 http://localhost http://127.0.0.1; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost http://localhost:3000 http://localhost http://127.0.0.1; "
            "font-src 'self' data:");
  std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  std::string with = shell::policy_text(config(), hashes);
  // Extra sources go to the end of script-src in the order given. The searched text includes the
  // start of connect-src, which shows that nothing else was put in between.
  EXPECT_NE(with.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src"), std::string::npos) << with;
}

TEST(Config, UpdaterSection) {
  const auto& u = config().addons.at("updater");
  EXPECT_EQ(u.at("active"), true);
  EXPECT_EQ(shell::updater_endpoint(config()),
            std::string(sys::build_config::website_base) + "/launcher-updates/latest.json");
  EXPECT_EQ(shell::updater_pubkey(config()), sys::build_config::updater_pubkey);

  shell::AppConfig broken = config();
  // First a number stands in place of the key text, then the whole section is gone. Both give an
  // empty text and no exception.
  broken.addons["updater"]["pubkey"] = 5;
  EXPECT_EQ(shell::updater_pubkey(broken), "");
  broken.addons.erase("updater");
  EXPECT_EQ(shell::updater_pubkey(broken), "");
  EXPECT_EQ(shell::updater_endpoint(broken), "");
}

TEST(Config, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Refused are fewer or more than three numbers, a leading zero, a letter in place of a number,
  // and a pre-release part that is empty or has nothing between two dots.
  for (Case c : std::initializer_list<Case>{{"1.2.0", true},
                                            {"0.0.1", true},
                                            {"1.2.0-beta.1", true},
                                            {"1.2.0+build.5", true},
                                            {"1.2.0-rc.1+abc", true},
                                            {"1.2", false},
                                            {"1.2.0.0", false},
                                            {"01.2.0", false},
                                            {"1.2.x", false},
                                            {"1.2.0-", false},
                                            {"1.2.0-a..b", false},
                                            {"", false}}) {
    auto v = shell::SemVer::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // Nothing is normalised: pre-release and build parts come back as they were written.
      EXPECT_EQ(v->text(), c.text);
    }
  }
}
