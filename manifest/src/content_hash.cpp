#include "manifest/content_hash.hpp"

#include <ostream>

#include "common/hex.hpp"

namespace manifest {

static_assert(2 * std::tuple_size_v<common::Digest> == ContentHash::kHexDigits);

std::optional<ContentHash> ContentHash::parse(std::string_view text) {
  // A manifest names an object by each of its hashes: checking and decoding the digits in one
  // pass keeps reading a large manifest fast.
  if (text.size() != kTextSize || !text.starts_with(kPrefix)) return std::nullopt;
  common::Digest d;
  if (!common::hex::decode_lower_into(text.substr(kPrefix.size()), d)) return std::nullopt;
  return ContentHash(d);
}

std::string ContentHash::text() const {
  std::string out(kPrefix);
  out += hex();
  return out;
}

std::string ContentHash::hex() const { return common::digest_hex(digest_); }

std::ostream& operator<<(std::ostream& out, const ContentHash& h) { return out << h.text(); }

std::string object_path(const ContentHash& hash) {
  std::string hex = hash.hex();
  std::string out = hex.substr(0, 2);
  out += '/';
  out += hex;
  return out;
}

std::filesystem::path object_path(const std::filesystem::path& store_root, const ContentHash& hash) {
  return store_root / object_path(hash);
}

}  // namespace manifest
