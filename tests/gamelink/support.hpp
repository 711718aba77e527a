// Shared pieces of the game link tests: message bytes, a byte source in memory, a handler with
// fake providers, a temporary HOME with logging for reading log records back, and a suite
// around one stand-in website.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gamelink/handler.hpp"
#include "gamelink/instances.hpp"
#include "gamelink/protocol.hpp"
#include "gamelink/server.hpp"
#include "support/logged_home.hpp"
#include "support/site.hpp"
#include "sys/environment.hpp"

namespace gamelink_test {

namespace tt = gamelink::protocol::ttype;

// Big-endian pieces of a message, written out by hand (not through the code under test).
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string str(std::string_view s) { return be32(static_cast<uint32_t>(s.size())) + std::string(s); }
inline std::string field(uint8_t type, uint16_t id) { return std::string(1, static_cast<char>(type)) + be16(id); }
inline std::string string_field(uint16_t id, std::string_view s) { return field(tt::String, id) + str(s); }
inline std::string i32_field(uint16_t id, int32_t v) { return field(tt::I32, id) + be32(static_cast<uint32_t>(v)); }
inline const std::string kStop(1, '\0');

// A whole message: version word with `type`, name, sequence id, then `body` (which must end
// with its own STOP).
inline std::string message(std::string_view name, std::string_view body, uint8_t type = 1, uint32_t seq = 1) {
  return be32(0x80010000u | type) + str(name) + be32(seq) + std::string(body);
}
inline std::string call(std::string_view name, std::string_view fields = "", uint32_t seq = 1) {
  return message(name, std::string(fields) + kStop, 1, seq);
}

// Bytes handed out at most `piece` at a time, then the end of the stream.
class MemorySource final : public gamelink::server::ByteSource {
 public:
  explicit MemorySource(std::string bytes, size_t piece = SIZE_MAX) : bytes_(std::move(bytes)), piece_(piece) {}
  common::Result<size_t> read_some(char* buf, size_t len) override {
    size_t n = std::min({len, piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  size_t piece_;
  size_t pos_ = 0;
};

// A handler over its own table whose providers answer what the test sets.
struct FakeProviders {
  std::shared_ptr<gamelink::InstanceTable> table = std::make_shared<gamelink::InstanceTable>();
  std::shared_ptr<auth::AccessTokenResult> access = std::make_shared<auth::AccessTokenResult>(
      std::optional<std::string>("access-1"));
  std::shared_ptr<std::atomic<int>> access_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> auto_connect = std::make_shared<std::string>("1");

  gamelink::HandlerCtx ctx() const {
    gamelink::HandlerCtx c;
    c.instances = table;
    c.access_token_provider = [a = access, n = access_calls] {
      ++*n;
      return *a;
    };
    c.url_opener = [](const std::string&) {};
    c.auto_connect_type_provider = [v = auto_connect] { return *v; };
    return c;
  }
};

// The test programs' logged HOME and its records, under the names these tests use.
using testing_support::log_records;
using testing_support::LoggedHome;

// A test suite sharing one stand-in website: started once for the suite, emptied of its routes
// and requests before each test, and named as the website the launcher talks to.
class WebsiteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new testing_support::Site(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    sys::environment::set("BRIVANE_WEBSITE_BASE", site_->base());
    site_->reset();
  }

  // The requests the site received for `path`, in arrival order.
  static std::vector<nlohmann::json> requests(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : site_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  static inline testing_support::Site* site_ = nullptr;
};

}  // namespace gamelink_test
