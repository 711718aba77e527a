/*
 * Encodes and decodes the primitive values of one Thrift message held in memory. Each Reader
 * method checks that enough bytes remain and then advances one shared cursor; larger reads are
 * built from smaller ones, so a failure part-way leaves the cursor after the parts already read.
 * Writer appends to a single buffer, passing wider integers through u8 from the highest byte down.
 * The length limits on names and strings are applied earlier, by the server's read_message.
 */
#include "gamelink/protocol.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace gamelink::protocol {

using common::Result;
using common::Status;

// The 0 doubles as "not a scalar": skip_at and the server's reader test it before they turn to
// strings and containers.
size_t fixed_width(uint8_t type) {
  switch (type) {
    case ttype::Bool:
    case ttype::Byte: return 1;
    case ttype::I16: return 2;
    case ttype::I32: return 4;
    case ttype::I64:
    case ttype::Double: return 8;
    default: return 0;
  }
}

std::string nesting_error() { return fmt::format("thrift: nesting deeper than {} levels", kMaxDepth); }

namespace {

// The range the byte after a lead byte must fall in, and the sequence's length; length 0 for a
// byte that starts no sequence.
struct Lead {
  size_t length;
  unsigned char lo, hi;
};

// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
// points above U+10FFFF (F4).
Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  // Must come before the E1..EF test, which contains ED and would allow the wider range.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string describe_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = common::text::utf8_sequence_length(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    // The maximal ill-formed subpart: the lead byte and the continuation bytes that fitted.
    Lead lead = lead_of(p[i]);
    if (lead.length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    size_t k = 1;
    for (; k < lead.length; ++k) {
      // Checked before the byte is read. E2 82 at the end of the text is reported as incomplete.
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
      if (p[i + k] < lo || p[i + k] > hi) break;
    }
    // k counts the lead byte too: E2 28 gives 1, E2 82 28 gives 2.
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
  }
  return {};
}

// ---- Reader -------------------------------------------------------------------------------

Status Reader::need(size_t n) const {
  // Compares with what is left instead of adding n to pos_, so a huge length from the wire cannot
  // overflow the sum.
  if (remaining() < n)
    return common::failf("thrift: underrun: need {} bytes at cursor {} (len {})", n, pos_, bytes_.size());
  return {};
}

Result<uint8_t> Reader::u8() {
  TRY_STATUS(need(1));
  return static_cast<uint8_t>(bytes_[pos_++]);
}

Result<uint16_t> Reader::u16() {
  TRY_STATUS(need(2));
  // The step through unsigned char stops a byte of 0x80 or more from being sign-extended where
  // char is signed.
  auto b = [&](size_t k) { return static_cast<uint16_t>(static_cast<unsigned char>(bytes_[pos_ + k])); };
  uint16_t v = static_cast<uint16_t>((b(0) << 8) | b(1));
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::u32() {
  TRY_STATUS(need(4));
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes_[pos_ + k])); };
  uint32_t v = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  pos_ += 4;
  return v;
}

Result<std::string> Reader::string() {
  TRY(uint32_t len, u32());
  TRY_STATUS(need(len));
  std::string_view text = bytes_.substr(pos_, len);
  if (!common::text::is_utf8(text)) return common::failf("thrift: invalid utf-8 string: {}", describe_utf8_fault(text));
  pos_ += len;
  return std::string(text);
}

Status Reader::skip(uint8_t type) { return skip_at(type, 0); }

// `depth` counts the structs already entered. From 0, 64 nested structs pass and the 65th fails.
Status Reader::skip_at(uint8_t type, size_t depth) {
  if (type == ttype::Stop) return {};
  if (size_t w = fixed_width(type)) {
    TRY_STATUS(need(w));
    pos_ += w;
    return {};
  }
  if (type == ttype::String) {
    TRY_STATUS(string());
    return {};
  }
  if (type == ttype::Struct) {
    if (depth + 1 > kMaxDepth) return common::fail(nesting_error());
    for (;;) {
      TRY(uint8_t field_type, u8());
      if (field_type == ttype::Stop) return {};
      TRY_STATUS(u16());
      TRY_STATUS(skip_at(field_type, depth + 1));
    }
  }
  return common::failf("thrift: skip unsupported field type {}", type);
}

// ---- MessageHeader ------------------------------------------------------------------------

Result<MessageHeader> MessageHeader::read(Reader& r) {
  TRY(uint32_t word, r.u32());
  if ((word & 0xFFFF0000u) != kVersion1) return common::failf("thrift: bad protocol version: 0x{:08x}", word);
  MessageHeader h;
  TRY(h.name, r.string());
  TRY(h.seq_id, r.u32());
  h.type = static_cast<uint8_t>(word & 0xFF);
  return h;
}

// ---- Writer -------------------------------------------------------------------------------

void Writer::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  // `shift` must be signed: the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(v >> shift));
}

void Writer::string(std::string_view s) {
  // The length field has 32 bits, so the text must be shorter than 4 GiB.
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
}

void Writer::message_begin(std::string_view name, MessageType type, uint32_t seq_id) {
  // The low byte of kVersion1 is zero, so a Reply gives 0x80010002.
  u32(kVersion1 | static_cast<uint32_t>(type));
  string(name);
  u32(seq_id);
}

void Writer::field_begin(uint8_t type, uint16_t id) {
  u8(type);
  u16(id);
}

}  // namespace gamelink::protocol
