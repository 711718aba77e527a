// TCP sockets on the IPv4 loopback interface, owned by common::Fd: a listener and a
// connected stream, and who is at the other end of one. Every descriptor is made with
// SOCK_CLOEXEC; reads wait with a time-out; writes never raise SIGPIPE.
//
//   TRY(auto listener, common::TcpListener::bind_loopback());
//   TRY(uint16_t port, listener.local_port());
//   TRY(auto conn, listener.accept(std::chrono::milliseconds(100)));  // none: nobody came
//   TRY(auto owner, common::peer_uid(*conn));  // refuse a peer that is not `same_user`
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

// An IPv4 endpoint: the address as it sits in sockaddr_in.sin_addr.s_addr (network byte order
// in memory) and the port in host order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  // "127.0.0.1:5000".
  std::string text() const;
};

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // Waits up to `timeout` for bytes and reads what is there (at most `len`). None: nothing
  // arrived in time; 0: the peer closed its side.
  Result<std::optional<size_t>> read_some(void* buf, size_t len, std::chrono::milliseconds timeout) const;
  // Writes every byte; a peer that stops reading fails it after the send time-out.
  Status write_all(std::string_view bytes) const;
  // Gives up on a write that makes no progress for `timeout`.
  Status set_send_timeout(std::chrono::milliseconds timeout) const;
  // This end and the peer's end of the connection.
  Result<Endpoint> local_endpoint() const;
  Result<Endpoint> remote_endpoint() const;
  // Ends our sending side (the peer reads end of stream); errors ignored.
  void shutdown_write() const;
  void close() { fd_.reset(); }

 private:
  Fd fd_;
};

class TcpListener {
 public:
  TcpListener() = default;

  // A listener on 127.0.0.1 at `port` (0: the system picks a free one).
  static Result<TcpListener> bind_loopback(uint16_t port = 0, int backlog = 64);

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  Result<uint16_t> local_port() const;
  // False once the socket no longer accepts connections (shut down, or not a listener).
  bool listening() const;
  // Waits up to `timeout` for a connection. None: none came in time (or it vanished before
  // it could be taken).
  Result<std::optional<TcpStream>> accept(std::chrono::milliseconds timeout) const;
  void close() { fd_.reset(); }

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Connects to 127.0.0.1 at `port` (for tests and local clients).
Result<TcpStream> connect_loopback(uint16_t port);

// Every byte on a connected socket (TCP or Unix), never raising SIGPIPE.
Status send_all(int fd, std::string_view bytes);

// The user owning the socket at the other end of a TCP connection over IPv4 loopback, as the
// kernel's socket diagnostics name it (netlink, one exact look-up of the connection's two
// ends: the cost does not grow with the number of sockets on the machine). None when the
// peer's socket is no longer an open one (it has closed and waits out TIME_WAIT, or it is
// gone): then nobody can be named, and a caller that serves only its own user refuses it.
Result<std::optional<uid_t>> peer_uid(const TcpStream& conn);

// True when `uid` names this process's effective user.
bool same_user(const std::optional<uid_t>& uid);

}  // namespace common
