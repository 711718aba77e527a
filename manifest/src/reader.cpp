// The strict manifest reader: a single pass over one in-memory buffer, straight into the
// records. Errors carry the 1-based line and column where they were detected.
#include <array>
#include <functional>
#include <optional>
#include <unordered_set>

#include "common/json_lexer.hpp"
#include "fields.hpp"
#include "manifest/manifest.hpp"

namespace manifest {

namespace {

using common::Error;
using common::Status;

constexpr int kMaxDepth = 128;

class Reader : private common::json::Lexer {
 public:
  Reader(std::string_view in, const std::function<void(size_t)>* passed)
      : Lexer(in, {"lone trailing surrogate in hex escape", "lone leading surrogate in hex escape"}), passed_(passed) {}

  Result<Manifest> document() {
    Manifest m;
    skip_ws();
    if (auto s = read_manifest(m); !s) return std::unexpected(std::move(s.error()));
    skip_ws();
    if (!at_end()) return fail_here("trailing characters");
    return m;
  }

 private:
  using Number = common::json::Number;

  // ---- scalars ---------------------------------------------------------------------------

  // A number; a leading zero followed by more digits ("01") is refused.
  Result<Number> number() {
    auto n = Lexer::number();
    if (n && peek_digit()) return fail_here("invalid number");
    return n;
  }

  // A type error is raised at a container's opening bracket.
  std::unexpected<Error> invalid_type(std::string_view expected) {
    return Lexer::invalid_type(expected, [this](char) {
      bump();
      return Status{};
    });
  }

  // A string value, as `string_ref` reads it: mostly a view of the input, otherwise of
  // `scratch_` (reused: a manifest holds many strings).
  Result<std::string_view> text_ref() {
    if (peek() != '"') return invalid_type("a string");
    return string_ref(scratch_);
  }

  Status text(std::string& out) {
    TRY(std::string_view s, text_ref());
    out.assign(s);
    return {};
  }

  // A path text, packed with the others (copied once, straight from the input).
  Status text(Text& out) {
    TRY(std::string_view s, text_ref());
    out = texts_.add(s);
    return {};
  }

  // A string naming a content hash.
  Status hash(ContentHash& out) {
    TRY(std::string_view s, text_ref());
    auto h = ContentHash::parse(s);
    if (!h) return fail(fmt::format("invalid value: string {}, expected a content hash", quoted(s)));
    out = *h;
    return {};
  }

