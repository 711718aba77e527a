#include "gamelink/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "gamelink/dispatch.hpp"
#include "gamelink/peer.hpp"
#include "gamelink/protocol.hpp"
#include "logging/logging.hpp"
#include "sys/runtime.hpp"

namespace gamelink::server {

namespace {

using common::Error;
using common::Fd;
using common::Result;
using common::Status;
namespace pr = protocol;
namespace tt = protocol::ttype;

constexpr std::string_view kTarget = "brivane_launcher_lib::gamelink::server";
// Bytes asked of the stream at once while a long value arrives: the buffer grows with what
// really came, not with what a length field claims.
constexpr size_t kReadPiece = size_t{64} << 10;
// A failing accept (no descriptors left) is retried after this pause instead of in a tight
// loop that would flood the log.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

uint32_t be32_at(const std::string& buf, size_t at) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(buf[at + k])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Reads one message off a source into one buffer, exactly as far as the message goes.
class MessageReader {
 public:
  MessageReader(ByteSource& source, std::string& buf) : source_(source), buf_(buf) {}

  bool end_of_stream() const { return eof_; }

  Status read_message() {
    TRY_STATUS(read_into(4));  // version word, examined by the dispatcher
    TRY_STATUS(read_into(4));
    uint32_t name_len = be32_at(buf_, buf_.size() - 4);
    if (name_len > pr::kMaxNameLength) return common::failf("thrift: method name length absurd: {}", name_len);
    TRY_STATUS(read_into(name_len));
    TRY_STATUS(read_into(4));  // sequence id
    return read_struct_body(0);
  }

 private:
  // Appends exactly n bytes read from the source.
  Status read_into(uint64_t n) {
    if (n > pr::kMaxMessageBytes - buf_.size())
      return common::failf("thrift: message larger than {} bytes", pr::kMaxMessageBytes);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      size_t piece = std::min(left, kReadPiece);
      size_t at = buf_.size();
      buf_.resize(at + piece);
      size_t got_here = 0;
      while (got_here < piece) {
        auto got = source_.read_some(buf_.data() + at + got_here, piece - got_here);
        if (!got) {
          buf_.resize(at + got_here);
          return common::fail(std::move(got.error()));
        }
        if (*got == 0) {
          buf_.resize(at + got_here);
          eof_ = true;
          return common::fail("the stream ended inside a message");
        }
        got_here += *got;
      }
      left -= piece;
    }
    return {};
  }

  uint8_t last_byte() const { return static_cast<uint8_t>(buf_.back()); }

  Status read_struct_body(size_t depth) {
    for (;;) {
      TRY_STATUS(read_into(1));
      uint8_t type = last_byte();
      if (type == tt::Stop) return {};
      TRY_STATUS(read_into(2));  // field id
      TRY_STATUS(read_value(type, depth));
    }
  }

  // `count` elements of the given types; scalar elements are read in one piece.
  Status read_elements(uint32_t count, uint8_t first, uint8_t second, bool pairs, size_t depth) {
    size_t w1 = pr::fixed_width(first), w2 = pairs ? pr::fixed_width(second) : 0;
    if (w1 != 0 && (!pairs || w2 != 0)) return read_into(uint64_t{count} * (w1 + w2));
    for (uint32_t i = 0; i < count; ++i) {
      TRY_STATUS(read_value(first, depth));
      if (pairs) TRY_STATUS(read_value(second, depth));
    }
    return {};
  }

  Status read_value(uint8_t type, size_t depth) {
    if (size_t w = pr::fixed_width(type)) return read_into(w);
    switch (type) {
      case tt::String: {
        TRY_STATUS(read_into(4));
        uint32_t len = be32_at(buf_, buf_.size() - 4);
        if (len > pr::kMaxStringLength) return common::failf("thrift: string too long: {}", len);
        return read_into(len);
      }
      case tt::Struct:
        if (depth + 1 > pr::kMaxDepth) return common::fail(pr::nesting_error());
        return read_struct_body(depth + 1);
      case tt::Map: {
        if (depth + 1 > pr::kMaxDepth) return common::fail(pr::nesting_error());
        TRY_STATUS(read_into(6));
        uint8_t key = static_cast<uint8_t>(buf_[buf_.size() - 6]), value = static_cast<uint8_t>(buf_[buf_.size() - 5]);
        return read_elements(be32_at(buf_, buf_.size() - 4), key, value, true, depth + 1);
      }
      case tt::Set:
      case tt::List: {
        if (depth + 1 > pr::kMaxDepth) return common::fail(pr::nesting_error());
        TRY_STATUS(read_into(5));
        uint8_t elem = static_cast<uint8_t>(buf_[buf_.size() - 5]);
        return read_elements(be32_at(buf_, buf_.size() - 4), elem, 0, false, depth + 1);
      }
      default:
        return common::failf("thrift: unknown field type {}", type);
    }
  }

