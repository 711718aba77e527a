// Signing as a release pipeline does, with the development key pair of tests/fixtures/keys/
// (never a release key): for tests that need a manifest the launcher accepts.
#pragma once

#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "manifest/signature.hpp"

namespace testing_support {

inline std::string dev_key_file(std::string_view name) {
  // Appended step by step: GCC 12 at -O2 warns of an out-of-bounds copy (falsely) in the
  // concatenation of a literal whose length it knows, which depends on the checkout's path.
  std::string path = BRIVANE_FIXTURES;
  path += "/keys/";
  path += name;
  return path;
}

// The 64 hexadecimal digits of a key file, without the white space around them.
inline std::string dev_key_text(std::string_view name) {
  auto text = common::read_regular(dev_key_file(name), 4096);
  return text ? std::string(common::text::trim_unicode(*text)) : std::string();
}

inline manifest::SigningSeed dev_seed() {
  manifest::SigningSeed seed;
  (void)common::hex::decode_into(dev_key_text("dev-manifest.seed.hex"), seed.bytes());
  return seed;
}

// The public half, as the launcher's plain build has it built in.
inline std::string dev_public_key_hex() { return dev_key_text("dev-manifest.pub.hex"); }

// 128 hexadecimal digits: the signature of `bytes` with the development key.
inline std::string dev_sign(std::string_view bytes) { return manifest::sign_hex(dev_seed(), bytes).value(); }

}  // namespace testing_support
