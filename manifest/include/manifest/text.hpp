// The path texts of the records (destination paths, bundle member names): immutable strings of
// one pointer each. A release has hundreds of thousands of them; as std::string each costs its
// 32 bytes plus a heap block of its own, while the reader packs them one after another into
// shared blocks.
//
// A `Text` is a value like a string: copies are cheap (they share the bytes), and the block
// holding a text lives as long as any text in it does, whatever manifest it was read into.
// Copying and dropping texts on several threads at once is safe.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace manifest {

class Text {
 public:
  Text() noexcept = default;
  // A copy of the bytes, in a block of its own.
  Text(std::string_view s);  // NOLINT(google-explicit-constructor): a text is written like a string
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Text(const char* s) : Text(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)

  Text(const Text& other) noexcept : p_(other.p_) { retain(); }
  Text(Text&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Text& operator=(const Text& other) noexcept {
    if (p_ != other.p_) {
      release();
      p_ = other.p_;
      retain();
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const noexcept { return p_ ? std::string_view(p_, size()) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  operator std::filesystem::path() const {
    return std::filesystem::path(view());
  }  // NOLINT(google-explicit-constructor)
  // The bytes, followed by a NUL byte.
  const char* data() const noexcept { return p_ ? p_ : ""; }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend class TextBlocks;
  explicit Text(const char* bytes, bool /*adopt*/) noexcept : p_(bytes) {}
  void retain() const noexcept;
  void release() noexcept;

  // The first byte of the text. Before it, in its block: the text's size and its distance from
  // the block's start (32 bits each); the block starts with its count of references.
  const char* p_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Text& t);

// Packs many texts one after another into shared blocks (of growing size, up to a megabyte).
// Used by one thread at a time; the texts it makes are independent of it.
class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;
  ~TextBlocks();

  Text add(std::string_view s);

 private:
  char* block_ = nullptr;  // the block being filled, held by this writer too; none at first
  size_t used_ = 0;
  size_t size_ = 0;
};

}  // namespace manifest

template <>
struct std::hash<manifest::Text> {
  size_t operator()(const manifest::Text& t) const noexcept { return std::hash<std::string_view>{}(t.view()); }
};

template <>
struct fmt::formatter<manifest::Text> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const manifest::Text& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
