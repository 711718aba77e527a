#include "gamelink/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "gamelink/dispatch.hpp"
#include "gamelink/protocol.hpp"
#include "logging/logging.hpp"
#include "sys/runtime.hpp"

namespace gamelink::server {

namespace {

using common::Result;
using Clock = std::chrono::steady_clock;
using common::Status;
namespace pr = protocol;
namespace tt = protocol::ttype;

constexpr logging::Logger log{"brivane_launcher_lib::gamelink::server", "gamelink"};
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
      default: return common::failf("thrift: unknown field type {}", type);
    }
  }

  ByteSource& source_;
  std::string& buf_;
  bool eof_ = false;
};

// ---- sockets --------------------------------------------------------------------------------

class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(const common::TcpStream& stream) : stream_(stream) {}
  Result<size_t> read_some(char* buf, size_t len) override {
    ssize_t n = common::retry_eintr([&] { return ::recv(stream_.fd(), buf, len, 0); });
    if (n < 0) return common::fail(common::last_os_error());
    return static_cast<size_t>(n);
  }

 private:
  const common::TcpStream& stream_;
};

// Refused peers, written as summaries: at most one WARN per user (or per "could not be
// identified") and interval, carrying how many connections were refused since the last one.
// A flood from another account then costs a line a minute, not a line a connection.
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

  void refused(std::optional<uid_t> uid, std::string peer, std::string error, Clock::time_point now) {
    Entry& e = entries_[uid];
    ++e.count;
    e.peer = std::move(peer);
    e.error = std::move(error);
    if (!e.written || now - *e.written >= interval_) write(uid, e, now);
  }

  // Writes the summaries whose interval has ended.
  void flush_due(Clock::time_point now) {
    for (auto& [uid, e] : entries_)
      if (e.count > 0 && now - *e.written >= interval_) write(uid, e, now);
  }

  // How long the accept loop may wait before the next summary is due.
  std::chrono::milliseconds wait_hint(Clock::time_point now) const {
    auto wait = kIdleWait;
    for (const auto& [uid, e] : entries_)
      if (e.count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*e.written + interval_ - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
    return wait;
  }

 private:
  static constexpr std::chrono::milliseconds kIdleWait{1000};
  struct Entry {
    uint64_t count = 0;
    std::string peer, error;
    std::optional<Clock::time_point> written;
  };

  void write(const std::optional<uid_t>& uid, Entry& e, Clock::time_point now) {
    if (uid)
      log.warn("game link peer runs as another user — closing",
               {{"peer", e.peer}, {"uid", static_cast<uint64_t>(*uid)}, {"count", e.count}});
    else
      log.warn("game link peer could not be identified — closing",
               {{"peer", e.peer}, {"error", e.error}, {"count", e.count}});
    e.count = 0;
    e.written = now;
  }

  std::chrono::milliseconds interval_;
  std::map<std::optional<uid_t>, Entry> entries_;
};

// The connection's task: serves it to its end.
void connection_task(common::TcpStream stream, const HandlerCtx& ctx) {
  if (auto r = handle_client(std::move(stream), ctx); !r)
    log.warn("client connection ended", {{"error", r.error().chain()}});
}

class AcceptLoop {
 public:
  AcceptLoop(common::TcpListener listener, HandlerCtx ctx, ServerOptions options)
      : listener_(std::move(listener)), ctx_(std::move(ctx)), options_(std::move(options)),
        refusals_(options_.refusal_summary_interval) {}

  // Serves until the listener can no longer accept.
  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      log.error("game link listener stopped", {{"error", e.what()}});
    }
    listener_.close();
    if (options_.on_listener_end) options_.on_listener_end();
  }

 private:
  void serve() {
    for (;;) {
      auto got = listener_.accept(refusals_.wait_hint(Clock::now()));
      refusals_.flush_due(Clock::now());
      if (!got) {
        if (!listener_.listening()) {
          log.error("game link listener stopped", {{"error", got.error().chain()}});
          return;
        }
        log.warn("accept failed", {{"error", got.error().chain()}});
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      if (*got) take(std::move(**got));
    }
  }

  // The peer's user is asked of the kernel here, before any thread is started for it: a
  // refused connection costs a few system calls, however many sockets the machine holds.
  void take(common::TcpStream conn) {
    auto remote = conn.remote_endpoint();
    std::string peer = remote ? remote->text() : std::string("unknown");
    auto owner = common::peer_uid(conn);
    if (!owner) {
      refusals_.refused(std::nullopt, std::move(peer), owner.error().chain(), Clock::now());
      return;
    }
    if (!common::same_user(*owner)) {
      refusals_.refused(*owner, std::move(peer), "the peer's socket is closed", Clock::now());
      return;
    }
    log.info("client connected", {{"peer", peer}});
    auto stream = std::make_shared<common::TcpStream>(std::move(conn));
    if (!sys::runtime::try_spawn_detached([stream, ctx = ctx_] { connection_task(std::move(*stream), ctx); }))
      log.warn("accept failed", {{"error", "starting the connection's task: no thread could be made"}});
  }

  common::TcpListener listener_;
  HandlerCtx ctx_;
  ServerOptions options_;
  RefusalLog refusals_;
};

}  // namespace

std::expected<std::string, ReadFailure> read_message(ByteSource& source) {
  std::string buf;
  buf.reserve(256);
  MessageReader reader(source, buf);
  if (auto r = reader.read_message(); !r)
    return std::unexpected(ReadFailure{reader.end_of_stream(), std::move(r.error())});
  return buf;
}

Status handle_client(common::TcpStream stream, const HandlerCtx& ctx) {
  SocketSource source(stream);
  for (;;) {
    auto message = read_message(source);
    if (!message) {
      if (message.error().end_of_stream) return {};
      return common::fail(std::move(message.error().error));
    }
    auto reply = dispatch::dispatch(ctx, *message);
    if (!reply) {
      log.warn("dispatch error — closing client", {{"error", reply.error().chain()}});
      return {};
    }
    if (auto sent = stream.write_all(*reply); !sent)
      return common::fail(std::move(sent.error()).context("writing the reply"));
  }
}

Result<uint16_t> start(HandlerCtx ctx, ServerOptions options) {
  auto listener = common::TcpListener::bind_loopback(0, SOMAXCONN);
  if (!listener) return common::fail(std::move(listener.error()).context("binding 127.0.0.1:0"));
  auto port = listener->local_port();
  if (!port) return common::fail(std::move(port.error()).context("reading the listener's port"));
  log.info("Thrift server listening", {{"port", *port}});
  auto loop = std::make_shared<AcceptLoop>(std::move(*listener), std::move(ctx), std::move(options));
  if (!sys::runtime::try_spawn_detached([loop] { loop->run(); }))
    return common::fail("starting the accept loop: no thread could be made");
  return *port;
}

}  // namespace gamelink::server
