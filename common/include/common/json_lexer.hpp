// The lexical layer of the strict single-pass JSON readers: a cursor over one in-memory text,
// blanks, literals, string literals (escapes, surrogate pairs, UTF-8 checked), numbers, the
// walk over the members of a container, and errors that read "<reason> at line L column C".
//
// A reader derives from (or holds) a Lexer and keeps its own record rules: which keys, which
// types, which errors. Positions: line L is 1-based; column C is the number of bytes of that
// line before the position (so an error "at" a byte that was just consumed names its column).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::json {

// The texts of the two surrogate errors of \u escapes, which differ between the readers.
struct SurrogateErrors {
  std::string_view lone_trailing;  // a \uDC00-\uDFFF with no leading half before it
  std::string_view bad_trailing;   // a leading half followed by a \u escape that is no trailing half
};

// A scanned JSON number.
struct Number {
  std::string_view text;    // as written
  bool negative = false;    // starts with '-'
  bool fractional = false;  // has a fraction or an exponent
  bool overflow = false;    // the integer part is above UINT64_MAX
  uint64_t value = 0;       // the integer part, without its sign (valid without overflow)
};

class Lexer {
 public:
  Lexer(std::string_view in, SurrogateErrors surrogates) : in_(in), surrogates_(surrogates) {}

  // ---- the cursor ------------------------------------------------------------------------

  std::string_view input() const { return in_; }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  // The byte at the cursor, or -1 at the end.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  bool peek_is(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool peek_digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }
  // At '-' or a digit: where a number starts.
  bool peek_number() const { return peek_is('-') || peek_digit(); }
  void bump() { ++pos_; }
  // Skips JSON blanks: space, tab, line feed, carriage return. (Always inlined: it runs
  // between every two tokens.)
  [[gnu::always_inline]] void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The text before `pos` (at most the cursor) is not read again: its memory may be handed
  // back. Later errors count their lines from there.
  void forget_before(size_t pos);

  // ---- errors ----------------------------------------------------------------------------

  // "<message> at line L column C" for the position `end` (the bytes before it are consumed).
  Error error_at(size_t end, std::string_view message) const;
  // The error at the cursor.
  std::unexpected<Error> fail(std::string_view message) const { return std::unexpected(error_at(pos_, message)); }
  // Consumes the byte at the cursor (if any), then the error after it.
  std::unexpected<Error> fail_here(std::string_view message) {
    if (pos_ < in_.size()) ++pos_;
    return fail(message);
  }
  // `eof_message` at the end of the text, otherwise `message` after the byte at the cursor.
  std::unexpected<Error> fail_eof_or(std::string_view eof_message, std::string_view message) {
    if (pos_ >= in_.size()) return fail(eof_message);
    return fail_here(message);
  }

  // ---- scalars ---------------------------------------------------------------------------

  // Consumes exactly `word` ("true", "false", "null").
  Status literal(std::string_view word);
  // At an opening quote: reads the string literal into `out`, resolving escapes. Raw bytes
  // must be well-formed UTF-8.
  Status string(std::string& out);
  // As `string`, without a copy for a literal with no escapes (the common case): the text is
  // then a view of the input; otherwise it is resolved into `buffer` and is a view of that,
  // valid until `buffer` changes.
  Result<std::string_view> string_ref(std::string& buffer);
  // At '-' or a digit: scans a number by the JSON grammar, stopping after a leading zero.
  Result<Number> number();

  // ---- type errors -----------------------------------------------------------------------

  // `s` in double quotes, with '"' and '\\' escaped, as a type error shows a string.
  static std::string quoted(std::string_view s);
  // Reads the value at the cursor and names it for a type error: "string \"a\"", "boolean
  // `true`", "null", "integer `5`", "floating point `1.5`", "sequence", "map". A number with a
  // leading zero ("01") is "invalid number". At '[' or '{', `at_container(bracket)` reads the
  // container (or only its bracket, for an error raised at the bracket).
  template <class C>
  Result<std::string> describe_value(C&& at_container);
  // Reads the value at the cursor and refuses it: "invalid type: <what it is>, expected
  // <expected>" (`at_container` as for describe_value).
  template <class C>
  std::unexpected<Error> invalid_type(std::string_view expected, C&& at_container) {
    auto d = describe_value(at_container);
    if (!d) return std::unexpected(std::move(d.error()));
    return fail(fmt::format("invalid type: {}, expected {}", *d, expected));
  }

  // ---- containers ------------------------------------------------------------------------