  template <class T>
  Status unsigned_int(T& out) {
    constexpr bool is32 = sizeof(T) == 4;
    constexpr std::string_view expected = is32 ? "u32" : "u64";
    if (!peek_number()) return invalid_type(expected);
    auto n = number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->fractional) return fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, expected));
    // "-0" too: no unsigned integer is written with a sign.
    if (n->negative) return fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, expected));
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
        TRY_STATUS(string_ref(scratch_));
        return {};
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
        bump();
        return elements([&](size_t) { return skip_value(depth + 1); });
      }
      case '{': {
        if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
        bump();
        std::unordered_set<std::string> seen;
        return object_members([&](std::string_view k) { return seen.emplace(k).second; },
                              [&](std::string_view) { return skip_value(depth + 1); });
      }
      default:
        if (peek_number()) {
          auto n = number();
          if (!n) return std::unexpected(std::move(n.error()));
          return {};
        }
        if (c < 0) return fail("EOF while parsing a value");
        return fail_here("expected value");
    }
  }

  // ---- containers ------------------------------------------------------------------------

  // After '{': the members until '}'. `claim(key)` answers false for a key already given,
  // which is refused; `member(key)` reads the value. Keys are views, valid for the member.
  template <class C, class F>
  Status object_members(C&& claim, F&& member) {
    return member_refs(
        [&](std::string_view key) -> Status {
          if (!claim(key)) return fail(fmt::format("duplicate field `{}`", key));
          return {};
        },
        [&](std::string_view key) { return member(key); });
  }

  // The index of `key` among a record's `keys`, or N when it is none of them.
  template <size_t N>
  static size_t field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (size_t i = 0; i < N; ++i)
      if (keys[i] == key) return i;
    return N;
  }

  template <class F>
  Status list(F&& each_element) {
    if (peek() != '[') return invalid_type("a sequence");
    bump();
    return elements([&](size_t) { return each_element(); });
  }

  // A record, as an object or as an array of its field values in declaration order.
  // `field(i)` reads field i at the cursor. `required` has bit i set for fields an object must
  // have; `short_ok` lets the array form stop early.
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
      bump();
      uint32_t seen_mask = 0;
      // The keys given that the record does not have; made only for the first of them (most
      // records have none).
      std::optional<std::unordered_set<std::string>> unknown;
      size_t claimed = N;  // the field of the member being read; N for an unknown key
      auto claim = [&](std::string_view key) {
        claimed = field_index(keys, key);
        if (claimed < N) {
          if (seen_mask >> claimed & 1) return false;
          seen_mask |= 1u << claimed;
          return true;
        }
        if (!unknown) unknown.emplace();
        return unknown->emplace(key).second;
      };
      auto r = object_members(claim, [&](std::string_view) -> Status {
        if (claimed < N) return field(claimed);
        return skip_value(depth_);
      });
      if (!r) return r;
      for (size_t i = 0; i < N; ++i)
        if ((required >> i & 1) && !(seen_mask >> i & 1)) return fail(fmt::format("missing field `{}`", keys[i]));
      return {};
    }
    if (c == '[') {
      bump();
      size_t count = 0;
      auto r = elements([&](size_t i) -> Status {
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
    std::string_view name;
    if (c == '"') {
      TRY(name, string_ref(scratch_));
    } else if (c == '{') {
      // The single-key form {"macos": null}.
      bump();
      skip_ws();
      if (peek() != '"') return fail_eof_or("EOF while parsing an object", "key must be a string");
      TRY(name, string_ref(scratch_));
      auto p = platform_from_name(name);
      if (!p) return fail(fmt::format("unknown variant `{}`, expected `windows` or `macos`", name));
      skip_ws();
      if (peek() != ':') return fail_eof_or("EOF while parsing an object", "expected `:`");
      bump();
      skip_ws();
      if (peek() != 'n') return invalid_type("unit variant");
      if (auto r = literal("null"); !r) return r;
      skip_ws();
      if (peek() != '}') return fail_eof_or("EOF while parsing an object", "expected `}`");
      bump();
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

  // A field's value, by its type; a record by its table.
  Status value(std::string& out) { return text(out); }
  Status value(Text& out) { return text(out); }
  Status value(ContentHash& out) { return hash(out); }
  Status value(uint32_t& out) { return unsigned_int(out); }
  Status value(uint64_t& out) { return unsigned_int(out); }
  Status value(Platform& out) { return platform(out); }

  template <class T>
  Status value(std::optional<T>& out) {
    return optional(out, [&](T& v) { return value(v); });
  }

  template <class T>
  Status value(std::vector<T>& out) {
    out.clear();
    TRY_STATUS(list([&]() -> Status {
      TRY_STATUS(value(out.emplace_back()));
      after_element(out.back());
      return {};
    }));
    after_list(out);
    return {};
  }

  template <fields::IsRecord R>
  Status value(R& out) {
    using Table = fields::Table<R>;
    return record(Table::name, fields::kKeys<R>, fields::kRequired<R>, Table::short_array, [&](size_t i) {
      return common::fields::at(Table::fields, i, [&](const auto& f) { return value(out.*f.member); });
    });
  }

  // The blobs and bundles are the manifest's bulk: the text before each next one is let go.
  void after_element(const Blob&) { passed(); }
  void after_element(const Bundle&) { passed(); }
  template <class T>
  void after_element(const T&) {}

  // A bundle may list many members: their list keeps no spare room.
  void after_list(std::vector<BundleMember>& members) { members.shrink_to_fit(); }
  template <class T>
  void after_list(std::vector<T>&) {}

  Status read_manifest(Manifest& m) {
    if (peek() < 0) return fail("EOF while parsing a value");
    return value(m);
  }

  // Between two records: about every megabyte, tells the caller that the text before the
  // cursor is read. Nothing before the cursor is looked at again (a later error counts its
  // line from here).
  void passed() {
    static constexpr size_t kEvery = size_t{1} << 20;
    if (!passed_ || pos() - told_ < kEvery) return;
    told_ = pos();
    forget_before(told_);
    (*passed_)(told_);
  }

  int depth_ = 0;
  std::string scratch_;
  TextBlocks texts_;
  const std::function<void(size_t)>* passed_;
  size_t told_ = 0;
};

}  // namespace

Result<Manifest> Manifest::parse(std::string_view bytes) { return Reader(bytes, nullptr).document(); }

Result<Manifest> Manifest::parse(std::string_view bytes, const std::function<void(size_t)>& passed) {
  return Reader(bytes, &passed).document();
}

}  // namespace manifest
