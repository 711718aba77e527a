// The strict manifest reader: a single pass over one in-memory buffer, straight into the
// records. Errors carry the 1-based line and column where they were detected.
#include <array>
#include <unordered_set>

#include "manifest/manifest.hpp"

namespace manifest {

namespace {

using common::Error;
using common::Status;

constexpr int kMaxDepth = 128;

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<Manifest> document() {
    Manifest m;
    skip_ws();
    if (auto s = read_manifest(m); !s) return std::unexpected(std::move(s.error()));
    skip_ws();
    if (pos_ < in_.size()) {
      ++pos_;
      return std::unexpected(error("trailing characters"));
    }
    return m;
  }

 private:
  // ---- positions and errors ------------------------------------------------------------

  // The position after the bytes consumed so far: the line, and the bytes read on it.
  Error error(std::string_view message) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error(fmt::format("{} at line {} column {}", message, line, pos_ - line_start));
  }
  std::unexpected<Error> fail(std::string_view message) const { return std::unexpected(error(message)); }

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Consumes the current byte and reports a syntax error at it.
  std::unexpected<Error> fail_here(std::string_view message) {
    if (pos_ < in_.size()) ++pos_;
    return fail(message);
  }
  std::unexpected<Error> fail_eof_or(std::string_view eof_message, std::string_view message) {
    if (pos_ >= in_.size()) return fail(eof_message);
    return fail_here(message);
  }

  // ---- scalars ---------------------------------------------------------------------------

