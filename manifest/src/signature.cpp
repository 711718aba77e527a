/*
 * Makes and checks Ed25519 signatures through libsodium, with signatures carried as hex. Each
 * signing or verifying call starts the library first and reports failure as an error result. One
 * signing overload takes the whole text; the other pulls it in pieces through a reader, twice, and
 * assembles the signature from hash, scalar and curve operations. The secret key is derived from
 * the seed for each call and wiped on every return.
 */
#include "manifest/signature.hpp"

#include <algorithm>

#include <sodium.h>

#include "common/hex.hpp"

namespace manifest {

using common::Error;

namespace {

common::Status start_library(std::string_view failure) {
  // sodium_init answers 1 when the library is already running, so repeated calls pass and only a
  // negative answer fails.
  if (sodium_init() < 0) return common::fail(std::string(failure));
  return {};
}
constexpr std::string_view kSigningDown = "the signing library could not start";
constexpr std::string_view kVerifyingDown = "the signature facility could not start";

// The secret key of the seed, wiped when released.
struct SecretKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  explicit SecretKey(const SigningSeed& seed) { crypto_sign_seed_keypair(pk.data(), sk.data(), seed.bytes().data()); }
  // A plain memset could be optimized away here, as the storage is about to die.
  ~SecretKey() { sodium_memzero(sk.data(), sk.size()); }
};

// A hexadecimal text decoded, or the error `what` over the decoder's reason.
common::Result<std::vector<uint8_t>> decode_or(std::string_view text, std::string_view what) {
  auto bytes = common::hex::decode(text);
  if (!bytes) return common::fail(Error(bytes.error().describe()).context(std::string(what)));
  return std::move(*bytes);
}

}  // namespace

SigningSeed::~SigningSeed() { sodium_memzero(bytes_.data(), bytes_.size()); }
SigningSeed::SigningSeed(SigningSeed&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

common::Result<std::string> sign_hex(const SigningSeed& seed, std::string_view bytes) {
  TRY_STATUS(start_library(kSigningDown));
  SecretKey key(seed);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.sk.data());
  return common::hex::encode(sig);
}

// RFC 8032's signing with the text read twice: r = H(prefix || M), R = rB,
// S = r + H(R || A || M) a; the steps of crypto_sign_detached, which needs the text whole.
common::Result<std::string> sign_hex(const SigningSeed& seed, const TextReader& read) {
  // `read` must give the same bytes in the same order both times: r comes from the first pass and
  // k from the second, so a difference yields a signature that does not verify. Where the pieces
  // are cut does not matter.
  TRY_STATUS(start_library(kSigningDown));
  SecretKey key(seed);
  struct Secrets {
    std::array<unsigned char, crypto_hash_sha512_BYTES> az{}, nonce{};
    std::array<unsigned char, 32> r{};
    ~Secrets() {
      sodium_memzero(az.data(), az.size());
      sodium_memzero(nonce.data(), nonce.size());
      sodium_memzero(r.data(), r.size());
    }
  } s;
  // The 64-byte hash splits in two: bytes 0-31 become the scalar a, bytes 32-63 the prefix of the
  // nonce hash.
  crypto_hash_sha512(s.az.data(), seed.bytes().data(), seed.bytes().size());
  const auto hash_text = [&](crypto_hash_sha512_state& h) {
    return read([&](std::string_view piece) {
      crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    });
  };
  crypto_hash_sha512_state h;
  crypto_hash_sha512_init(&h);
  crypto_hash_sha512_update(&h, s.az.data() + 32, 32);
  TRY_STATUS(hash_text(h));
  crypto_hash_sha512_final(&h, s.nonce.data());
  crypto_core_ed25519_scalar_reduce(s.r.data(), s.nonce.data());

  std::array<unsigned char, crypto_sign_BYTES> sig{};
  // R fills sig bytes 0-31 and must be there before the second hash, which starts with it.
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), s.r.data()) != 0)
    return common::fail(std::string(kSigningDown));  // a zero nonce: never from SHA-512
  std::array<unsigned char, crypto_hash_sha512_BYTES> hram{};
  crypto_hash_sha512_init(&h);
  crypto_hash_sha512_update(&h, sig.data(), 32);
  crypto_hash_sha512_update(&h, key.pk.data(), key.pk.size());
  TRY_STATUS(hash_text(h));
  crypto_hash_sha512_final(&h, hram.data());
  std::array<unsigned char, 32> k{}, a{};
  crypto_core_ed25519_scalar_reduce(k.data(), hram.data());
  std::copy_n(s.az.begin(), 32, a.begin());
  // Clamping: clears the low three bits and bit 255, then sets bit 254; a top byte of 0x80 becomes
  // 0x00, then 0x40. Without it, a would not match the public key.
  a[0] &= 248;
  a[31] &= 127;
  a[31] |= 64;
  // S grows in place in sig bytes 32-63: k times a first, then r added, both modulo the group
  // order.
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a.data());
  sodium_memzero(a.data(), a.size());
  crypto_core_ed25519_scalar_add(sig.data() + 32, sig.data() + 32, s.r.data());
  return common::hex::encode(sig);
}

common::Status verify_signature(std::string_view public_key_hex, std::string_view bytes,
                                std::string_view signature_hex) {
  TRY_STATUS(start_library(kVerifyingDown));

  TRY(std::vector<uint8_t> key, decode_or(public_key_hex, "MANIFEST_PUBKEY_HEX is not valid hex"));
  // libsodium gets only a pointer and reads 32 bytes from it, so the length is checked before the
  // point.
  if (key.size() != crypto_sign_PUBLICKEYBYTES)
    return common::fail(Error(fmt::format("got {} bytes", key.size())).context("public key must be 32 bytes"));
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return common::fail(Error("the bytes do not encode a point of the Ed25519 curve")
                            .context("MANIFEST_PUBKEY_HEX is not a valid Ed25519 public key"));

  TRY(std::vector<uint8_t> sig, decode_or(signature_hex, "signature is not valid hex"));
  if (sig.size() != crypto_sign_BYTES)
    return common::fail(Error(fmt::format("got {} bytes", sig.size())).context("signature must be 64 bytes"));

  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  key.data()) != 0)
    return common::fail(
        Error("signature error: Verification equation was not satisfied").context("manifest signature verify failed"));
  return {};
}

}  // namespace manifest
