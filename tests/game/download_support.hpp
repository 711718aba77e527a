// Helpers for the download and beta-token tests: the stand-in site on a loopback port (a
// child process), its scripted routes and request log, and the log records of this process.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/environment.hpp"
#include "http/transfer.hpp"
#include "logging/logging.hpp"

extern char** environ;

namespace download_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// A temporary HOME with logging started in it (once per test program).
class LoggedHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home = make_temp_dir("brv-dl-home-");
    sys::environment::set("HOME", home.string());
    sys::environment::set("NO_COLOR", "1");
    sys::environment::set("BRIVANE_LAUNCHER_LOG", "info");
    auto g = logging::try_init();
    ASSERT_TRUE(g.has_value()) << g.error().chain();
    guard_ = std::move(*g);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static inline fs::path home;

 private:
  logging::WriterGuard guard_;
};

// Every record of the day's log file whose message is `message`.
inline std::vector<Json> log_records(std::string_view message) {
  EXPECT_TRUE(logging::flush());
  std::vector<Json> out;
  for (const auto& e : fs::directory_iterator(LoggedHome::home / "Library/Logs/Brivane")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["fields"]["message"] == message) out.push_back(j);
    }
  }
  return out;
}

// The whole text of the log files (to look for what must never be there).
inline std::string log_text() {
  EXPECT_TRUE(logging::flush());
  std::string all;
  for (const auto& e : fs::directory_iterator(LoggedHome::home / "Library/Logs/Brivane")) {
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// tests/fixtures/site/server.py serving `root`, on a port the system picks.
class Site {
 public:
  explicit Site(const fs::path& root = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string py = "python3", script = std::string(BRIVANE_FIXTURES) + "/site/server.py";
    std::vector<std::string> args = {py, script, "--port", "0"};
    if (!root.empty()) {
      args.push_back("--root");
      args.push_back(root.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  ~Site() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& base() const { return base_; }

  void route(const std::string& key, const Json& reply) {
    control("POST", "/__control/route", Json{{"key", key}, {"reply", reply}}.dump());
  }
  void reset() { control("POST", "/__control/reset", ""); }
  Json requests() { return Json::parse(control("GET", "/__control/log", std::nullopt)); }

 private:
  std::string control(const std::string& method, const std::string& path, std::optional<std::string> body) {
    http::TransferOptions o;
    o.method = method;
    o.url = base_ + path;
    o.body = body;
    o.proxy.kind = http::ProxyChoice::Kind::None;
    auto r = http::perform(o);
    EXPECT_TRUE(r.has_value());
    return r ? r->body : std::string();
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_;
};

}  // namespace download_test
