/*
 * Parses minisign keys and signatures and checks them with libsodium. Parsing settles the form:
 * line count, prefixes, decoded sizes and algorithm marks, so the checks can work on fixed-size
 * arrays. Each public check starts the library, compares key ids and then verifies. The two file
 * checks test the file's signature first and the trusted comment's after it, while
 * verified_trusted_comment does only the latter and so needs no file.
 */
#include "updater/minisign.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/text.hpp"

namespace updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with a space, unlike the prefix above: the signed comment text starts right after it, so
// one character more or less would break the global signature.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kPieceBytes = 1 << 20;

common::Status ready() {
  // Zero means started now and 1 means already started, so only a negative value is a failure and
  // repeated calls are harmless.
  if (sodium_init() < 0) return common::fail("the signature library could not start");
  return {};
}

// Strict standard Base64 (padding required, no white space inside).
common::Result<std::string> base64_decode(std::string_view text) {
  // Four characters give three bytes, and the extra 3 cover the division's rounding: 56 characters
  // reserve 45 bytes for the 42 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at a foreign character without reporting an error,
  // so `end` is compared with the text's end to refuse anything trailing.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return common::fail("not Base64 text");
  out.resize(len);
  return out;
}

// The text's lines, a carriage return before a line feed dropped; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  auto lines = common::text::lines(text);
  return {lines.begin(), lines.end()};
}

// A file's text given as such, or as the Base64 of it.
common::Result<std::string> file_text(std::string_view text, std::string_view what) {
  // The trimmed view serves to recognise and decode the text. Decoded bytes must show the same
  // prefix, so arbitrary valid Base64 is refused.
  std::string_view t = common::text::trim_ascii(text);
  if (t.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(t);
  if (!decoded || !common::text::trim_ascii(*decoded).starts_with(kUntrusted))
    return common::failf("{} is neither a minisign file nor the Base64 of one", what);
  return std::move(*decoded);
}

// Reads N bytes without checking the length, so callers must have tested the decoded size first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& to, std::string_view from) {
  for (size_t i = 0; i < N; ++i) to[i] = static_cast<uint8_t>(from[i]);
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

common::Result<PublicKey> PublicKey::parse(std::string_view text) {
  auto bad = [](std::string_view why) { return common::failf("invalid minisign public key: {}", why); };
  std::string_view trimmed = common::text::trim_ascii(text);
  // Declared out here because `key_line` may point into it until the key is decoded.
  std::string file;
  std::string_view key_line = trimmed;
  // The key line holds 2 + 8 + 32 = 42 bytes, which is 56 Base64 characters; any other length must
  // be a whole file.
  if (trimmed.size() != 56) {  // not the key line alone
    auto f = file_text(text, "the public key");
    if (!f) return bad(f.error().message());
    file = std::move(*f);
    auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad("expected a comment line and a key line");
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42) return bad("the key line is not 42 bytes of Base64");
  if (raw->substr(0, 2) != "Ed") return bad("unknown key algorithm");
  PublicKey k;
  copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

std::string PublicKey::id_text() const {
  std::string out;
  // The index is tested before it is decremented, so the unsigned counter visits 7 down to 0 and
  // stops. Id bytes 01 02 ... 08 print as "0807060504030201".
  for (size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

common::Result<Signature> Signature::parse(std::string_view text) {
  auto bad = [](std::string_view why) { return common::failf("invalid minisign signature: {}", why); };
  auto file = file_text(text, "the signature");
  if (!file) return bad(file.error().message());
  auto lines = lines_of(*file);
  if (lines.size() != 4) return bad("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return bad("the third line is not a trusted comment");
  auto sig = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return bad("the signature line is not 74 bytes of Base64");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad("the global signature is not 64 bytes of Base64");
  Signature s;
  // The marks differ only in case, and the choice decides which bytes the signature is checked
  // against: the hash or the file itself.
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED")
    s.prehashed = true;
  else if (alg == "Ed")
    s.prehashed = false;
  else
    return bad("unknown signature algorithm");
  copy_into(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(s.signature, std::string_view(*sig).substr(10, 64));
  // Copied, because the line is a view into `file`, which ends with this call.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(s.global_signature, *global);
  return s;
}

namespace {

// A matching id proves nothing by itself, as the signatures do not cover it; it gives a clearer
// error than a failed verification when the key is simply another one.
common::Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id) {
    // Built only to print the signature's id in the same form as the expected one.
    PublicKey other;
    other.key_id = sig.key_id;
    return common::failf("the signature was made with another key (key id {}, expected {})", other.id_text(),
                         key.id_text());
  }
  return {};
}

common::Status check_signed(const PublicKey& key, const Signature& sig, const unsigned char* m, size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), m, len, key.key.data()) != 0)
    return common::fail("the signature does not match the file");
  return {};
}

common::Status check_trusted_comment(const PublicKey& key, const Signature& sig) {
  // The signed message is the 64 signature bytes followed by the comment, 77 bytes for
  // "version:1.3.0". This ties the comment to this one signature, so a comment taken from another
  // release's signature fails.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes(global), global.size(), key.key.data()) != 0)
    return common::fail("the trusted comment does not match its signature");
  return {};
}

}  // namespace

common::Status verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  TRY_STATUS(ready());
  TRY_STATUS(check_key_id(key, sig));
  if (sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // Unkeyed BLAKE2b at its full 64 bytes, as the prehashed form signs; another length would give
    // a different hash, not a shortened one.
    crypto_generichash(digest.data(), digest.size(), bytes(message), message.size(), nullptr, 0);
    TRY_STATUS(check_signed(key, sig, digest.data(), digest.size()));
  } else {
    TRY_STATUS(check_signed(key, sig, bytes(message), message.size()));
  }
  return check_trusted_comment(key, sig);
}

common::Result<std::string> verified_trusted_comment(const PublicKey& key, const Signature& sig) {
  TRY_STATUS(ready());
  TRY_STATUS(check_key_id(key, sig));
  TRY_STATUS(check_trusted_comment(key, sig));
  return sig.trusted_comment;
}

common::Status verify_fd(const PublicKey& key, const Signature& sig, const common::Fd& fd, uint64_t legacy_cap) {
  TRY_STATUS(ready());
  TRY_STATUS(check_key_id(key, sig));
  // Hashing must cover the file from its first byte, wherever earlier reads or writes left the
  // offset.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return common::fail(common::Error::from({errno, std::generic_category()}));
  if (!sig.prehashed) {
    // The legacy form signs the content itself, and the verifying call takes it as one buffer, so
    // it cannot be checked in pieces.
    TRY(std::string whole, fd.read_all(legacy_cap));
    TRY_STATUS(check_signed(key, sig, bytes(whole), whole.size()));
    return check_trusted_comment(key, sig);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> piece(kPieceBytes);
  for (;;) {
    TRY(size_t n, fd.read_full(piece.data(), piece.size()));
    if (n == 0) break;
    crypto_generichash_update(&state, piece.data(), n);
    // A short piece marks the end of the file. With 1 MiB pieces, 2.5 MiB ends on the third,
    // half-full read, while exactly 2 MiB needs a third read that returns 0.
    if (n < piece.size()) break;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  TRY_STATUS(check_signed(key, sig, digest.data(), digest.size()));
  return check_trusted_comment(key, sig);
}

}  // namespace updater::minisign
