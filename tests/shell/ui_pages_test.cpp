// The launcher's real page table, built from ui/: every page file is in it and decodes to the
// file's bytes; /index.html carries the hash of its one inline script in its policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/config.hpp"
#include "shell/pages/html_scripts.hpp"
#include "shell/pages/pages.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kUi = fs::path(BRIVANE_SOURCE_DIR) / "ui";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool hidden(const fs::path& rel) {
  for (const auto& part : rel)
    if (part.string().starts_with(".")) return true;
  return false;
}

// The page files: index.html, app/, styles/ and assets/ (the pages' tests, tools and packages
// are not pages).
std::set<std::string> page_files() {
  std::set<std::string> out;
  if (fs::is_regular_file(kUi / "index.html")) out.insert("/index.html");
  for (const char* dir : {"app", "styles", "assets"}) {
    if (!fs::is_directory(kUi / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(kUi / dir)) {
      auto rel = fs::relative(e.path(), kUi);
      if (e.is_regular_file() && !hidden(rel)) out.insert("/" + rel.string());
    }
  }
  return out;
}

}  // namespace

TEST(UiPages, TableHoldsEveryPageFile) {
  std::set<std::string> in_table;
  for (const auto& entry : shell::pages::embedded()) {
    in_table.insert(std::string(entry.path));
    auto bytes = shell::pages::decode(entry);
    ASSERT_TRUE(bytes.has_value()) << entry.path;
    EXPECT_EQ(*bytes, slurp(kUi / std::string(entry.path).substr(1))) << entry.path;
  }
  EXPECT_EQ(in_table, page_files());
}

TEST(UiPages, IndexPolicyCarriesItsInlineScriptHash) {
  if (!fs::is_regular_file(kUi / "index.html")) GTEST_SKIP() << "no ui/index.html in this tree";
  auto config = *shell::build_config();
  auto page = shell::pages::serve(shell::pages::embedded(), config, "/index.html");
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> hashes;
  for (const auto& s : shell::pages::inline_scripts(slurp(kUi / "index.html")))
    hashes.push_back(shell::pages::script_hash_source(s));
  EXPECT_EQ(hashes.size(), 1u) << "index.html is to hold exactly one inline script";
  EXPECT_EQ(page->policy, shell::policy_text(config, hashes));
}
