// A temporary HOME with the launcher's logging started in it, for a whole test program, and
// the records read back from its log files.
//
//   const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing_support::LoggedHome);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// HOME is a fresh folder; logging writes there at INFO without colours, and the health ping is
// switched off so that no test reaches past the machine.
class LoggedHome : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static inline std::filesystem::path home;
  static inline std::filesystem::path log_dir;

 private:
  std::unique_ptr<TempDir> dir_;
  logging::WriterGuard guard_;
};

// Every record written so far whose message is `message`, oldest first.
std::vector<nlohmann::json> log_records(std::string_view message);
// The whole text of the log files (to look for what must never be there).
std::string log_text();

}  // namespace testing_support
