// The pretty writer: two-space indentation, keys in declaration order, no final line feed.
#include <charconv>
#include <functional>

#include "common/json_string.hpp"
#include "fields.hpp"
#include "manifest/manifest.hpp"

namespace manifest {

namespace {

class Writer {
 public:
  std::string out;
  // When set, `out` is handed over whenever it passes kHandOver bytes; the first error stops it.
  const std::function<common::Status(std::string_view)>* sink = nullptr;
  common::Status failed;

  static constexpr size_t kHandOver = size_t{1} << 20;
  void hand_over(bool last = false) {
    if (!sink || (!last && out.size() < kHandOver)) return;
    if (failed) failed = (*sink)(out);
    out.clear();
  }

  void string(std::string_view s) { common::json::append_string(out, s); }
  // A hash's text needs no escaping.
  void hash(const ContentHash& h) {
    out += '"';
    out += h.text();
    out += '"';
  }

  void number(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }

  // Object and array framing: one flag per open container, set once it has a member.
  void open(char c) {
    out += c;
    has_.push_back(false);
  }
  void close(char c) {
    bool had = has_.back();
    has_.pop_back();
    if (had) newline();
    out += c;
  }
  // Starts an element of the innermost container: separator, line break, indentation.
  void item() {
    if (has_.back()) out += ',';
    has_.back() = true;
    newline();
  }
  // Starts a member of an object.
  void key(std::string_view k) {
    item();
    string(k);
    out += ": ";
  }

 private:
  void newline() {
    out += '\n';
    out.append(has_.size() * 2, ' ');
  }
  std::vector<bool> has_;
};

// A field's value, by its type; a record by its table, an optional field left out when none.
void put(Writer& w, std::string_view s) { w.string(s); }
void put(Writer& w, const ContentHash& h) { w.hash(h); }
void put(Writer& w, uint64_t v) { w.number(v); }
void put(Writer& w, Platform p) { w.string(platform_name(p)); }

template <class T>
void put(Writer& w, const std::vector<T>& items) {
  if (items.empty()) {
    w.out += "[]";
    return;
  }
  w.open('[');
  for (const auto& it : items) {
    w.item();
    put(w, it);
    w.hand_over();
  }
  w.close(']');
}

template <fields::IsRecord R>
void put(Writer& w, const R& record) {
  w.open('{');
  (void)common::fields::each(fields::Table<R>::fields, [&](const auto& f) -> common::Status {
    const auto& v = record.*f.member;
    if constexpr (requires { v.has_value(); }) {
      if (!v) return {};
      w.key(f.key);
      put(w, *v);
    } else {
      w.key(f.key);
      put(w, v);
    }
    return {};
  });
  w.close('}');
}

// Somewhat more than the pretty text of the manifest takes (unless many characters need
// escaping), so that its buffer is allocated once: growing it by doubling would hold two
// copies of a large release's text for a moment, while capacity never written costs nothing.
size_t size_hint(const Manifest& m) {
  size_t n = 1024;
  for (const Blob& b : m.blobs) {
    n += 320 + (b.chunks ? b.chunks->size() * 96 : 0);
    for (const Destination& d : b.destinations) n += 160 + d.path.size();
  }
  for (const Bundle& b : m.bundles) {
    n += 320;
    for (const BundleMember& mem : b.members) n += 160 + mem.name.size();
  }
  return n;
}

}  // namespace

std::string Manifest::serialize() const {
  Writer w;
  w.out.reserve(size_hint(*this));
  put(w, *this);
  return std::move(w.out);
}

common::Status Manifest::serialize_to(const std::function<common::Status(std::string_view)>& sink) const {
  Writer w;
  w.sink = &sink;
  w.out.reserve(Writer::kHandOver + 64 * 1024);
  put(w, *this);
  w.hand_over(/*last=*/true);
  return w.failed;
}

}  // namespace manifest
