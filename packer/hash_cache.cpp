/*
 * Keeps file hashes and chunk lists between runs in one JSON object. load turns the file into a
 * map through parse and Reader, and save writes the map back through serialize, whose layout
 * Reader must keep accepting. key builds the text an entry is found under from path, size and
 * modification time. belongs_to is the stricter second test: it compares device, inode and change
 * time, and checks that the chunk lengths add up to the size.
 */
#include "hash_cache.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/json_lexer.hpp"
#include "common/json_string.hpp"
#include "common/text.hpp"
#include "inputs.hpp"

namespace trovel::hash_cache {

namespace {

using manifest::ContentHash;

// Digits come out lowest first and are put in front: 120 grows as "0", "20", "120". Zero needs its
// own case, since the loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// A strict JSON reader for the cache file, with the messages and positions of a serde-style
// reader: "<reason> at line L column C". The text is checked to be UTF-8 before.
class Reader : private common::json::Lexer {
 public:
  explicit Reader(std::string_view text) : Lexer(text, {"invalid unicode code point", "invalid unicode code point"}) {}

  common::Result<HashCache> document() {
    HashCache cache;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (!peek_is('{')) return invalid_type("a map");
    bump();
    TRY_STATUS(members(any_key, [&](std::string& key) -> common::Status {
      TRY(CachedFile entry, cached_file());
      cache.insert_or_assign(std::move(key), std::move(entry));  // a key given again: the later one wins
      return {};
    }));
    skip_ws();
    // Only white space may follow the closing brace, so two objects in a row are refused.
    if (!at_end()) return fail_here("trailing characters");
    return cache;
  }

 private:
  using Number = common::json::Number;

  // Containers now being skipped, one inside the other. It is back at 0 after each complete skip;
  // a failure leaves it raised, but also ends the whole parse.
  int depth_ = 0;

  // Keys are not checked for repeats.
  static common::Status any_key(const std::string&) { return {}; }

  common::Result<std::string> read_string() {
    std::string out;
    TRY_STATUS(string(out));
    return out;
  }

  // A type error names a container after reading all of it.
  std::unexpected<common::Error> invalid_type(std::string_view expected) {
    return Lexer::invalid_type(expected, [this](char open) { return skip_container(open); });
  }

  common::Status skip_value() {
    TRY_STATUS(describe_value([this](char open) { return skip_container(open); }));
    return {};
  }

  // At '[' or '{': the whole container, dropped.
  common::Status skip_container(char open) {
    // Skipping recurses once per level, so the limit bounds the stack that a deeply nested value
    // can use: 128 levels pass, the 129th fails.
    if (++depth_ > 128) return fail_here("recursion limit exceeded");
    bump();
    if (open == '[') {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      TRY_STATUS(elements([&](size_t) { return skip_value(); }));
    } else {
      TRY_STATUS(members(any_key, [&](const std::string&) { return skip_value(); }));
    }
    --depth_;
    return {};
  }

  common::Result<std::string> string_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek_is('"')) return read_string();
    return invalid_type("a string");
  }

  common::Result<ContentHash> hash_value() {
    TRY(std::string s, string_value());
    auto h = ContentHash::parse(s);
    if (!h) return fail(fmt::format("invalid value: string \"{}\", expected a content hash", s));
    return *h;
  }

