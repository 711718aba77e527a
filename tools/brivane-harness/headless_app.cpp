/*
 * Turns application calls into JSON lines on standard output: each one goes through record(),
 * which wraps it as an event, and then Output::line, which serializes the writers.
 */
#include "headless_app.hpp"

#include "common/json.hpp"

namespace harness {

void Output::line(const nlohmann::ordered_json& value) {
  // The text is built before locking, so the lock covers just the write and flush. Adding the
  // newline first keeps another thread's line from slipping in between.
  std::string text = common::json::compact(value);
  text += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void HeadlessApp::record(std::string_view event, nlohmann::ordered_json payload) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = event;
  line["payload"] = std::move(payload);
  out_.line(line);
}

common::Status HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  record(event, payload);
  return {};
}

common::Status HeadlessApp::open_url(std::string_view url_or_path) {
  record("harness://open-url", {{"url", url_or_path}});
  return {};
}

void HeadlessApp::show_main_window() { record("harness://window", {{"op", "show"}}); }
void HeadlessApp::hide_main_window() { record("harness://window", {{"op", "hide"}}); }
// Only records the request and returns, so the process keeps running and callers continue after
// it.
void HeadlessApp::exit(int status) { record("harness://exit", {{"status", status}}); }
void HeadlessApp::restart() { record("harness://restart", nlohmann::ordered_json::object()); }

}  // namespace harness
