#include <gtest/gtest.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "content_support.hpp"
#include "game/install.hpp"

namespace install = game::install;
using content_test::read_file;

namespace {

struct DevKey {
  std::string pub_hex;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

std::string trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

DevKey dev_key() {
  EXPECT_GE(sodium_init(), 0);
  DevKey k;
  auto seed = common::hex::decode(trim(read_file(std::string(BRIVANE_FIXTURES) + "/keys/dev-manifest.seed.hex")));
  EXPECT_TRUE(seed && seed->size() == 32);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, k.sk, seed->data());
  k.pub_hex = common::hex::encode(std::span<const uint8_t>(pk, sizeof pk));
  EXPECT_EQ(k.pub_hex, trim(read_file(std::string(BRIVANE_FIXTURES) + "/keys/dev-manifest.pub.hex")));
  return k;
}

std::string sign(const DevKey& k, std::string_view bytes) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), k.sk);
  return common::hex::encode(std::span<const uint8_t>(sig, sizeof sig));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kBytes = content_test::manifest_of({}).serialize();

}  // namespace

TEST(ManifestSignature, CasesInOrder) {
  DevKey k = dev_key();
  std::string sig = sign(k, kBytes);
  std::string flipped = sig;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string other_key_sig;
  {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(kBytes.data()), kBytes.size(), sk);
    other_key_sig = common::hex::encode(std::span<const uint8_t>(s, sizeof s));
  }
  std::string reindented = kBytes;
  reindented.insert(reindented.find('\n') + 1, " ");

  struct Case {
    std::string name, key, bytes, sig, error;  // empty error: verifies
  };
  std::vector<Case> cases = {
      {"lowercase", k.pub_hex, kBytes, sig, ""},
      // The check looks at bytes only: nothing is parsed before it has passed.
      {"signed bytes that are not JSON", k.pub_hex, "\xEF\xBB\xBF{not json", sign(k, "\xEF\xBB\xBF{not json"), ""},
      {"uppercase digits", k.pub_hex, kBytes, upper(sig), ""},
      {"flipped digit", k.pub_hex, kBytes, flipped, "manifest signature verify failed"},
      {"trailing line feed on the bytes", k.pub_hex, kBytes + "\n", sig, "manifest signature verify failed"},
      {"re-indented bytes", k.pub_hex, reindented, sig, "manifest signature verify failed"},
      {"one byte changed", k.pub_hex, "X" + kBytes.substr(1), sig, "manifest signature verify failed"},
      {"another key's signature", k.pub_hex, kBytes, other_key_sig, "manifest signature verify failed"},
      {"126 digits", k.pub_hex, kBytes, sig.substr(0, 126), "signature must be 64 bytes"},
      {"127 digits", k.pub_hex, kBytes, sig.substr(0, 127), "signature is not valid hex"},
      {"space inside", k.pub_hex, kBytes, sig.substr(0, 64) + " " + sig.substr(65), "signature is not valid hex"},
      {"line feed inside", k.pub_hex, kBytes, sig.substr(0, 63) + "\n" + sig.substr(63, 64),
       "signature is not valid hex"},
      {"empty signature", k.pub_hex, kBytes, "", "signature must be 64 bytes"},
      // The built-in key is checked before the signature.
      {"key not hex", "zz" + k.pub_hex.substr(2), kBytes, "nothex", "MANIFEST_PUBKEY_HEX is not valid hex"},
      {"key of 31 bytes", k.pub_hex.substr(0, 62), kBytes, "nothex", "public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install::verify_manifest_bytes_with_key(c.key, c.bytes, c.sig);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_GE(r.error().links().size(), 2u) << "the facility's own description follows";
    }
  }
}

TEST(ManifestSignature, BuiltInKeyIsTheDevelopmentKeyInAPlainBuild) {
  DevKey k = dev_key();
  if (install::manifest_pubkey_hex() != k.pub_hex) GTEST_SKIP() << "built with a release key";
  EXPECT_TRUE(install::verify_manifest_bytes(kBytes, sign(k, kBytes)));
  EXPECT_FALSE(install::verify_manifest_bytes(kBytes + " ", sign(k, kBytes)));
}
