// minisign signatures, checked with libsodium.
//
// A public key is the key file's text ("untrusted comment: ..." then the Base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key), given as that text, as the Base64 of the whole
// file (the form the launcher is configured with), or as the key line alone.
//
// A signature file has four lines: an untrusted comment, the Base64 of the algorithm ("ED":
// the signature is over the BLAKE2b-512 hash of the file, minisign's default; "Ed": over the
// file itself, its legacy form), the key id and the 64-byte signature; the trusted comment;
// and the Base64 of the global signature over the signature and the trusted comment's text.
// Both signatures must verify, so neither the file nor the trusted comment can change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};

  static common::Result<PublicKey> parse(std::string_view text);
  // The key id as minisign prints it: 16 uppercase hexadecimal digits, last byte first.
  std::string id_text() const;
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};

  // The signature file's text, or the Base64 of it.
  static common::Result<Signature> parse(std::string_view text);
};

// Checks `sig` over `message` with `key`. Errors: another key's id, a signature that does not
// verify, a trusted comment that does not verify.
common::Status verify(const PublicKey& key, const Signature& sig, std::string_view message);

// The trusted comment of `sig` once its global signature verifies with `key`: the text that
// the signer chose and that no one without the key can change. It says nothing about the
// file; `verify` or `verify_fd` binds the file to the same signature.
common::Result<std::string> verified_trusted_comment(const PublicKey& key, const Signature& sig);

// The same over a file's content read from `fd` (from its start, in pieces; the legacy form
// holds at most `legacy_cap` bytes in memory). The descriptor is left at an unspecified offset.
common::Status verify_fd(const PublicKey& key, const Signature& sig, const common::Fd& fd,
                         uint64_t legacy_cap = 1ull << 30);

}  // namespace updater::minisign