  ByteSource& source_;
  std::string& buf_;
  bool eof_ = false;
};

// ---- sockets --------------------------------------------------------------------------------

class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(const Fd& fd) : fd_(fd) {}
  Result<size_t> read_some(char* buf, size_t len) override {
    ssize_t n = common::retry_eintr([&] { return ::recv(fd_.get(), buf, len, 0); });
    if (n < 0) return common::fail(common::os_error(errno));
    return static_cast<size_t>(n);
  }

 private:
  const Fd& fd_;
};

// Every byte, never raising SIGPIPE.
Status send_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = common::retry_eintr([&] { return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) return common::fail(Error(common::os_error(errno)).context("writing the reply"));
    if (n == 0) return common::fail("writing the reply: the stream accepted no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<peer::Endpoint> endpoint_of(const Fd& fd, bool remote) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = remote ? ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return common::fail(common::os_error(errno));
  if (a.sin_family != AF_INET) return common::fail("not an IPv4 socket");
  return peer::Endpoint{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

// Serves the connection only when its peer runs as this launcher's user.
void connection_task(Fd stream, const peer::Endpoint& remote, HandlerCtx ctx) {
  auto local = endpoint_of(stream, false);
  auto owner = local ? peer::socket_owner(remote, *local) : common::Result<uid_t>(std::unexpected(local.error()));
  if (!owner) {
    logging::warn(kTarget, "game link peer could not be identified — closing",
                  {{"target", "gamelink"}, {"peer", remote.text()}, {"error", owner.error().chain()}});
    return;
  }
  if (*owner != ::geteuid()) {
    logging::warn(kTarget, "game link peer runs as another user — closing",
                  {{"target", "gamelink"}, {"peer", remote.text()}, {"uid", static_cast<uint64_t>(*owner)}});
    return;
  }
  if (auto r = handle_client(std::move(stream), ctx); !r)
    logging::warn(kTarget, "client connection ended", {{"target", "gamelink"}, {"error", r.error().chain()}});
}

void accept_loop(Fd listener, HandlerCtx ctx) {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = common::retry_eintr(
        [&] { return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC); });
    if (fd < 0) {
      logging::warn(kTarget, "accept failed", {{"target", "gamelink"}, {"error", common::os_error(errno)}});
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    peer::Endpoint remote{a.sin_addr.s_addr, ntohs(a.sin_port)};
    logging::info(kTarget, "client connected", {{"target", "gamelink"}, {"peer", remote.text()}});
    auto stream = std::make_shared<Fd>(fd);
    sys::runtime::spawn_detached([stream, remote, ctx] { connection_task(std::move(*stream), remote, ctx); });
  }
}

}  // namespace

std::expected<std::string, ReadFailure> read_message(ByteSource& source) {
  std::string buf;
  buf.reserve(256);
  MessageReader reader(source, buf);
  if (auto r = reader.read_message(); !r)
    return std::unexpected(ReadFailure{reader.end_of_stream(), std::move(r.error())});
  return buf;
}

Status handle_client(Fd stream, const HandlerCtx& ctx) {
  SocketSource source(stream);
  for (;;) {
    auto message = read_message(source);
    if (!message) {
      if (message.error().end_of_stream) return {};
      return common::fail(std::move(message.error().error));
    }
    auto reply = dispatch::dispatch(ctx, *message);
    if (!reply) {
      logging::warn(kTarget, "dispatch error — closing client", {{"target", "gamelink"}, {"error", reply.error().chain()}});
      return {};
    }
    TRY_STATUS(send_all(stream, *reply));
  }
}

Result<uint16_t> start(HandlerCtx ctx) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(Error(common::os_error(errno)).context("binding 127.0.0.1:0"));
  Fd listener(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), SOMAXCONN) != 0)
    return common::fail(Error(common::os_error(errno)).context("binding 127.0.0.1:0"));
  auto local = endpoint_of(listener, false);
  if (!local) return common::fail(std::move(local.error()).context("reading the listener's port"));
  const uint16_t port = local->port;
  logging::info(kTarget, "Thrift server listening", {{"target", "gamelink"}, {"port", port}});
  auto owned = std::make_shared<Fd>(std::move(listener));
  sys::runtime::spawn_detached([owned, ctx = std::move(ctx)] { accept_loop(std::move(*owned), ctx); });
  return port;
}

}  // namespace gamelink::server
