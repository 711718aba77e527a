#include "common/hex.hpp"
#include "manifest/manifest.hpp"

namespace manifest {

std::string hash_text(const common::Digest& digest) {
  std::string out(kHashPrefix);
  out += common::digest_hex(digest);
  return out;
}

std::string hash_of(std::span<const uint8_t> bytes) { return hash_text(common::blake3(bytes)); }
std::string hash_of(std::string_view bytes) { return hash_text(common::blake3(bytes)); }

bool is_hash_hex(std::string_view text) { return common::hex::is_lower_hex(text, kHashHexDigits); }

bool is_hash_text(std::string_view text) {
  return text.starts_with(kHashPrefix) && is_hash_hex(text.substr(kHashPrefix.size()));
}

std::string_view hash_hex(std::string_view text) {
  if (text.starts_with(kHashPrefix)) text.remove_prefix(kHashPrefix.size());
  return text;
}

std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::Windows:
      return "windows";
    case Platform::Macos:
      return "macos";
  }
  return "macos";
}

std::optional<Platform> platform_from_name(std::string_view name) {
  if (name == "windows") return Platform::Windows;
  if (name == "macos") return Platform::Macos;
  return std::nullopt;
}

}  // namespace manifest
