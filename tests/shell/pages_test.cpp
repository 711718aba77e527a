// The embedded page table (here the probe pages of tests/shell/pages), decoding, types, the
// policy of HTML pages, and the inline-script hashes the build computes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/config.hpp"
#include "shell/pages/html_scripts.hpp"
#include "shell/pages/pages.hpp"

namespace fs = std::filesystem;
using shell::pages::inline_scripts;

namespace {

// Compares the embedded page table with the files on disk, then tests how a page is looked up and
// described. serve finds an entry by its path and returns its type and, for HTML, a policy that
// admits the page's own inline scripts. Those are found by inline_scripts and turned into policy
// sources by script_hash_source, and a browser runs such a script only if its own hash agrees.
// BRIVANE_SOURCE_DIR has to lead to the source tree, which must be present when the tests run.
const fs::path kProbeRoot = fs::path(BRIVANE_SOURCE_DIR) / "tests/shell/pages";

std::string slurp(const fs::path& p) {
  // Binary mode keeps line ends untouched, since the decoded pages are compared byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const shell::AppConfig& config() {
  static const shell::AppConfig c = *shell::build_config();
  return c;
}

}  // namespace

TEST(Pages, EveryFileRoundTrips) {
  std::set<std::string> on_disk;
  // Paths are brought into the form of the table: the root is cut off and a slash put in front, so
  // app/probe.js below the root becomes "/app/probe.js".
  for (const auto& e : fs::recursive_directory_iterator(kProbeRoot))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kProbeRoot).string());
  std::set<std::string> in_table;
  for (const auto& entry : shell::pages::embedded()) {
    in_table.insert(std::string(entry.path));
    auto bytes = shell::pages::decode(entry);
    ASSERT_TRUE(bytes.has_value()) << entry.path;
    // substr(1) drops the leading slash. Joined as an absolute path, the entry would replace
    // kProbeRoot instead of being added to it.
    EXPECT_EQ(*bytes, slurp(kProbeRoot / std::string(entry.path).substr(1))) << entry.path;
  }
  // Comparing sets catches both a file that was not embedded and an entry whose file is gone.
  EXPECT_EQ(in_table, on_disk);
}

TEST(Pages, ServesHtmlWithItsPolicyAndOthersWithout) {
  auto table = shell::pages::embedded();
  auto index = shell::pages::serve(table, config(), "/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime, "text/html");
  // The expected hash is worked out from the file on disk and not taken from the table entry under
  // test.
  auto scripts = inline_scripts(slurp(kProbeRoot / "index.html"));
  ASSERT_EQ(scripts.size(), 1u);
  std::vector<std::string> own = {shell::pages::script_hash_source(scripts[0])};
  EXPECT_EQ(index->policy, shell::policy_text(config(), own));

  auto module = shell::pages::serve(table, config(), "/app/probe.js");
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(module->mime, "text/javascript");
  EXPECT_FALSE(module->policy.has_value());

  // The lookup is exact: letter case, the leading slash and a query all matter, and neither "/"
  // nor a folder leads to an index page.
  for (const char* missing : {"/nope.html", "/Index.html", "index.html", "/app/", "/", "/app/probe.js?x=1"}) {
    auto r = shell::pages::serve(table, config(), missing);
    ASSERT_FALSE(r.has_value()) << missing;
    EXPECT_EQ(r.error().message(), std::string("not found: ") + missing);
  }
}

TEST(Pages, DamagedStreamIsAnError) {
  const auto* real = shell::pages::find(shell::pages::embedded(), "/index.html");
  ASSERT_NE(real, nullptr);
  shell::pages::Entry wrong_size = *real;
  // The stream itself is intact and only the stated size is one too high, so decode has to compare
  // the length it produced with decoded_size.
  wrong_size.decoded_size += 1;
  EXPECT_FALSE(shell::pages::decode(wrong_size).has_value());
  const uint8_t junk[] = {0xff, 0xff, 0xff, 0x00};
  shell::pages::Entry garbage{"/x.js", junk, 10, {}};
  auto r = shell::pages::decode(garbage);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("damaged"), std::string::npos);
}

TEST(Pages, TypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // The extension is taken from the last part of the path, so the dot in "/dir.d/noext" does not
  // count. It is compared with its case, so ".HTML" gets the general type, like a path with no
  // extension.
  for (Case c : std::initializer_list<Case>{{"/index.html", "text/html"},
                                            {"/app/main.js", "text/javascript"},
                                            {"/app/streams.test.mjs", "text/javascript"},
                                            {"/styles/launcher.css", "text/css"},
                                            {"/assets/a.webp", "image/webp"},
                                            {"/assets/logo-hero.png", "image/png"},
                                            {"/assets/fonts/inter-latin.woff2", "font/woff2"},
                                            {"/assets/background/README.md", "text/markdown"},
                                            {"/a.HTML", "application/octet-stream"},
                                            {"/noext", "application/octet-stream"},
                                            {"/dir.d/noext", "application/octet-stream"}})
    EXPECT_EQ(shell::pages::mime_type(c.path), c.mime) << c.path;
}

TEST(InlineScripts, WhatThePolicyMustAdmit) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // The texts must equal what a browser hashes, so "\r\n" and a lone "\r" become "\n". A script
  // with src has no text to admit, but an empty script still counts as one. A quoted ">" does not
  // end the tag, "</scripts>" does not end the script, and a script without an end tag runs to the
  // end of the page.
  const Case cases[] = {
      {"<head><script>a()</script></head>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</Script >", {"b()"}},
      {"<script src=\"app/x.js\"></script><script defer src=x.js></script>", {}},
      {"<script data-x='a>b'>c()</script>", {"c()"}},
      {"<!-- <script>hidden()</script> --><script>d()</script>", {"d()"}},
      {"<script>\r\nline1\rline2\r\n</script>", {"\nline1\nline2\n"}},
      {"<script>if (a </scripts> b) x()</script>", {"if (a </scripts> b) x()"}},
      {"<scripts>not()</scripts><noscript>n</noscript>", {}},
      {"<script>unterminated()", {"unterminated()"}},
      {"<script></script>", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(InlineScripts, HashSources) {
  // The digest is written in Base64: its 32 bytes make 44 characters, the last one padding. The
  // single quotes belong to the source, as the policy syntax requires.
  EXPECT_EQ(shell::pages::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The example of the content-security-policy recommendation.
  EXPECT_EQ(shell::pages::script_hash_source("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}
