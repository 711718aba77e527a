// libFuzzer target: bytes as a game client could send them, read off a stream one message at a
// time and dispatched, exactly as a connection task does with a socket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gamelink/dispatch.hpp"
#include "gamelink/handler.hpp"
#include "gamelink/server.hpp"

namespace gamelink::handler {

// The fuzz target has no network client: the website is never reached (the access-token
// provider below answers no session), these only stand in for the linker.
common::Result<MintedToken> mint_game_token(std::string_view) { return common::fail("no website in the fuzz target"); }
common::Result<std::string> request_shop_checkout(std::string_view, const std::string&, int64_t) {
  return common::fail("no website in the fuzz target");
}

}  // namespace gamelink::handler

namespace {

class Bytes final : public gamelink::server::ByteSource {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  common::Result<size_t> read_some(char* buf, size_t len) override {
    // Short reads now and then, as a socket gives them.
    size_t n = std::min({len, size_ - pos_, pos_ % 7 == 3 ? size_t{1} : len});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const gamelink::HandlerCtx& handler() {
  static const gamelink::HandlerCtx ctx = [] {
    gamelink::HandlerCtx c;
    c.instances = std::make_shared<gamelink::InstanceTable>();
    c.instances->allocate({7, "login", "nick", "fr", "live"});
    c.access_token_provider = [] { return auth::AccessTokenResult(std::optional<std::string>()); };
    c.url_opener = [](const std::string&) {};
    c.auto_connect_type_provider = [] { return std::string("1"); };
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stream(data, size);
  for (;;) {
    auto message = gamelink::server::read_message(stream);
    if (!message) break;
    auto reply = gamelink::dispatch::dispatch(handler(), *message);
    if (!reply) break;  // the server closes the connection here
  }
  return 0;
}
