// The harness's application handle: events become output lines, and the window, the URL
// opener and the process exit are recorded as "harness://..." events instead of acting.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "sys/app_handle.hpp"

namespace harness {

// Writes whole lines to standard output, one writer at a time, flushed at once.
class Output {
 public:
  void line(const nlohmann::ordered_json& value);

 private:
  std::mutex mu_;
};

class HeadlessApp final : public sys::AppHandle {
 public:
  explicit HeadlessApp(Output& out) : out_(out) {}

  common::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  common::Status open_url(std::string_view url_or_path) override;
  void show_main_window() override;
  void hide_main_window() override;
  void exit(int status) override;
  void restart() override;

 private:
  void record(std::string_view event, nlohmann::ordered_json payload);
  Output& out_;
};

}  // namespace harness
