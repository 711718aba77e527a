#include "hash_cache.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/files.hpp"
#include "fsio.hpp"
#include "inputs.hpp"

namespace hash_cache {

namespace {

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A strict JSON reader for the cache file, with the messages and positions of a serde-style
// reader: "<reason> at line L column C".
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  common::Result<HashCache> document() {
    HashCache cache;
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] != '{') {
      TRY(auto unexpected, describe_value());
      return error_at(pos_, fmt::format("invalid type: {}, expected a map", unexpected));
    }
    ++pos_;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (s_[pos_] != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return eof("EOF while parsing an object");
        if (s_[pos_] == '}') return peek_error("trailing comma");
      }
      first = false;
      if (s_[pos_] != '"') return peek_error("key must be a string");
      TRY(std::string key, string());
      TRY_STATUS(colon());
      TRY(CachedFile entry, cached_file());
      cache.insert_or_assign(std::move(key), std::move(entry));
    }
    skip_ws();
    if (!at_end()) return peek_error("trailing characters");
    return cache;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  // Position of the character just before `end` (end = one past it): its line and column.
  std::unexpected<common::Error> error_at(size_t end, const std::string& reason) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < end && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line, line_start = i + 1;
    const size_t column = end >= line_start ? end - line_start : 0;
    return common::failf("{} at line {} column {}", reason, line, column);
  }
  std::unexpected<common::Error> eof(const std::string& reason) const { return error_at(s_.size(), reason); }
  std::unexpected<common::Error> peek_error(const std::string& reason) const { return error_at(pos_ + 1, reason); }

  common::Status colon() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing an object");
    if (s_[pos_] != ':') return peek_error("expected `:`");
    ++pos_;
    return {};
  }

  common::Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return eof("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return eof("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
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
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error_at(pos_, "lone leading surrogate in hex escape");
            pos_ += 2;
            TRY(uint32_t lo, hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return error_at(pos_, "invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error_at(pos_, "invalid unicode code point");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_at(pos_, "invalid escape");
      }
    }
  }

  common::Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof("EOF while parsing a string");
      const char c = s_[pos_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return error_at(pos_, "invalid escape");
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

  // A JSON number: its text and whether it is an integer.
  struct Number {
    std::string_view text;
    bool integer = true;
  };
  common::Result<Number> number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return peek_error("invalid number");
    }
    bool integer = true;
    if (!at_end() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (at_end()) return eof("EOF while parsing a value");
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) return peek_error("invalid number");
      while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end()) return eof("EOF while parsing a value");
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) return peek_error("invalid number");
      while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    return Number{s_.substr(start, pos_ - start), integer};
  }

  static std::string number_kind(const Number& n) {
    if (!n.integer) return fmt::format("floating point `{}`", n.text);
    return fmt::format("integer `{}`", n.text);
  }

  common::Status literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return eof("EOF while parsing a value");
      if (s_[pos_] != c) return peek_error("expected ident");
      ++pos_;
    }
    return {};
  }

  // Reads (and drops) any value, returning how a type error names it.
  common::Result<std::string> describe_value() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    switch (s_[pos_]) {
      case '"': {
        TRY(std::string s, string());
        return fmt::format("string \"{}\"", s);
      }
      case 't': TRY_STATUS(literal("true")); return std::string("boolean `true`");
      case 'f': TRY_STATUS(literal("false")); return std::string("boolean `false`");
      case 'n': TRY_STATUS(literal("null")); return std::string("null");
      case '[': TRY_STATUS(skip_container('[', ']')); return std::string("sequence");
      case '{': TRY_STATUS(skip_container('{', '}')); return std::string("map");
      default:
        if (s_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
          TRY(Number n, number());
          return number_kind(n);
        }
        return peek_error("expected value");
    }
  }

  common::Status skip_container(char open, char close) {
    if (++depth_ > 128) return peek_error("recursion limit exceeded");
    ++pos_;
    bool first = true;
    const char* eof_text = open == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
    for (;;) {
      skip_ws();
      if (at_end()) return eof(eof_text);
      if (s_[pos_] == close) {
        ++pos_;
        break;
      }
      if (!first) {
        if (s_[pos_] != ',') return peek_error(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (!at_end() && s_[pos_] == close) return peek_error("trailing comma");
      }
      first = false;
      if (open == '{') {
        skip_ws();
        if (at_end()) return eof(eof_text);
        if (s_[pos_] != '"') return peek_error("key must be a string");
        TRY_STATUS(string());
        TRY_STATUS(colon());
      }
      TRY_STATUS(describe_value());
    }
    --depth_;
    return {};
  }

  common::Result<std::string> string_value() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] == '"') return string();
    TRY(auto unexpected, describe_value());
    return error_at(pos_, fmt::format("invalid type: {}, expected a string", unexpected));
  }

  common::Result<uint64_t> u64_value() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      TRY(Number n, number());
      if (n.integer && n.text.front() == '-' && n.text != "-0")
        return error_at(pos_, fmt::format("invalid value: integer `{}`, expected u64", n.text));
      if (n.integer) {
        unsigned __int128 v = 0;
        bool too_big = false;
        for (char c : n.text) {
          if (c == '-') continue;
          v = v * 10 + static_cast<unsigned>(c - '0');
          if (v > UINT64_MAX) too_big = true;
        }
        if (!too_big) return static_cast<uint64_t>(v);
      }
      return error_at(pos_, fmt::format("invalid type: floating point `{}`, expected u64", n.text));
    }
    TRY(auto unexpected, describe_value());
    return error_at(pos_, fmt::format("invalid type: {}, expected u64", unexpected));
  }

  // One (chunk hash, length) pair, written as a two-element array.
  common::Result<std::pair<std::string, uint64_t>> chunk() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] != '[') {
      TRY(auto unexpected, describe_value());
      return error_at(pos_, fmt::format("invalid type: {}, expected a tuple of size 2", unexpected));
    }
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      return error_at(pos_, "invalid length 0, expected a tuple of size 2");
    }
    TRY(std::string hash, string_value());
    skip_ws();
    if (at_end()) return eof("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return error_at(pos_, "invalid length 1, expected a tuple of size 2");
    }
    if (s_[pos_] != ',') return peek_error("expected `,` or `]`");
    ++pos_;
    TRY(uint64_t length, u64_value());
    skip_ws();
    if (at_end()) return eof("EOF while parsing a list");
    if (s_[pos_] != ']') return peek_error("trailing characters");
    ++pos_;
    return std::pair{std::move(hash), length};
  }

  common::Result<std::vector<std::pair<std::string, uint64_t>>> chunks_value() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[pos_] != '[') {
      TRY(auto unexpected, describe_value());
      return error_at(pos_, fmt::format("invalid type: {}, expected a sequence", unexpected));
    }
    ++pos_;
    std::vector<std::pair<std::string, uint64_t>> out;
    for (;;) {
      skip_ws();
      if (at_end()) return eof("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      if (!out.empty()) {
        if (s_[pos_] != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (!at_end() && s_[pos_] == ']') return peek_error("trailing comma");
      }
      TRY(auto c, chunk());
      out.push_back(std::move(c));
    }
  }

  common::Result<CachedFile> cached_file() {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    CachedFile entry;
    if (s_[pos_] == '[') {  // the record in array form: [hash, chunks]
      ++pos_;
      skip_ws();
      if (!at_end() && s_[pos_] == ']') {
        ++pos_;
        return error_at(pos_, "invalid length 0, expected struct CachedFile with 2 elements");
      }
      TRY(entry.hash, string_value());
      skip_ws();
      if (at_end()) return eof("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return error_at(pos_, "invalid length 1, expected struct CachedFile with 2 elements");
      }
      if (s_[pos_] != ',') return peek_error("expected `,` or `]`");
      ++pos_;
      TRY(entry.chunks, chunks_value());
      skip_ws();
      if (at_end()) return eof("EOF while parsing a list");
      if (s_[pos_] != ']') return peek_error("trailing characters");
      ++pos_;
      return entry;
    }
    if (s_[pos_] != '{') {
      TRY(auto unexpected, describe_value());
      return error_at(pos_, fmt::format("invalid type: {}, expected struct CachedFile", unexpected));
    }
    ++pos_;
    bool have_hash = false, have_chunks = false, first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (s_[pos_] != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return eof("EOF while parsing an object");
        if (s_[pos_] == '}') return peek_error("trailing comma");
      }
      first = false;
      if (s_[pos_] != '"') return peek_error("key must be a string");
      TRY(std::string name, string());
      if (name == "hash") {
        if (have_hash) return error_at(pos_, "duplicate field `hash`");
        TRY_STATUS(colon());
        TRY(entry.hash, string_value());
        have_hash = true;
      } else if (name == "chunks") {
        if (have_chunks) return error_at(pos_, "duplicate field `chunks`");
        TRY_STATUS(colon());
        TRY(entry.chunks, chunks_value());
        have_chunks = true;
      } else {
        TRY_STATUS(colon());
        TRY_STATUS(describe_value());
      }
    }
    if (!have_hash) return error_at(pos_, "missing field `hash`");
    if (!have_chunks) return error_at(pos_, "missing field `chunks`");
    return entry;
  }
};

