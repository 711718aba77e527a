// The content hash that names every store object, and where an object lies in a store.
//
// A `ContentHash` is always a valid one: text from outside (a manifest, a hash cache) becomes
// one only through `parse`, so a path or an address built from it never holds anything but
// hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/blake3.hpp"

namespace manifest {

class ContentHash {
 public:
  // The text form: "b3:" followed by the 64 lowercase hexadecimal digits of a BLAKE3-256 digest.
  static constexpr std::string_view kPrefix = "b3:";
  static constexpr size_t kHexDigits = 64;
  static constexpr size_t kTextSize = kPrefix.size() + kHexDigits;

  // The hash of the digest of no known content (all zero); records start with it.
  ContentHash() = default;
  explicit ContentHash(const common::Digest& digest) : digest_(digest) {}

  // The hash a text names: exactly the prefix and 64 lowercase digits; none for anything else.
  static std::optional<ContentHash> parse(std::string_view text);
  // The hash of some bytes.
  static ContentHash of(std::string_view bytes) { return ContentHash(common::blake3(bytes)); }
  static ContentHash of(std::span<const uint8_t> bytes) { return ContentHash(common::blake3(bytes)); }

  const common::Digest& digest() const { return digest_; }
  // "b3:" and the 64 digits.
  std::string text() const;
  // The 64 digits alone.
  std::string hex() const;

  friend bool operator==(const ContentHash&, const ContentHash&) = default;
  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;
  // Compares with a text form (a text that is no valid hash equals no hash).
  friend bool operator==(const ContentHash& h, std::string_view text) { return h.text() == text; }

 private:
  common::Digest digest_{};
};

std::ostream& operator<<(std::ostream& out, const ContentHash& h);

// Where an object lies below a store's root: "{first two digits}/{all 64 digits}". The same
// layout serves the packer's output store, the launcher's local store and the CDN addresses.
std::string object_path(const ContentHash& hash);
std::filesystem::path object_path(const std::filesystem::path& store_root, const ContentHash& hash);

}  // namespace manifest

template <>
struct std::hash<manifest::ContentHash> {
  size_t operator()(const manifest::ContentHash& h) const noexcept {
    // The digest is uniformly distributed already: its first bytes make a good hash.
    size_t v;
    static_assert(sizeof v <= sizeof(common::Digest));
    std::memcpy(&v, h.digest().data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<manifest::ContentHash> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const manifest::ContentHash& h, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.text(), ctx);
  }
};
