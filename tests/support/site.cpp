#include "support/site.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "http/transfer.hpp"
#include "sys/environment.hpp"

namespace testing_support {

namespace fs = std::filesystem;

Site::Site(Options options) {
  const fs::path fixtures = fs::path(BRIVANE_FIXTURES) / "site";
  const fs::path script = dir_ / "script.json";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before the server starts.
  std::ofstream(script) << options.script.dump();

  common::process::Spec spec;
  spec.program = BRIVANE_PYTHON;
  spec.args = {(fixtures / "server.py").string(), "--port", "0", "--script", script.string()};
  if (!options.root.empty()) spec.args.insert(spec.args.end(), {"--root", options.root.string()});
  if (options.tls)
    spec.args.insert(spec.args.end(), {"--tls-cert", (fixtures / "test-tls.crt").string(), "--tls-key",
                                       (fixtures / "test-tls.key").string()});
  spec.env = sys::environment::snapshot().entries();
  spec.out = common::process::Stream::Capture;
  spec.err = common::process::Stream::Inherit;
  auto child = common::process::spawn(spec);
  if (!child) {
    ADD_FAILURE() << "stand-in site: " << child.error().chain();
    return;
  }
  child_.emplace(std::move(*child));

  // The server prints its port once it listens; the pipe stays open so a later write of its
  // own never meets a closed reader.
  std::string line;
  // The port line is read byte by byte up to its line end. If the server ends without printing,
  // read gives 0, the line stays empty and the port becomes 0.
  char c;
  while (::read(child_->out().get(), &c, 1) == 1 && c != '\n') line += c;
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) ADD_FAILURE() << "stand-in site printed no port";
  base_ = (options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

Site::~Site() {
  // Without a child there is nothing to stop. Otherwise the wait reaps it, and the script's
  // folder, a member, is removed after that.
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  (void)child_->wait();
}

nlohmann::json Site::requests() const {
  // A reply that is not JSON parses to a discarded value, and the caller then gets an empty array
  // it can still loop over.
  auto log = nlohmann::json::parse(control("GET", "/__control/log", std::nullopt), nullptr, false);
  EXPECT_TRUE(log.is_array()) << "stand-in site's request log";
  return log.is_array() ? log : nlohmann::json::array();
}

void Site::reset() const { control("POST", "/__control/reset", "{}"); }

void Site::set_route(const std::string& key, const nlohmann::json& reply) const {
  control("POST", "/__control/route", nlohmann::json{{"key", key}, {"reply", reply}}.dump());
}

std::string Site::control(const std::string& method, const std::string& path, std::optional<std::string> body) const {
  http::TransferOptions o;
  o.method = method;
  o.url = base_ + path;
  o.body = std::move(body);
  // A proxy set up on the machine must not take these loopback requests.
  o.proxy.kind = http::ProxyChoice::Kind::None;
  auto r = http::perform(o);
  EXPECT_TRUE(r.has_value()) << "stand-in site " << method << " " << path << ": " << (r ? "" : r.error().message);
  return r ? r->body : std::string();
}

}  // namespace testing_support