bool valid_utf8(std::string_view s) { return inputs::lossy_text(s) == s; }

}  // namespace

std::string key(const fs::path& path, uint64_t size, unsigned __int128 mtime_ms) {
  return fmt::format("{}|{}|{}", inputs::lossy_text(path.native()), size, u128_text(mtime_ms));
}

common::Result<unsigned __int128> mtime_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return common::fail("second time provided was later than self");
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1000000);
}

common::Result<HashCache> parse(std::string_view text) {
  if (!valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return Reader(text).document();
}

std::string serialize(const HashCache& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, entry] : cache) {
    if (!first) out += ',';
    first = false;
    append_string(out, k);
    out += ":{\"hash\":";
    append_string(out, entry.hash);
    out += ",\"chunks\":[";
    for (size_t i = 0; i < entry.chunks.size(); ++i) {
      if (i) out += ',';
      out += '[';
      append_string(out, entry.chunks[i].first);
      out += ',';
      out += std::to_string(entry.chunks[i].second);
      out += ']';
    }
    out += "]}";
  }
  out += '}';
  return out;
}

common::Result<HashCache> load(const std::optional<fs::path>& path) {
  if (!path) return HashCache{};
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return HashCache{};
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(common::os_error(errno));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return common::fail(common::os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(text);
}

common::Status save(const fs::path& path, const HashCache& cache) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error(ec.value()));
  }
  fs::path tmp = path;
  tmp += ".tmp";
  TRY_STATUS(fsio::replace(path, tmp, serialize(cache)));
  common::files::fsync_dir(folder);
  return {};
}

}  // namespace hash_cache
