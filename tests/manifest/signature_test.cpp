/*
 * Checks that hex signatures over a manifest's exact bytes are made and verified as expected, and
 * that each kind of bad input gives its own error. The tests share kBytes, a small serialized
 * manifest, and a development key pair from the support code. One table runs verify_signature over
 * altered keys, bytes and signatures; the last test compares signing from a repeated reader with
 * signing a whole string.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "support/signing.hpp"
#include "common/hex.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"

namespace {

const std::string kBytes = [] {
  manifest::Manifest m;
  m.version = "1.0.0";
  return m.serialize();
}();

}  // namespace

TEST(ManifestSignature, DevelopmentKeyPairMatches) {
  // sodium_init gives 1 when the library is already set up and -1 on failure, so 0 or more is
  // success.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, testing_support::dev_seed().bytes().data());
  EXPECT_EQ(common::hex::encode(std::span<const uint8_t>(pk, sizeof pk)), testing_support::dev_public_key_hex());
  // Signing is deterministic.
  EXPECT_EQ(testing_support::dev_sign(kBytes), testing_support::dev_sign(kBytes));
  EXPECT_TRUE(common::hex::is_lower_hex(testing_support::dev_sign(kBytes), 128));
}

TEST(ManifestSignature, CasesInOrder) {
  const std::string key = testing_support::dev_public_key_hex();
  const std::string sig = testing_support::dev_sign(kBytes);
  std::string flipped = sig;
  // Puts in another valid hex digit, so the case gets past decoding and fails in the verification
  // itself.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  manifest::SigningSeed other;
  other.bytes().fill(7);
  const std::string other_key_sig = manifest::sign_hex(other, kBytes).value();
  std::string reindented = kBytes;
  // One added space leaves the JSON meaning the same but changes the signed bytes.
  reindented.insert(reindented.find('\n') + 1, " ");
  std::string upper = sig;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');

  struct Case {
    std::string name, key, bytes, sig, error;  // empty error: verifies
  };
  // Hex is checked before length: 126 digits decode to 63 bytes and fail on size, while 127 cannot
  // form whole bytes and fail as hex. The cases with a space or line feed keep 128 characters, so
  // the character alone is at fault. The bad keys come with a bad signature too, so the key's
  // error shows which check ran first.
  std::vector<Case> cases = {
      {"lowercase", key, kBytes, sig, ""},
      // The check looks at bytes only: nothing is parsed before it has passed.
      {"signed bytes that are not JSON", key, "\xEF\xBB\xBF{not json",
       testing_support::dev_sign("\xEF\xBB\xBF{not json"), ""},
      {"uppercase digits", key, kBytes, upper, ""},
      {"flipped digit", key, kBytes, flipped, "manifest signature verify failed"},
      {"trailing line feed on the bytes", key, kBytes + "\n", sig, "manifest signature verify failed"},
      {"re-indented bytes", key, reindented, sig, "manifest signature verify failed"},
      {"one byte changed", key, "X" + kBytes.substr(1), sig, "manifest signature verify failed"},
      {"another key's signature", key, kBytes, other_key_sig, "manifest signature verify failed"},
      {"126 digits", key, kBytes, sig.substr(0, 126), "signature must be 64 bytes"},
      {"127 digits", key, kBytes, sig.substr(0, 127), "signature is not valid hex"},
      {"space inside", key, kBytes, sig.substr(0, 64) + " " + sig.substr(65), "signature is not valid hex"},
      {"line feed inside", key, kBytes, sig.substr(0, 63) + "\n" + sig.substr(63, 64), "signature is not valid hex"},
      {"empty signature", key, kBytes, "", "signature must be 64 bytes"},
      // The key is checked before the signature.
      {"key not hex", "zz" + key.substr(2), kBytes, "nothex", "MANIFEST_PUBKEY_HEX is not valid hex"},
      {"key of 31 bytes", key.substr(0, 62), kBytes, "nothex", "public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manifest::verify_signature(c.key, c.bytes, c.sig);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_GE(r.error().links().size(), 2u) << "the facility's own description follows";
    }
  }
  // Pins the whole chain, including the position, which counts from zero.
  auto space = manifest::verify_signature(key, kBytes, sig.substr(0, 64) + " " + sig.substr(65));
  EXPECT_EQ(space.error().chain(), "signature is not valid hex: Invalid character ' ' at position 64");
}

// The text read twice in pieces gives the signature of the text held whole, for several keys,
// lengths around the hash's 128-byte block and pieces of several sizes; a read failure is passed on.
TEST(ManifestSignature, TextReadTwiceSignsAsWhole) {
  manifest::SigningSeed other;
  other.bytes().fill(7);
  manifest::SigningSeed dev = testing_support::dev_seed();
  std::string text;
  // The values run 7, 138, 18 and so on, repeating after 251 bytes, so the pattern does not line
  // up with 100-byte pieces or 128-byte blocks.
  for (size_t i = 0; i < 3000; ++i) text += static_cast<char>((i * 131 + 7) % 251);
  for (manifest::SigningSeed* seed : {&dev, &other}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{3000}}) {
      for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}}) {
        const std::string_view whole(text.data(), len);
        int reads = 0;
        auto streamed = manifest::sign_hex(*seed, [&](const std::function<void(std::string_view)>& sink) {
          ++reads;
          // substr shortens the last piece: 129 bytes in pieces of 100 arrive as 100 and 29. An
          // empty text never calls the sink.
          for (size_t at = 0; at < whole.size(); at += piece) sink(whole.substr(at, piece));
          return common::Status{};
        });
        ASSERT_TRUE(streamed);
        EXPECT_EQ(*streamed, manifest::sign_hex(*seed, whole).value()) << len << " " << piece;
        // Ed25519 hashes the message twice, the second time with a value that depends on the
        // first, so the reader must deliver the same bytes on both passes.
        EXPECT_EQ(reads, 2);
      }
    }
  }
  auto failed = manifest::sign_hex(other, [](const std::function<void(std::string_view)>&) {
    return common::Status(common::fail("the text is gone"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the text is gone");
}