  Status literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a value");
      if (in_[pos_] != c) return fail_here("expected ident");
      ++pos_;
    }
    return {};
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a string");
      int d = hex_digit(in_[pos_]);
      if (d < 0) return fail_here("invalid escape");
      ++pos_;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at pos_ (lead byte >= 0x80), or 0 when invalid.
  size_t utf8_sequence() const {
    auto at = [&](size_t i) -> int { return pos_ + i < in_.size() ? static_cast<unsigned char>(in_[pos_ + i]) : -1; };
    auto cont = [&](size_t i) {
      int c = at(i);
      return c >= 0x80 && c <= 0xBF;
    };
    int c0 = at(0);
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
      int c1 = at(1);
      if (c0 == 0xE0 && !(c1 >= 0xA0 && c1 <= 0xBF)) return 0;
      if (c0 == 0xED && !(c1 >= 0x80 && c1 <= 0x9F)) return 0;
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
      int c1 = at(1);
      if (c0 == 0xF0 && !(c1 >= 0x90 && c1 <= 0xBF)) return 0;
      if (c0 == 0xF4 && !(c1 >= 0x80 && c1 <= 0x8F)) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  // At an opening quote: reads the string, resolving escapes.
  Status string(std::string& out) {
    ++pos_;  // the quote
    out.clear();
    while (true) {
      // Copy a run of plain bytes at once.
      size_t run = pos_;
      while (run < in_.size()) {
        auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= in_.size()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        size_t n = utf8_sequence();
        if (n == 0) return fail_here("invalid unicode code point");
        out.append(in_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Backslash.
      ++pos_;
      if (pos_ >= in_.size()) return fail("EOF while parsing a string");
      char e = in_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(std::move(hi.error()));
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
              return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(std::move(lo.error()));
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  struct Number {
    std::string_view text;
    bool negative = false;
    bool fractional = false;  // has a fraction or an exponent
    bool overflow = false;
    uint64_t value = 0;
  };

  // At '-' or a digit: scans a JSON number.
  Result<Number> number() {
    Number n;
    size_t start = pos_;
    if (in_[pos_] == '-') {
      n.negative = true;
      ++pos_;
    }
    auto digit_at = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (!digit_at()) return fail_eof_or("EOF while parsing a value", "invalid number");
    if (in_[pos_] == '0') {
      ++pos_;
      if (digit_at()) return fail_here("invalid number");
    } else {
      while (digit_at()) {
        uint64_t d = static_cast<uint64_t>(in_[pos_] - '0');
        if (n.value > (UINT64_MAX - d) / 10) n.overflow = true;
        n.value = n.value * 10 + d;
        ++pos_;
      }
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      n.fractional = true;
      ++pos_;
      if (!digit_at()) return fail_eof_or("EOF while parsing a value", "invalid number");
      while (digit_at()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      n.fractional = true;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit_at()) return fail_eof_or("EOF while parsing a value", "invalid number");
      while (digit_at()) ++pos_;
    }
    n.text = in_.substr(start, pos_ - start);
    return n;
  }

  // Reads the value at pos_ and describes it for an "invalid type" error. Containers are not
  // consumed: the error is raised at their opening bracket.
  Result<std::string> describe_value() {
    int c = peek();
    switch (c) {
      case '"': {
        std::string s;
        if (auto r = string(s); !r) return std::unexpected(std::move(r.error()));
        return "string " + quote_debug(s);
      }
      case '[':
        ++pos_;
        return std::string("sequence");
      case '{':
        ++pos_;
        return std::string("map");
      case 't':
        if (auto r = literal("true"); !r) return std::unexpected(std::move(r.error()));
        return std::string("boolean `true`");
      case 'f':
        if (auto r = literal("false"); !r) return std::unexpected(std::move(r.error()));
        return std::string("boolean `false`");
      case 'n':
        if (auto r = literal("null"); !r) return std::unexpected(std::move(r.error()));
        return std::string("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number();
          if (!n) return std::unexpected(std::move(n.error()));
          return fmt::format("{} `{}`", n->fractional ? "floating point" : "integer", n->text);
        }
        if (c < 0) return fail("EOF while parsing a value");
        return fail_here("expected value");
    }
  }

  std::unexpected<Error> invalid_type(std::string_view expected) {
    auto d = describe_value();
    if (!d) return std::unexpected(std::move(d.error()));
    return fail(fmt::format("invalid type: {}, expected {}", *d, expected));
  }

  Status text(std::string& out) {
    if (peek() != '"') return invalid_type("a string");
    return string(out);
  }

  template <class T>
  Status unsigned_int(T& out) {
    constexpr bool is32 = sizeof(T) == 4;
    constexpr std::string_view expected = is32 ? "u32" : "u64";
    int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
    auto n = number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->fractional) return fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, expected));
    if (n->negative && n->value != 0)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, expected));
    if (n->overflow || (is32 && n->value > UINT32_MAX))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, expected));
    out = static_cast<T>(n->value);
    return {};
  }

  // Any well-formed JSON value, discarded.
  Status skip_value(int depth) {
    skip_ws();
    int c = peek();
    switch (c) {
      case '"': {
        std::string s;
        return string(s);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[': {
        if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++pos_;
        return sequence([&](size_t) { return skip_value(depth + 1); });
      }
      case '{': {
        if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++pos_;
        std::unordered_set<std::string> seen;
        return object_members([&](const std::string& k) { return seen.insert(k).second; },
                              [&](std::string_view) { return skip_value(depth + 1); });
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number();
          if (!n) return std::unexpected(std::move(n.error()));
          return {};
        }
        if (c < 0) return fail("EOF while parsing a value");
        return fail_here("expected value");
    }
  }

  // ---- containers ------------------------------------------------------------------------

  // After '[': reads elements with `each(index)` until ']'.
  template <class F>
  Status sequence(F&& each) {
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (size_t i = 0;; ++i) {
      skip_ws();
      if (auto r = each(i); !r) return r;
      skip_ws();
      int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail_here("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        return {};
      }
      return fail_eof_or("EOF while parsing a list", "expected `,` or `]`");
    }
  }

  // After '{': reads members with `member(key)`, which must consume the value, until '}'.
  // `claim(key)` answers false for a key already given, which is refused.
  template <class C, class F>
  Status object_members(C&& claim, F&& member) {
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    std::string key;
    while (true) {
      skip_ws();
      if (peek() != '"') return fail_eof_or("EOF while parsing an object", "key must be a string");
      if (auto r = string(key); !r) return r;
      if (!claim(key)) return fail(fmt::format("duplicate field `{}`", key));
      skip_ws();
      if (peek() != ':') return fail_eof_or("EOF while parsing an object", "expected `:`");
      ++pos_;
      skip_ws();
      if (auto r = member(std::string_view(key)); !r) return r;
      skip_ws();
      int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') return fail_here("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        return {};
      }
      return fail_eof_or("EOF while parsing an object", "expected `,` or `}`");
    }
  }

  template <class F>
  Status list(F&& each_element) {
    if (peek() != '[') return invalid_type("a sequence");
    ++pos_;
    return sequence([&](size_t) { return each_element(); });
  }

  // A record, as an object or as an array of its field values in declaration order.
  // `field(i)` reads field i at pos_. `required` has bit i set for fields an object must have;
  // `short_ok` lets the array form stop early.
  template <size_t N, class F>
  Status record(std::string_view name, const std::array<std::string_view, N>& keys, uint32_t required, bool short_ok,
                F&& field) {
    if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    int c = peek();
    if (c == '{') {
      ++pos_;
      uint32_t seen_mask = 0;
      std::unordered_set<std::string> unknown;  // keys the record does not have
      auto claim = [&](const std::string& key) {
        for (size_t i = 0; i < N; ++i) {
          if (keys[i] == key) {
            if (seen_mask >> i & 1) return false;
            seen_mask |= 1u << i;
            return true;
          }
        }
        return unknown.insert(key).second;
      };
      auto r = object_members(claim, [&](std::string_view key) -> Status {
        for (size_t i = 0; i < N; ++i)
          if (keys[i] == key) return field(i);
        return skip_value(depth_);
      });
      if (!r) return r;
      for (size_t i = 0; i < N; ++i)
        if ((required >> i & 1) && !(seen_mask >> i & 1)) return fail(fmt::format("missing field `{}`", keys[i]));
      return {};
    }
    if (c == '[') {
      ++pos_;
      size_t count = 0;
      auto r = sequence([&](size_t i) -> Status {
        count = i + 1;
        if (i < N) return field(i);
        return skip_value(depth_);
      });
      if (!r) return r;
      if ((count < N && !short_ok) || count > N)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N));
      return {};
    }
    return invalid_type(fmt::format("struct {}", name));
  }

  template <class T, class F>
  Status optional(std::optional<T>& out, F&& read) {
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return read(*out);
  }

  // ---- records ---------------------------------------------------------------------------

  Status platform(Platform& out) {
    int c = peek();
    std::string name;
    if (c == '"') {
      if (auto r = string(name); !r) return r;
    } else if (c == '{') {
      // The single-key form {"macos": null}.
      ++pos_;
      skip_ws();
      if (peek() != '"') return fail_eof_or("EOF while parsing an object", "key must be a string");
      if (auto r = string(name); !r) return r;
      auto p = platform_from_name(name);
      if (!p) return fail(fmt::format("unknown variant `{}`, expected `windows` or `macos`", name));
      skip_ws();
      if (peek() != ':') return fail_eof_or("EOF while parsing an object", "expected `:`");
      ++pos_;
      skip_ws();
      if (peek() != 'n') return invalid_type("unit variant");
      if (auto r = literal("null"); !r) return r;
      skip_ws();
      if (peek() != '}') return fail_eof_or("EOF while parsing an object", "expected `}`");
      ++pos_;
      out = *p;
      return {};
    } else {
      return invalid_type("variant identifier");
    }
    auto p = platform_from_name(name);
    if (!p) return fail(fmt::format("unknown variant `{}`, expected `windows` or `macos`", name));
    out = *p;
    return {};
  }

  Status destination(Destination& d) {
    static constexpr std::array<std::string_view, 3> keys{"platform", "path", "mode"};
    return record("Destination", keys, 0b111, false, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return platform(d.platform);
        case 1:
          return text(d.path);
        default:
          return unsigned_int(d.mode);
      }
    });
  }

  Status member(BundleMember& m) {
    static constexpr std::array<std::string_view, 3> keys{"name", "size", "offset"};
    return record("BundleMember", keys, 0b111, false, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return text(m.name);
        case 1:
          return unsigned_int(m.size);
        default:
          return unsigned_int(m.offset);
      }
    });
  }

  Status bundle(Bundle& b) {
    static constexpr std::array<std::string_view, 3> keys{"hash", "size", "members"};
    return record("Bundle", keys, 0b111, false, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return text(b.hash);
        case 1:
          return unsigned_int(b.size);
        default:
          b.members.clear();
          return list([&] { return member(b.members.emplace_back()); });
      }
    });
  }

  Status blob(Blob& b) {
    static constexpr std::array<std::string_view, 5> keys{"hash", "size", "chunks", "bundle", "destinations"};
    return record("Blob", keys, 0b10011, false, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return text(b.hash);
        case 1:
          return unsigned_int(b.size);
        case 2:
          return optional(b.chunks, [&](std::vector<std::string>& chunks) {
            return list([&] { return text(chunks.emplace_back()); });
          });
        case 3:
          return optional(b.bundle, [&](std::string& s) { return text(s); });
        default:
          b.destinations.clear();
          return list([&] { return destination(b.destinations.emplace_back()); });
      }
    });
  }

  Status platform_totals(PlatformTotals& t) {
    static constexpr std::array<std::string_view, 2> keys{"bytes", "files"};
    return record("PlatformTotals", keys, 0b11, false,
                  [&](size_t i) -> Status { return i == 0 ? unsigned_int(t.bytes) : unsigned_int(t.files); });
  }

  Status totals(Totals& t) {
    static constexpr std::array<std::string_view, 2> keys{"windows", "macos"};
    return record("Totals", keys, 0, true,
                  [&](size_t i) -> Status { return platform_totals(i == 0 ? t.windows : t.macos); });
  }

  Status read_manifest(Manifest& m) {
    static constexpr std::array<std::string_view, 7> keys{"version", "createdAt", "platforms", "chunkStoreBase",
                                                          "totals",  "blobs",     "bundles"};
    if (peek() < 0) return fail("EOF while parsing a value");
    return record("Manifest", keys, 0b1111111, false, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return text(m.version);
        case 1:
          return text(m.created_at);
        case 2:
          m.platforms.clear();
          return list([&] { return platform(m.platforms.emplace_back()); });
        case 3:
          return text(m.chunk_store_base);
        case 4:
          return totals(m.totals);
        case 5:
          m.blobs.clear();
          return list([&] { return blob(m.blobs.emplace_back()); });
        default:
          m.bundles.clear();
          return list([&] { return bundle(m.bundles.emplace_back()); });
      }
    });
  }

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Manifest> Manifest::parse(std::string_view bytes) { return Reader(bytes).document(); }

}  // namespace manifest
