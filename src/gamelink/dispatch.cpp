/*
 * Turns one Thrift message into the bytes of its reply. dispatch reads the header, finds the
 * method by name in a constant table and hands over the same Reader, which now stands at the
 * argument struct. The entry decodes its arguments through read_fields, calls the HandlerCtx where
 * the method needs it, and encodes the answer with one of the reply writers. A decoding failure
 * travels up as a failed Result without reply bytes, whereas a refused token or an unknown name
 * still produces a reply.
 */
#include "gamelink/dispatch.hpp"

#include <functional>
#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"

namespace gamelink::dispatch {

namespace {

using common::Result;
using common::Status;
using protocol::MessageType;
using protocol::Reader;
using protocol::Writer;
namespace tt = protocol::ttype;

constexpr logging::Logger log{"brivane_launcher_lib::gamelink::dispatch", "gamelink"};
// The Thrift application exception's code for an internal error.
constexpr int32_t kInternalError = 6;

// One argument a reader takes: its field id, its type and where its value goes.
struct Slot {
  uint16_t id;
  uint8_t type;  // STRING or I32
  // A slot sets exactly one of the two pointers: read_fields tests text first and otherwise writes
  // through number without a check.
  std::string* text = nullptr;
  int32_t* number = nullptr;
};

// Reads the fields of an argument struct until STOP. A field whose id and type match a slot
// fills it (a later one replaces an earlier one); every other field is skipped by its type.
Status read_fields(Reader& r, std::initializer_list<Slot> slots) {
  // The type byte is tested before an id is read because STOP stands alone, with no id after it. A
  // struct without fields is therefore that single byte, and the targets keep their defaults.
  for (;;) {
    TRY(uint8_t type, r.u8());
    if (type == tt::Stop) return {};
    TRY(uint16_t id, r.u16());
    // Both id and type must match, so field 3 sent as a string where an I32 is expected is skipped
    // like an unknown field, and its target stays as it was.
    const Slot* slot = nullptr;
    for (const Slot& s : slots)
      if (s.id == id && s.type == type) slot = &s;
    // Skipping consumes the value's bytes; otherwise the next type byte would be taken from the
    // middle of this value.
    if (!slot) {
      TRY_STATUS(r.skip(type));
    } else if (slot->text) {
      TRY(*slot->text, r.string());
    } else {
      // The wire value is read unsigned and reinterpreted, so 0xFFFFFFFF becomes -1.
      TRY(uint32_t v, r.u32());
      *slot->number = static_cast<int32_t>(v);
    }
  }
}

Writer reply_header(std::string_view name, uint32_t seq_id, MessageType type = MessageType::Reply) {
  Writer w;
  w.message_begin(name, type, seq_id);
  return w;
}

// What one method does once its header is read: read its arguments, run the handler, encode.
using Method = std::function<Result<std::string>(const HandlerCtx&, Reader&, const protocol::MessageHeader&)>;

// A method answered with a text: read the arguments, run the handler, write the text.
template <class Read, class Run>
Method string_method(Read read, Run run) {
  // Both callables are captured by value because the closure lives on in the static table. If
  // reading fails, the handler is not run.
  return [read, run](const HandlerCtx& ctx, Reader& r, const protocol::MessageHeader& h) -> Result<std::string> {
    TRY(auto args, read(r));
    return write_string_reply(h.name, h.seq_id, run(ctx, args));
  };
}

// Shared by both token methods. A refused token is an ordinary reply carrying a code and a
// message, not a failed Result, so the dispatch itself still succeeds.
Result<std::string> game_token_reply(const HandlerCtx& ctx, const protocol::MessageHeader& h,
                                     const std::string& session) {
  auto token = ctx.fetch_or_cache_token(session);
  if (!token) return write_game_token_error_reply(h.name, h.seq_id, token.error().code, token.error().message);
  return write_string_reply(h.name, h.seq_id, *token);
}

// A missing field 1 gives an empty string rather than an error.
Result<std::string> read_field_1(Reader& r) { return read_string_field(r, 1); }

const std::map<std::string, Method, std::less<>>& method_table() {
  // Built on the first call, which C++ guarantees to happen once even with several threads, and
  // only read afterwards, so lookups need no lock.
  static const std::map<std::string, Method, std::less<>> table = [] {
    std::map<std::string, Method, std::less<>> t;
    t["connect"] = string_method(read_connect_args, [](const HandlerCtx& c, const ConnectArgs& a) {
      return c.connect(a.a, a.b, a.instance_id, a.d);
    });
    t["settings_get"] = string_method(read_session_plus_string, [](const HandlerCtx& c, const SessionPlusString& a) {
      return c.settings_get(a.session, a.value);
    });
    t["settings_set"] = [](const HandlerCtx&, Reader& r, const protocol::MessageHeader& h) -> Result<std::string> {
      // Decoding still matters although nothing is stored: a malformed argument struct fails the
      // dispatch instead of getting a void reply.
      TRY_STATUS(read_session_plus_two_strings(r));  // the values are dropped
      return write_void_reply(h.name, h.seq_id);
    };
    t["userInfo_get"] = string_method(read_field_1, [](const HandlerCtx& c, const std::string& session) {
      return c.user_info_get(session);
    });
    // The session is decoded but not passed on; the answer does not depend on it.
    t["launcherVersion_get"] = string_method(read_field_1, [](const HandlerCtx& c, const std::string&) {
      return c.launcher_version_get();
    });
    auto constant_false = [](const HandlerCtx&, Reader& r, const protocol::MessageHeader& h) -> Result<std::string> {
      TRY_STATUS(read_field_1(r));
      return write_bool_reply(h.name, h.seq_id, false);
    };
    t["launcherMustUpdate_get"] = constant_false;
    t["updater_isUpdateAvailable"] = constant_false;
    t["release_restartOnExit"] = [](const HandlerCtx&, Reader& r,
                                    const protocol::MessageHeader& h) -> Result<std::string> {
      TRY_STATUS(read_field_1(r));
      return write_void_reply(h.name, h.seq_id);
    };
    t["release_exitAndRepair"] = [](const HandlerCtx& c, Reader& r,
                                    const protocol::MessageHeader& h) -> Result<std::string> {
      // The handler runs before the reply is encoded, so its work is started or done by the time
      // the client can see an answer.
      TRY(std::string session, read_field_1(r));
      c.release_exit_and_repair(session);
      return write_void_reply(h.name, h.seq_id);
    };
    t["auth_getGameToken"] = [](const HandlerCtx& c, Reader& r,
                                const protocol::MessageHeader& h) -> Result<std::string> {
      // Only the session reaches the handler; the number is decoded and dropped, as are both
      // numbers of the window variant below.
      TRY(SessionPlusI32 a, read_session_plus_i32(r));
      return game_token_reply(c, h, a.session);
    };
    t["auth_getGameTokenWithWindowId"] = [](const HandlerCtx& c, Reader& r,
                                            const protocol::MessageHeader& h) -> Result<std::string> {
      TRY(SessionPlusTwoI32 a, read_session_plus_two_i32(r));
      return game_token_reply(c, h, a.session);
    };
    return t;
  }();
  return table;
}

}  // namespace

// ---- argument readers -----------------------------------------------------------------------

Result<ConnectArgs> read_connect_args(Reader& r) {
  ConnectArgs a;
  // The nullptr fills the text position so that the address of instance_id lands in number. Fields
  // the client leaves out stay at empty text or 0.
  TRY_STATUS(read_fields(
      r, {{1, tt::String, &a.a}, {2, tt::String, &a.b}, {3, tt::I32, nullptr, &a.instance_id}, {4, tt::String, &a.d}}));
  return a;
}

Result<std::string> read_string_field(Reader& r, uint16_t id) {
  std::string v;
  TRY_STATUS(read_fields(r, {{id, tt::String, &v}}));
  return v;
}

Result<SessionPlusString> read_session_plus_string(Reader& r) {
  SessionPlusString a;
  TRY_STATUS(read_fields(r, {{1, tt::String, &a.session}, {2, tt::String, &a.value}}));
  return a;
}

Result<SessionPlusTwoStrings> read_session_plus_two_strings(Reader& r) {
  SessionPlusTwoStrings a;
  TRY_STATUS(read_fields(r, {{1, tt::String, &a.session}, {2, tt::String, &a.first}, {3, tt::String, &a.second}}));
  return a;
}

Result<SessionPlusI32> read_session_plus_i32(Reader& r) {
  SessionPlusI32 a;
  TRY_STATUS(read_fields(r, {{1, tt::String, &a.session}, {2, tt::I32, nullptr, &a.value}}));
  return a;
}

Result<SessionPlusTwoI32> read_session_plus_two_i32(Reader& r) {
  SessionPlusTwoI32 a;
  TRY_STATUS(
      read_fields(r, {{1, tt::String, &a.session}, {2, tt::I32, nullptr, &a.first}, {3, tt::I32, nullptr, &a.second}}));
  return a;
}

// ---- reply writers --------------------------------------------------------------------------

std::string write_string_reply(std::string_view name, uint32_t seq_id, std::string_view value) {
  Writer w = reply_header(name, seq_id);
  // In a Thrift result struct, field 0 is the return value; declared exceptions use ids from 1 up.
  w.field_begin(tt::String, 0);
  w.string(value);
  w.stop();
  return w.take();
}

std::string write_bool_reply(std::string_view name, uint32_t seq_id, bool value) {
  Writer w = reply_header(name, seq_id);
  w.field_begin(tt::Bool, 0);
  // A bool field's value is one byte, 0 or 1, after the field header.
  w.u8(value ? 1 : 0);
  w.stop();
  return w.take();
}

std::string write_void_reply(std::string_view name, uint32_t seq_id) {
  Writer w = reply_header(name, seq_id);
  // A void result has no field 0, so the struct is just its STOP.
  w.stop();
  return w.take();
}

std::string write_game_token_error_reply(std::string_view name, uint32_t seq_id, int32_t code,
                                         std::string_view message) {
  Writer w = reply_header(name, seq_id);
  // The message type stays Reply: this is an exception the method declares, placed in field 1 of
  // the result struct where a success would use field 0.
  w.field_begin(tt::Struct, 1);
  w.field_begin(tt::I32, 1);
  w.u32(static_cast<uint32_t>(code));
  w.field_begin(tt::String, 2);
  w.string(message);
  // Two STOPs are needed, the first closing the inner error struct and the second the result
  // struct around it.
  w.stop();
  w.stop();
  return w.take();
}

std::string write_exception(std::string_view name, uint32_t seq_id, std::string_view message) {
  // Here the message body is the exception struct itself, not a result struct holding one, so a
  // single STOP ends it.
  Writer w = reply_header(name, seq_id, MessageType::Exception);
  w.field_begin(tt::String, 1);
  w.string(message);
  w.field_begin(tt::I32, 2);
  w.u32(static_cast<uint32_t>(kInternalError));
  w.stop();
  return w.take();
}

// ---- dispatch -------------------------------------------------------------------------------

Result<std::string> dispatch(const HandlerCtx& ctx, std::string_view message) {
  Reader r(message);
  // This must come before the lookup, as it yields the name and moves the reader on to the
  // arguments that the table entry decodes.
  TRY(protocol::MessageHeader h, protocol::MessageHeader::read(r));
  if (h.type != static_cast<uint8_t>(MessageType::Call) && h.type != static_cast<uint8_t>(MessageType::Oneway))
    return common::failf("thrift: unexpected msg_type {}", h.type);

  const auto& table = method_table();
  if (auto it = table.find(h.name); it != table.end()) return it->second(ctx, r, h);

  // The name comes from the peer, so it passes through redact_value before it is logged.
  log.warn("unknown Thrift method", {{"method", logging::redact_value(nlohmann::json(h.name))}});
  // The arguments stay unread; the reply needs only the name and sequence id from the header.
  return write_exception(h.name, h.seq_id, fmt::format("unknown method: {}", h.name));
}

}  // namespace gamelink::dispatch