  common::Result<uint64_t> u64_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek_number()) {
      TRY(Number n, number());
      // -5 is refused here as a negative integer, while -0 goes on to the tests below.
      if (!n.fractional && n.negative && n.text != "-0")
        return fail(fmt::format("invalid value: integer `{}`, expected u64", n.text));
      // An integer flagged as overflowing is not returned cut short; it falls through and is
      // reported as a floating point number, as 1.5 is.
      if (!n.fractional && !n.overflow) return n.value;
      return fail(fmt::format("invalid type: floating point `{}`, expected u64", n.text));
    }
    return invalid_type("u64");
  }

  // At '[': a record of two fields in array form, `expected` naming it in length errors.
  template <class A, class B>
  common::Status two_elements(std::string_view expected, A&& first, B&& second) {
    // The callbacks read one value each and leave the brackets and the comma to this method. "[]"
    // and "[x]" fail with lengths 0 and 1, and a third element fails as trailing characters at its
    // comma.
    bump();
    skip_ws();
    if (peek_is(']')) {
      bump();
      return fail(fmt::format("invalid length 0, expected {}", expected));
    }
    TRY_STATUS(first());
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek_is(']')) {
      bump();
      return fail(fmt::format("invalid length 1, expected {}", expected));
    }
    if (!peek_is(',')) return fail_here("expected `,` or `]`");
    bump();
    TRY_STATUS(second());
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (!peek_is(']')) return fail_here("trailing characters");
    bump();
    return {};
  }

  // One (chunk hash, length) pair, written as a two-element array.
  common::Result<std::pair<ContentHash, uint64_t>> chunk() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (!peek_is('[')) return invalid_type("a tuple of size 2");
    std::pair<ContentHash, uint64_t> out;
    TRY_STATUS(two_elements(
        "a tuple of size 2",
        [&]() -> common::Status {
          TRY(out.first, hash_value());
          return {};
        },
        [&]() -> common::Status {
          TRY(out.second, u64_value());
          return {};
        }));
    return out;
  }

  common::Result<std::vector<std::pair<ContentHash, uint64_t>>> chunks_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (!peek_is('[')) return invalid_type("a sequence");
    bump();
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    std::vector<std::pair<ContentHash, uint64_t>> out;
    TRY_STATUS(elements([&](size_t) -> common::Status {
      TRY(auto c, chunk());
      out.push_back(std::move(c));
      return {};
    }));
    return out;
  }

  // [device, inode, change time in nanoseconds]
  common::Result<FileIdentity> identity_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (!peek_is('[')) return invalid_type("a tuple of size 3");
    bump();
    FileIdentity out;
    // The order is the file format: serialize writes device, inode and change time in this same
    // order.
    uint64_t* const fields[] = {&out.dev, &out.ino, &out.ctime_ns};
    size_t count = 0;
    TRY_STATUS(elements([&](size_t) -> common::Status {
      // Tested before the index is used, since a fourth element would otherwise write past the
      // three fields.
      if (count == 3) return fail("trailing characters");
      TRY(*fields[count], u64_value());
      ++count;
      return {};
    }));
    // Too few elements show only once the list has ended: [1,2] gives "invalid length 2".
    if (count != 3) return fail(fmt::format("invalid length {}, expected a tuple of size 3", count));
    return out;
  }

  // Accepts an object or a two-element array. The array form has no place for the file identity,
  // so such an entry loads but belongs_to refuses it.
  common::Result<CachedFile> cached_file() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    CachedFile entry;
    auto read_hash = [&]() -> common::Status {
      TRY(entry.hash, hash_value());
      return {};
    };
    auto read_chunks = [&]() -> common::Status {
      TRY(entry.chunks, chunks_value());
      return {};
    };
    auto read_file = [&]() -> common::Status {
      TRY(entry.file, identity_value());
      return {};
    };
    if (peek_is('[')) {  // the record in array form: [hash, chunks]
      TRY_STATUS(two_elements("struct CachedFile with 2 elements", read_hash, read_chunks));
      return entry;
    }
    if (!peek_is('{')) return invalid_type("struct CachedFile");
    bump();
    bool have_hash = false, have_chunks = false, have_file = false;
    TRY_STATUS(members(
        [&](const std::string& name) -> common::Status {
          // Points at the flag of a known field, so that one test finds repeats of all three; null
          // marks an unknown key, whose value is skipped below.
          bool* have = name == "hash"     ? &have_hash
                       : name == "chunks" ? &have_chunks
                       : name == "file"   ? &have_file
                                          : nullptr;
          if (!have) return {};  // other keys may repeat
          if (*have) return fail(fmt::format("duplicate field `{}`", name));
          *have = true;
          return {};
        },
        [&](const std::string& name) -> common::Status {
          if (name == "hash") return read_hash();
          if (name == "chunks") return read_chunks();
          if (name == "file") return read_file();
          return skip_value();
        }));
    // Only `hash` and `chunks` are required. An object without `file` is accepted and simply has
    // no identity to match.
    if (!have_hash) return fail("missing field `hash`");
    if (!have_chunks) return fail("missing field `chunks`");
    return entry;
  }
};

}  // namespace

// A file "/src/a.bin" of 10 bytes modified at 1.5 seconds gets "/src/a.bin|10|1500". A new size or
// time makes a new key, so the old entry is no longer found under it.
std::string key(const fs::path& path, uint64_t size, unsigned __int128 mtime_ms) {
  return fmt::format("{}|{}|{}", inputs::lossy_text(path.native()), size, u128_text(mtime_ms));
}

