// The one app handle of the unit tests: records events (a test can wait for them) and opened
// addresses, counts window requests, and can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "sys/app_handle.hpp"

namespace testing_support {

class FakeApp final : public sys::AppHandle {
 public:
  common::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(event), payload);
    sent.notify_all();
    if (fail_emit) return common::fail("event channel closed");
    return {};
  }
  common::Status open_url(std::string_view what) override {
    std::lock_guard l(mu);
    opened.emplace_back(what);
    if (fail_open) return common::fail(common::Error("no handler for folders").context("opening folder"));
    return {};
  }
  void show_main_window() override {
    std::lock_guard l(mu);
    ++shown;
  }
  void hide_main_window() override {
    std::lock_guard l(mu);
    ++hidden;
  }
  void exit(int status) override {
    std::lock_guard l(mu);
    exits.push_back(status);
  }
  void restart() override {
    std::lock_guard l(mu);
    ++restarts;
  }

  // The events sent so far with the given name.
  std::vector<nlohmann::ordered_json> events_named(std::string_view name) {
    std::lock_guard l(mu);
    std::vector<nlohmann::ordered_json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }

  // Waits until `n` events have been sent, for at most `timeout`; answers whether they were.
  bool wait_for_events(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu);
    return sent.wait_for(l, timeout, [&] { return events.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable sent;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<std::string> opened;
  int shown = 0, hidden = 0, restarts = 0;
  std::vector<int> exits;
  bool fail_emit = false;
  bool fail_open = false;
};

}  // namespace testing_support
