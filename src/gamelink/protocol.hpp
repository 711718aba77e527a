// The game link's wire format: the Thrift binary protocol in its strict form, unframed. One
// message is a header (version word with the message type, method name, sequence id) and one
// struct body; every integer is big-endian.
//
// `Reader` is a cursor over one message already read in full; `Writer` encodes one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace gamelink::protocol {

// Type identifiers, one byte on the wire.
namespace ttype {
inline constexpr uint8_t Stop = 0;
inline constexpr uint8_t Bool = 2;
inline constexpr uint8_t Byte = 3;
inline constexpr uint8_t Double = 4;
inline constexpr uint8_t I16 = 6;
inline constexpr uint8_t I32 = 8;
inline constexpr uint8_t I64 = 10;
inline constexpr uint8_t String = 11;
inline constexpr uint8_t Struct = 12;
inline constexpr uint8_t Map = 13;
inline constexpr uint8_t Set = 14;
inline constexpr uint8_t List = 15;
}  // namespace ttype

// The wire size of a scalar type; 0 for STRING, containers and unknown types.
size_t fixed_width(uint8_t type);

enum class MessageType : uint8_t { Call = 1, Reply = 2, Exception = 3, Oneway = 4 };

// The version word of a strict message without its type byte.
inline constexpr uint32_t kVersion1 = 0x80010000;

// Limits of what one message may hold. A method name and each string have their own limit;
// containers may nest at most kMaxDepth deep below the message's body; the whole message may
// take at most kMaxMessageBytes.
inline constexpr uint32_t kMaxNameLength = 256;
inline constexpr uint32_t kMaxStringLength = 16 * 1024 * 1024;
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;

// "thrift: nesting deeper than 64 levels".
std::string nesting_error();

// What the UTF-8 decoder says of the first fault of a text that is not UTF-8:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}". Empty for valid UTF-8.
std::string describe_utf8_fault(std::string_view s);

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  // Each read first checks that enough bytes remain:
  // "thrift: underrun: need {} bytes at cursor {} (len {})".
  common::Result<uint8_t> u8();
  common::Result<uint16_t> u16();
  common::Result<uint32_t> u32();
  // A 32-bit length and that many bytes, which must be UTF-8:
  // "thrift: invalid utf-8 string: {the decoder's description}".
  common::Result<std::string> string();
  // Skips one value of `type`: scalars, STRING (checked like string()) and STRUCT (fields
  // until STOP, nested at most kMaxDepth deep); any other type fails with
  // "thrift: skip unsupported field type {}".
  common::Status skip(uint8_t type);

 private:
  common::Status need(size_t n) const;
  common::Status skip_at(uint8_t type, size_t depth);

  std::string_view bytes_;
  size_t pos_ = 0;
};

// The header of a message.
struct MessageHeader {
  std::string name;
  uint32_t seq_id = 0;
  uint8_t type = 0;  // the low byte of the version word

  // Reads the version word ("thrift: bad protocol version: 0x{8 lowercase digits}" unless
  // its high 16 bits are 0x8001), the name and the sequence id.
  static common::Result<MessageHeader> read(Reader& r);
};

// A growable buffer into which one message is encoded.
class Writer {
 public:
  Writer() { buf_.reserve(64); }

  // Version word 0x80010000 with `type` in the low byte, the name's length and bytes, the
  // sequence id.
  void message_begin(std::string_view name, MessageType type, uint32_t seq_id);
  void field_begin(uint8_t type, uint16_t id);
  void stop() { u8(ttype::Stop); }

  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  // 32-bit length, then the bytes.
  void string(std::string_view s);

  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

}  // namespace gamelink::protocol
