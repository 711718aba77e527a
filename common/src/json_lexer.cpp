#include "common/json_lexer.hpp"

#include <algorithm>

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

Status Lexer::string(std::string& out) {
  ++pos_;  // the quote
  out.clear();
  while (true) {
    // Copy a run of plain bytes at once.
    size_t run = pos_;
    while (run < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(in_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const size_t n = text::utf8_sequence_length(in_, pos_);
      if (n == 0) return fail_here("invalid unicode code point");
      out.append(in_.data() + pos_, n);
      pos_ += n;
      continue;
    }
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
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (peek_digit()) {
      const auto d = static_cast<uint64_t>(in_[pos_] - '0');
      if (n.value > (UINT64_MAX - d) / 10) n.overflow = true;
      n.value = n.value * 10 + d;
      ++pos_;
    }
  }
  if (peek_is('.')) {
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