common::Result<unsigned __int128> mtime_millis(const struct stat& st) {
  // The result is unsigned, so a time before 1970 has no value here and is an error.
  if (st.st_mtim.tv_sec < 0) return common::fail("second time provided was later than self");
  // Parts of a millisecond are cut: 1 s and 500999999 ns give 1500. Two writes within one
  // millisecond can thus share a key; the change time in the identity is finer.
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1000000);
}

std::optional<FileIdentity> identity_of(const struct stat& st) {
  // A change time before 1970 would wrap to a huge unsigned number, so the file gets no identity
  // and no entry can match it.
  if (st.st_ctim.tv_sec < 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(st.st_ctim.tv_nsec)};
}

bool belongs_to(const CachedFile& entry, uint64_t size, const struct stat& st) {
  // The first test is needed on its own: two empty optionals compare equal, so an entry without
  // identity would otherwise match a file that has none either.
  if (!entry.file || entry.file != identity_of(st) || static_cast<uint64_t>(st.st_size) != size) return false;
  uint64_t covered = 0;
  for (const auto& [hash, length] : entry.chunks) {
    // `covered` never exceeds `size`, so the subtraction cannot wrap, and comparing with what is
    // left avoids overflowing a sum. For size 10, lengths 6 and 5 stop here, as 5 is more than the
    // remaining 4.
    if (length == 0 || length > size - covered) return false;
    covered += length;
  }
  // Lengths 6 and 3 cover only 9 of 10 bytes and fail here. An empty chunk list fits only a file
  // of size 0.
  return covered == size;
}

common::Result<HashCache> parse(std::string_view text) {
  if (!common::text::is_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return Reader(text).document();
}

// Writes no white space and follows the map's own order. save compares these bytes with the file,
// so any change of layout makes it rewrite an existing cache once.
std::string serialize(const HashCache& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, entry] : cache) {
    if (!first) out += ',';
    first = false;
    common::json::append_string(out, k);
    out += ":{\"hash\":";
    common::json::append_string(out, entry.hash.text());
    out += ",\"chunks\":[";
    for (size_t i = 0; i < entry.chunks.size(); ++i) {
      if (i) out += ',';
      out += '[';
      common::json::append_string(out, entry.chunks[i].first.text());
      out += ',';
      out += std::to_string(entry.chunks[i].second);
      out += ']';
    }
    out += ']';
    // Left out when there is no identity, which cached_file reads back as an entry without one.
    if (entry.file) out += fmt::format(",\"file\":[{},{},{}]", entry.file->dev, entry.file->ino, entry.file->ctime_ns);
    out += '}';
  }
  out += '}';
  return out;
}

common::Result<HashCache> load(const std::optional<fs::path>& path) {
  if (!path) return HashCache{};
  struct stat st;
  // Any failure of stat, not just a missing file, starts the run with an empty cache. Once stat
  // succeeds, a file that cannot be read or parsed is an error.
  if (::stat(path->c_str(), &st) != 0) return HashCache{};
  TRY(std::string text, common::read_regular(*path, kMaxFileBytes));
  return parse(text);
}

namespace {

// Whether the file at `path` (links followed, as the save writes through them) holds exactly
// `text`.
bool holds(const fs::path& path, std::string_view text) {
  // A failure to open, stat or read counts as "not the same", so save goes on to write and reports
  // any error from there.
  auto fd = common::open_regular(path);
  if (!fd) return false;
  auto st = fd->stat();
  if (!st || static_cast<uint64_t>(st->st_size) != text.size()) return false;
  // The extra byte shows a file that grew after its size was taken: the read then returns more
  // than text.size().
  std::string bytes(text.size() + 1, '\0');
  auto got = fd->read_full(bytes.data(), bytes.size());
  return got && *got == text.size() && std::string_view(bytes.data(), *got) == text;
}

}  // namespace

common::Status save(const fs::path& path, const HashCache& cache) {
  const std::string text = serialize(cache);
  // A file that already holds these bytes is left as it is (no rewrite, no flush).
  if (holds(path, text)) return {};
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return common::fail(
          common::Error::from(ec).context(fmt::format("creating {}", inputs::lossy_text(folder.native()))));
  }
  return common::write_atomic(path, text, {.links = common::AtomicFile::Links::WriteThrough});
}

}  // namespace trovel::hash_cache
