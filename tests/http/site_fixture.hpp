// Starts the stand-in website (tests/fixtures/site/server.py) on a loopback port chosen by
// the system, for the length of a test suite.
#pragma once

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/transfer.hpp"

// POSIX leaves this declaration to the program. posix_spawnp gets it so that the child runs with
// the environment the test has at that moment.
extern char** environ;

namespace testsite {

// The constructor returns once the server has printed its port, so base() is usable straight away.
// Everything after that goes over HTTP, including the control paths.
class Site {
 public:
  explicit Site(const nlohmann::json& script, bool tls = false) : tls_(tls) {
    char tmpl[] = "/tmp/brv-site-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "script.json") << script.dump();
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, over which it reports the port the system
    // chose for "--port 0".
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string server = std::string(BRIVANE_FIXTURES) + "/site/server.py";
    std::string script_path = (dir_ / "script.json").string();
    std::string cert = std::string(BRIVANE_FIXTURES) + "/site/test-tls.crt";
    std::string key = std::string(BRIVANE_FIXTURES) + "/site/test-tls.key";
    // The pointers refer to the local strings above, which must stay alive and unchanged until the
    // spawn.
    std::vector<const char*> argv = {"python3", server.c_str(), "--port", "0", "--script", script_path.c_str()};
    if (tls) argv.insert(argv.end(), {"--tls-cert", cert.c_str(), "--tls-key", key.c_str()});
    argv.push_back(nullptr);
    posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Reading blocks until the first newline. The parent's write end is closed by now, so a child
    // that exits without printing gives end of file and the port becomes 0.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Site() {
    // After a failed pipe pid_ is still -1, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // The requests the site received so far.
  nlohmann::json requests() const {
    http::TransferOptions o;
    o.url = base() + "/__control/log";
    o.proxy.kind = http::ProxyChoice::Kind::None;
    auto r = http::perform(o);
    // A failed transfer gives an empty array, the same answer as a site that has received nothing.
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }
  void reset() const { control("/__control/reset", "{}"); }
  void set_route(const std::string& key, const nlohmann::json& reply) const {
    control("/__control/route", nlohmann::json{{"key", key}, {"reply", reply}}.dump());
  }

 private:
  void control(const std::string& path, std::string body) const {
    http::TransferOptions o;
    o.method = "POST";
    o.url = base() + path;
    o.body = std::move(body);
    o.proxy.kind = http::ProxyChoice::Kind::None;
    (void)http::perform(o);
  }

  bool tls_ = false;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsite
