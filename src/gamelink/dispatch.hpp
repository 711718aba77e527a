// The game link's method table: the eleven methods the game client calls, the reader of each
// method's argument struct, the handler operation it runs and the reply it gets. Any other
// method name gets a Thrift application exception and the connection goes on; a fault in the
// message itself fails the dispatch, and the server then closes the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gamelink/handler.hpp"
#include "gamelink/protocol.hpp"

namespace gamelink::dispatch {

// Parses one whole message, runs its method and answers the encoded reply. Errors: the
// header's ("thrift: bad protocol version: 0x{}"), "thrift: unexpected msg_type {}" for a
// type other than CALL and ONEWAY (a ONEWAY call is answered like a CALL), and the argument
// readers'.
common::Result<std::string> dispatch(const HandlerCtx& ctx, std::string_view message);

// ---- argument readers (each takes the Reader positioned after the header) -----------------

struct ConnectArgs {
  std::string a, b;
  int32_t instance_id = 0;  // field 3
  std::string d;
};
struct SessionPlusString {
  std::string session, value;
};
struct SessionPlusTwoStrings {
  std::string session, first, second;
};
struct SessionPlusI32 {
  std::string session;
  int32_t value = 0;
};
struct SessionPlusTwoI32 {
  std::string session;
  int32_t first = 0, second = 0;
};

common::Result<ConnectArgs> read_connect_args(protocol::Reader& r);
common::Result<std::string> read_string_field(protocol::Reader& r, uint16_t id);
common::Result<SessionPlusString> read_session_plus_string(protocol::Reader& r);
common::Result<SessionPlusTwoStrings> read_session_plus_two_strings(protocol::Reader& r);
common::Result<SessionPlusI32> read_session_plus_i32(protocol::Reader& r);
common::Result<SessionPlusTwoI32> read_session_plus_two_i32(protocol::Reader& r);

// ---- reply writers (each writes the header with the request's name and sequence id) -------

std::string write_string_reply(std::string_view name, uint32_t seq_id, std::string_view value);
std::string write_bool_reply(std::string_view name, uint32_t seq_id, bool value);
std::string write_void_reply(std::string_view name, uint32_t seq_id);
std::string write_game_token_error_reply(std::string_view name, uint32_t seq_id, int32_t code,
                                         std::string_view message);
// The application exception {1: message, 2: type 6}.
std::string write_exception(std::string_view name, uint32_t seq_id, std::string_view message);

}  // namespace gamelink::dispatch
