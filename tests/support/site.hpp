// The stand-in website and CDN (tests/fixtures/site/server.py): a child process serving
// scripted replies and a static folder on a loopback port the system picks, for as long as
// this object lives. Its control routes change the script and read back what it received.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class Site {
 public:
  struct Options {
    // "METHOD /path" (a trailing "*" matches any rest) to the reply served for it.
    nlohmann::json script = nlohmann::json::object();
    // A folder served as static files, when set.
    std::filesystem::path root;
    // HTTPS with the self-signed pair of tests/fixtures/site.
    bool tls = false;
  };

  Site() : Site(Options{}) {}
  explicit Site(nlohmann::json script) : Site(Options{.script = std::move(script)}) {}
  explicit Site(Options options);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with tls).
  const std::string& base() const { return base_; }

  // The requests received so far, in arrival order.
  nlohmann::json requests() const;
  // Forgets the requests received and the routes set since the start.
  void reset() const;
  // Serves `reply` for `key` from now on, over what the script said.
  void set_route(const std::string& key, const nlohmann::json& reply) const;

 private:
  std::string control(const std::string& method, const std::string& path, std::optional<std::string> body) const;

  TempDir dir_;
  std::optional<common::process::Child> child_;
  int port_ = 0;
  std::string base_;
};

}  // namespace testing_support