  // After '[': `each(index)` reads one element at the cursor (blanks skipped), until ']'.
  template <class F>
  Status elements(F&& each);
  // After '{': for each member, `on_key(key)` right after its key (for duplicate checks), then
  // `on_value(key)` reads the value at the cursor (blanks skipped), until '}'. `key` is a
  // std::string& that `on_value` may move from.
  template <class K, class F>
  Status members(K&& on_key, F&& on_value);
  // As `members`, for a reader that only looks at its keys: each key is a std::string_view
  // (read by `string_ref`, so mostly without a copy), valid until the next key is read.
  template <class K, class F>
  Status member_refs(K&& on_key, F&& on_value);

 private:
  Result<uint32_t> hex4();
  // Moves the cursor over the bytes of a string literal that stand for themselves, stopping at
  // a quote, a backslash, a control character or the end; false when it stops at a byte that
  // is no well-formed UTF-8 (for the caller's error, which is raised after that byte).
  bool plain_run();
  // The rest of a string literal from the cursor (after its opening quote), appended to `out`
  // with its escapes resolved, and the closing quote.
  Status string_rest(std::string& out);
  // After '{': the punctuation of the members until '}'. At each key's opening quote
  // `read_key()` reads the key (and checks it); after the colon and blanks, `read_value()`.
  template <class K, class V>
  Status member_walk(K&& read_key, V&& read_value);

  std::string_view in_;
  size_t pos_ = 0;
  SurrogateErrors surrogates_;
  // Lines counted up to `counted_`: the line there and where it starts.
  size_t counted_ = 0, counted_line_ = 1, counted_line_start_ = 0;
};

template <class C>
Result<std::string> Lexer::describe_value(C&& at_container) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  switch (peek()) {
    case '"': {
      std::string s;
      TRY_STATUS(string(s));
      return "string " + quoted(s);
    }
    case 't': TRY_STATUS(literal("true")); return std::string("boolean `true`");
    case 'f': TRY_STATUS(literal("false")); return std::string("boolean `false`");
    case 'n': TRY_STATUS(literal("null")); return std::string("null");
    case '[': TRY_STATUS(at_container('[')); return std::string("sequence");
    case '{': TRY_STATUS(at_container('{')); return std::string("map");
    default:
      if (!peek_number()) return fail_here("expected value");
      TRY(Number n, number());
      if (peek_digit()) return fail_here("invalid number");
      return fmt::format("{} `{}`", n.fractional ? "floating point" : "integer", n.text);
  }
}

template <class F>
Status Lexer::elements(F&& each) {
  skip_ws();
  if (peek_is(']')) {
    ++pos_;
    return {};
  }
  for (size_t i = 0;; ++i) {
    skip_ws();
    if (auto r = each(i); !r) return r;
    skip_ws();
    if (peek_is(',')) {
      ++pos_;
      skip_ws();
      if (peek_is(']')) return fail_here("trailing comma");
      continue;
    }
    if (peek_is(']')) {
      ++pos_;
      return {};
    }
    return fail_eof_or("EOF while parsing a list", "expected `,` or `]`");
  }
}

template <class K, class F>
Status Lexer::members(K&& on_key, F&& on_value) {
  std::string key;
  return member_walk(
      [&]() -> Status {
        TRY_STATUS(string(key));
        return on_key(static_cast<const std::string&>(key));
      },
      [&]() -> Status { return on_value(key); });
}

template <class K, class F>
Status Lexer::member_refs(K&& on_key, F&& on_value) {
  std::string buffer;  // only for keys with escapes
  std::string_view key;
  return member_walk(
      [&]() -> Status {
        TRY(key, string_ref(buffer));
        return on_key(key);
      },
      [&]() -> Status { return on_value(key); });
}

template <class K, class V>
Status Lexer::member_walk(K&& read_key, V&& read_value) {
  skip_ws();
  if (peek_is('}')) {
    ++pos_;
    return {};
  }
  while (true) {
    skip_ws();
    if (!peek_is('"')) return fail_eof_or("EOF while parsing an object", "key must be a string");
    if (auto r = read_key(); !r) return r;
    skip_ws();
    if (!peek_is(':')) return fail_eof_or("EOF while parsing an object", "expected `:`");
    ++pos_;
    skip_ws();
    if (auto r = read_value(); !r) return r;
    skip_ws();
    if (peek_is(',')) {
      ++pos_;
      skip_ws();
      if (peek_is('}')) return fail_here("trailing comma");
      continue;
    }
    if (peek_is('}')) {
      ++pos_;
      return {};
    }
    return fail_eof_or("EOF while parsing an object", "expected `,` or `}`");
  }
}

}  // namespace common::json
