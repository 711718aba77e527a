// The pretty writer: two-space indentation, keys in declaration order, no final line feed.
#include <charconv>
#include <functional>

#include "common/json_string.hpp"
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

// Emitting helpers, one per record.
void put_string(Writer& w, std::string_view k, std::string_view v) {
  w.key(k);
  w.string(v);
}
void put_hash(Writer& w, std::string_view k, const ContentHash& h) {
  w.key(k);
  w.hash(h);
}
void put_number(Writer& w, std::string_view k, uint64_t v) {
  w.key(k);
  w.number(v);
}

template <class T, class F>
void put_list(Writer& w, const std::vector<T>& items, F&& each) {
  if (items.empty()) {
    w.out += "[]";
    return;
  }
  w.open('[');
  for (const auto& it : items) {
    w.item();
    each(it);
    w.hand_over();
  }
  w.close(']');
}

void put_totals(Writer& w, const PlatformTotals& t) {
  w.open('{');
  put_number(w, "bytes", t.bytes);
  put_number(w, "files", t.files);
  w.close('}');
}

void put_destination(Writer& w, const Destination& d) {
  w.open('{');
  put_string(w, "platform", platform_name(d.platform));
  put_string(w, "path", d.path);
  put_number(w, "mode", d.mode);
  w.close('}');
}

void put_blob(Writer& w, const Blob& b) {
  w.open('{');
  put_hash(w, "hash", b.hash);
  put_number(w, "size", b.size);
  if (b.chunks) {
    w.key("chunks");
    put_list(w, *b.chunks, [&](const ContentHash& c) { w.hash(c); });
  }
  if (b.bundle) put_hash(w, "bundle", *b.bundle);
  w.key("destinations");
  put_list(w, b.destinations, [&](const Destination& d) { put_destination(w, d); });
  w.close('}');
}

void put_member(Writer& w, const BundleMember& m) {
  w.open('{');
  put_string(w, "name", m.name);
  put_number(w, "size", m.size);
  put_number(w, "offset", m.offset);
  w.close('}');
}

void put_bundle(Writer& w, const Bundle& b) {
  w.open('{');
  put_hash(w, "hash", b.hash);
  put_number(w, "size", b.size);
  w.key("members");
  put_list(w, b.members, [&](const BundleMember& m) { put_member(w, m); });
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

namespace {

void put_manifest(Writer& w, const Manifest& m) {
  w.open('{');
  put_string(w, "version", m.version);
  put_string(w, "createdAt", m.created_at);
  w.key("platforms");
  put_list(w, m.platforms, [&](Platform p) { w.string(platform_name(p)); });
  put_string(w, "chunkStoreBase", m.chunk_store_base);
  w.key("totals");
  w.open('{');
  w.key("windows");
  put_totals(w, m.totals.windows);
  w.key("macos");
  put_totals(w, m.totals.macos);
  w.close('}');
  w.key("blobs");
  put_list(w, m.blobs, [&](const Blob& b) { put_blob(w, b); });
  w.key("bundles");
  put_list(w, m.bundles, [&](const Bundle& b) { put_bundle(w, b); });
  w.close('}');
}

}  // namespace

std::string Manifest::serialize() const {
  Writer w;
  w.out.reserve(size_hint(*this));
  put_manifest(w, *this);
  return std::move(w.out);
}

common::Status Manifest::serialize_to(const std::function<common::Status(std::string_view)>& sink) const {
  Writer w;
  w.sink = &sink;
  w.out.reserve(Writer::kHandOver + 64 * 1024);
  put_manifest(w, *this);
  w.hand_over(/*last=*/true);
  return w.failed;
}

}  // namespace manifest
