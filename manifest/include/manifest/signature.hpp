// The signature of a release manifest: Ed25519 (RFC 8032, no pre-hashing, no context) over
// the exact bytes of the manifest file, written as 128 lowercase hexadecimal digits in the
// file beside it. The packer signs; the launcher verifies before it parses anything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace manifest {

// The 32-byte Ed25519 seed of a signing key; wiped from memory when released.
class SigningSeed {
 public:
  SigningSeed() = default;
  ~SigningSeed();
  SigningSeed(SigningSeed&& other) noexcept;
  SigningSeed& operator=(SigningSeed&&) = delete;
  SigningSeed(const SigningSeed&) = delete;
  SigningSeed& operator=(const SigningSeed&) = delete;

  std::array<uint8_t, 32>& bytes() { return bytes_; }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// 128 lowercase hexadecimal digits: the signature of `bytes` with the seed's key. Fails only
// when the signing library cannot start.
common::Result<std::string> sign_hex(const SigningSeed& seed, std::string_view bytes);

// The same signature of a text too large to be held at once: `read` hands the whole text to
// its sink in pieces, in order, and is called twice (the signature reads its text twice); it
// must give the same bytes both times. Its first failure is passed on.
using TextReader = std::function<common::Status(const std::function<void(std::string_view)>& sink)>;
common::Result<std::string> sign_hex(const SigningSeed& seed, const TextReader& read);

// Checks the signature (hexadecimal text, already trimmed by the caller; either case) over
// the bytes exactly as received, against a public key (hexadecimal text; the launcher's is
// the build setting MANIFEST_PUBKEY_HEX, which the key's errors name). Errors, in the order
// they are checked: "MANIFEST_PUBKEY_HEX is not valid hex", "public key must be 32 bytes",
// "MANIFEST_PUBKEY_HEX is not a valid Ed25519 public key", "signature is not valid hex",
// "signature must be 64 bytes", "manifest signature verify failed"; each over its reason.
common::Status verify_signature(std::string_view public_key_hex, std::string_view bytes,
                                std::string_view signature_hex);

}  // namespace manifest
