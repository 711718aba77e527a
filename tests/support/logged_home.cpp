/*
 * Gives the test program a throwaway HOME, starts logging in it and reads the written records
 * back. SetUp stores the folder in the static log_dir, which both readers list, so they find
 * nothing of use before it has run. Both flush first, so that what a test has just logged is in
 * the files they open.
 */
#include "support/logged_home.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "sys/environment.hpp"

namespace testing_support {

namespace fs = std::filesystem;

void LoggedHome::SetUp() {
  dir_ = std::make_unique<TempDir>();
  home = dir_->path();
  // The variables are in place before logging starts, so its start-up already runs with the new
  // HOME.
  sys::environment::set("HOME", home.string());
  sys::environment::set("NO_COLOR", "1");
  sys::environment::set("BRIVANE_LAUNCHER_LOG", "info");
  sys::environment::set("BRIVANE_HEALTH_PING_URL", "");
  auto g = logging::try_init();
  ASSERT_TRUE(g.has_value()) << g.error().chain();
  guard_ = std::move(*g);
  log_dir = logging::log_dir();
}

void LoggedHome::TearDown() {
  // The guard is replaced before the folder goes, so what it holds is let go while the log files
  // still exist.
  guard_ = {};
  dir_.reset();
}

namespace {

// The log files in the order they were written (one per day, named by the date).
std::vector<fs::path> log_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  // With an error code, a missing folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(LoggedHome::log_dir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<nlohmann::json> log_records(std::string_view message) {
  EXPECT_TRUE(logging::flush());
  std::vector<nlohmann::json> out;
  for (const auto& file : log_files()) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // A line that is not JSON comes back discarded and is skipped, where a throwing parse would
      // end the test.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["fields"]["message"] == message) out.push_back(std::move(j));
    }
  }
  return out;
}

std::string log_text() {
  EXPECT_TRUE(logging::flush());
  std::string all;
  for (const auto& file : log_files()) {
    std::ifstream in(file);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace testing_support
