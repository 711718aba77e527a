// The small HTTP/1.1 server of the browser sign-in: it waits on a loopback listener for the
// one request the browser sends back, and hands that request, with its connection, to the
// caller.
//
// Only a peer running as the launcher's own user is let in: another account's connection is
// closed as soon as it is accepted, before it takes a slot. Only a complete request head
// counts: connections that send nothing, half a head (even one trickled byte by byte) or a
// head larger than the cap are closed after their time-out (or answered 431 / 400) and never
// reach the caller; when every slot is taken, the connection that has waited longest for its
// head gives its slot to the newcomer, so idle sockets cannot hold the real callback back.
// Several connections are served at once, each as a task of the launcher's runtime
// (sys/runtime.hpp), as the accept loop is. Every answer closes its connection. No read goes past the deadline. The
// server never logs what a request carries.
//
//   TRY(auto server, loopback::Server::start(std::move(listener)));
//   TRY(auto got, server->recv_timeout(std::chrono::milliseconds(250)));
//   if (got) { (*got)->discard_body(); (*got)->respond({200, "text/plain", "hi"}); }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/loopback_http.hpp"
#include "common/error.hpp"
#include "common/socket.hpp"

namespace auth::loopback {

// The one request that counted, with its connection. Dropping it unanswered sends an empty
// response with status 500.
using Clock = std::chrono::steady_clock;

class Exchange {
 public:
  Exchange(Request request, common::TcpStream conn, std::string early_body, std::chrono::milliseconds idle,
           Clock::time_point deadline = Clock::time_point::max());
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  const Request& request() const { return request_; }
  // Reads the announced body (Content-Length) to its end and drops it, sending the interim
  // "100 Continue" first when the client asked for it. Failures are ignored; false only when
  // the deadline came before the body's end.
  bool discard_body();
  // Writes the answer and closes the connection; a failure to write is ignored. Only the
  // first answer is sent.
  void respond(const Response& response);
  // Answers with an empty response of status 500.
  void drop() { respond(Response{500, "", ""}); }

 private:
  Request request_;
  common::TcpStream conn_;
  std::string early_body_;  // body bytes that arrived with the head
  std::chrono::milliseconds idle_;
  Clock::time_point deadline_;
  bool answered_ = false;
};

struct ServerOptions {
  size_t max_head = 16 * 1024;                     // a larger head is refused with 431
  std::chrono::milliseconds idle_timeout{10'000};  // per connection, between two reads
  std::chrono::milliseconds head_timeout{30'000};  // per connection, for the whole head
  size_t max_connections = 64;  // connections waiting for their head; more take the oldest one's slot
  Clock::time_point deadline = Clock::time_point::max();  // no read of any connection waits past it
};

class Server {
 public:
  // Serves `listener` from a task of the runtime until close().
  static common::Result<std::unique_ptr<Server>> start(common::TcpListener listener, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits up to `slice` for the first complete request. None: none yet. An error: the server
  // can no longer accept connections. After a request was handed out, no other one is.
  common::Result<std::optional<std::unique_ptr<Exchange>>> recv_timeout(std::chrono::milliseconds slice);

  // Stops accepting, closes the listener (the port then refuses connections) and every
  // connection still open, and waits for the server's tasks.
  void close();

  struct Shared;

 private:
  explicit Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace auth::loopback
