/*
 * Reads JSON tokens from in_, with pos_ as the cursor that the methods share and move forward.
 * Both string readers lean on plain_run to skip text that needs no change, and on string_rest to
 * resolve escapes. They expect pos_ on the opening quote, and number expects it on an existing
 * character; neither checks this. Lines are not counted while reading: error_at counts them when
 * an error is worded, starting from the point that forget_before has saved.
 */
#include "common/json_lexer.hpp"

#include <algorithm>
#include <cstring>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace common::json {

Error Lexer::error_at(size_t end, std::string_view message) const {
  size_t line = 1, line_start = 0, from = 0;
  if (end >= counted_) {
    line = counted_line_;
    line_start = counted_line_start_;
    from = counted_;
  }
  for (size_t i = from; i < end && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

// Counts the lines before pos once, so that error_at need not read that text again for later
// positions. pos is held to the cursor, and counted_ never moves back.
void Lexer::forget_before(size_t pos) {
  pos = std::min(pos, pos_);
  for (size_t i = counted_; i < pos; ++i) {
    if (in_[i] == '\n') {
      ++counted_line_;
      counted_line_start_ = i + 1;
    }
  }
  counted_ = std::max(counted_, pos);
}

Status Lexer::literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a value");
    if (in_[pos_] != c) return fail_here("expected ident");
    ++pos_;
  }
  return {};
}

Result<uint32_t> Lexer::hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    const int d = hex::digit_value(in_[pos_]);
    if (d < 0) return fail_here("invalid escape");
    ++pos_;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101;
// any_byte_below relies on borrowing: taking n from a smaller byte sets its high bit, and ~w
// discards bytes that had it set already. A borrow may also mark the next byte up, but only when a
// lower byte really was below n, so the yes or no stays right.
constexpr uint64_t kHighBits = 0x8080808080808080;

// Whether some byte of the eight in `w` is below `n` (at most 0x80).
constexpr bool any_byte_below(uint64_t w, uint8_t n) { return ((w - kEachByte * n) & ~w & kHighBits) != 0; }

// Whether the eight bytes in `w` hold a byte that ends a plain run: a quote, a backslash, a
// control character or a byte above 0x7F. (Comparing a word at a time: most of a manifest is
// the text of its strings.)
constexpr bool any_special_byte(uint64_t w) {
  // XOR turns a byte equal to the wanted character into 0, the one value below 1.
  return (w & kHighBits) != 0 || any_byte_below(w, 0x20) || any_byte_below(w ^ (kEachByte * '"'), 1) ||
         any_byte_below(w ^ (kEachByte * '\\'), 1);
}

constexpr std::string_view kNotUtf8 = "invalid unicode code point";

}  // namespace

bool Lexer::plain_run() {
  while (true) {
    uint64_t word;
    while (pos_ + sizeof word <= in_.size()) {
      std::memcpy(&word, in_.data() + pos_, sizeof word);
      if (any_special_byte(word)) break;
      pos_ += sizeof word;
    }
    // Finds the exact stop within the word that broke the loop above, and covers the last bytes
    // when fewer than eight remain.
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    // True means the run ended at a quote, a backslash, a control character or the end of the
    // text. A longer UTF-8 sequence is checked and the run goes on; a bad one gives false with
    // pos_ left on it.
    if (pos_ >= in_.size() || static_cast<unsigned char>(in_[pos_]) < 0x80) return true;
    const size_t n = text::utf8_sequence_length(in_, pos_);
    if (n == 0) return false;
    pos_ += n;
  }
}

Status Lexer::string(std::string& out) {
  ++pos_;  // the quote
  out.clear();
  return string_rest(out);
}

Result<std::string_view> Lexer::string_ref(std::string& buffer) {
  ++pos_;  // the quote
  const size_t start = pos_;
  if (!plain_run()) return fail_here(kNotUtf8);
  if (peek_is('"')) {
    ++pos_;
    // This view points into the input and leaves buffer untouched, while the return below points
    // into buffer. The caller must keep both alive and unchanged as long as it uses the result.
    return in_.substr(start, pos_ - 1 - start);
  }
  // An escape (or an error, which string_rest raises at the same place): resolved in `buffer`.
  buffer.assign(in_.data() + start, pos_ - start);
  TRY_STATUS(string_rest(buffer));
  return std::string_view(buffer);
}

Status Lexer::string_rest(std::string& out) {
  while (true) {
    // Copy a run of plain bytes at once.
    const size_t run = pos_;
    if (!plain_run()) return fail_here(kNotUtf8);
    out.append(in_.data() + run, pos_ - run);
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // plain_run stops at three kinds of byte, so past this test only a backslash is left.
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    // Backslash.
    ++pos_;
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    switch (in_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        TRY(uint32_t cp, hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(surrogates_.lone_trailing);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
            return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          TRY(uint32_t lo, hex4());
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(surrogates_.bad_trailing);
          // Joins two surrogates: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

Result<Number> Lexer::number() {
  Number n;
  const size_t start = pos_;
  if (in_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (!peek_digit()) return fail_eof_or("EOF while parsing a value", "invalid number");
  // A leading zero ends the integer part: "012" reads as 0 and leaves "12" for the caller.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (peek_digit()) {
      const auto d = static_cast<uint64_t>(in_[pos_] - '0');
      // Tested before multiplying. With value 1844674407370955161 a next digit 5 just fits in 64
      // bits, and 6 sets overflow; value then wraps, and only text keeps the number exactly.
      if (n.value > (UINT64_MAX - d) / 10) n.overflow = true;
      n.value = n.value * 10 + d;
      ++pos_;
    }
  }
  if (peek_is('.')) {
    // From here digits are checked but not added to value, which keeps the integer part alone.
    n.fractional = true;
    ++pos_;
    if (!peek_digit()) return fail_eof_or("EOF while parsing a value", "invalid number");
    while (peek_digit()) ++pos_;
  }
  if (peek_is('e') || peek_is('E')) {
    n.fractional = true;
    ++pos_;
    if (peek_is('+') || peek_is('-')) ++pos_;
    if (!peek_digit()) return fail_eof_or("EOF while parsing a value", "invalid number");
    while (peek_digit()) ++pos_;
  }
  n.text = in_.substr(start, pos_ - start);
  return n;
}

std::string Lexer::quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace common::json
