// TCP sockets on the IPv4 loopback interface, owned by common::Fd: a listener and a
// connected stream. Every descriptor is made with SOCK_CLOEXEC; reads wait with a time-out;
// writes never raise SIGPIPE.
//
//   TRY(auto listener, common::TcpListener::bind_loopback());
//   TRY(uint16_t port, listener.local_port());
//   TRY(auto conn, listener.accept(std::chrono::milliseconds(100)));  // none: nobody came
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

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

}  // namespace common
