// The game link server: a TCP listener on 127.0.0.1 at a port the system picks, an accept
// loop, and one task per connection that reads one message at a time, dispatches it and
// writes the reply before it reads the next one.
//
// Only a peer running as the launcher's own user is served: another account on the machine
// must not reach the player's session through the port. The accept loop asks the kernel who
// owns the peer's socket before it starts anything for the connection; refused connections
// are closed at once and logged as summaries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/socket.hpp"
#include "gamelink/handler.hpp"

namespace gamelink::server {

// Where read_message takes its bytes from: a socket, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte and at most `len`; 0 when the stream has ended.
  virtual common::Result<size_t> read_some(char* buf, size_t len) = 0;
};

struct ReadFailure {
  bool end_of_stream = false;  // the stream ended, at a message boundary or inside one
  common::Error error;
};

// Reads exactly the bytes of one message and never more. Errors: the end of the stream,
// "thrift: method name length absurd: {}", "thrift: string too long: {}",
// "thrift: unknown field type {}", nesting beyond 64 levels, more than 64 MiB in one message,
// and the stream's own errors.
std::expected<std::string, ReadFailure> read_message(ByteSource& source);

// Serves one connected stream until it ends: a clean end of the stream, or a message that
// cannot be dispatched (logged, nothing sent), ends normally; a read or write failure is the
// error.
common::Status handle_client(common::TcpStream stream, const HandlerCtx& ctx);

struct ServerOptions {
  // A refused peer's user gets at most one WARN per interval, with the count of connections
  // refused since the last one.
  std::chrono::milliseconds refusal_summary_interval{60'000};
  // Called on the accept loop's thread when the listener can no longer accept (logged as
  // ERROR "game link listener stopped"); the link is then down for the rest of the run.
  std::function<void()> on_listener_end;
};

// Binds the listener, logs "Thrift server listening", starts the accept loop and answers the
// port. Connections whose task cannot be started are closed ("accept failed") and the loop
// goes on. Errors: "binding 127.0.0.1:0", "reading the listener's port", each over the system
// error; "starting the accept loop".
common::Result<uint16_t> start(HandlerCtx ctx, ServerOptions options = {});

}  // namespace gamelink::server
