#include "emit.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "fsio.hpp"
#include "inputs.hpp"

namespace emit {

namespace {

// Reads one UTF-8 code point at `i`; returns its length (1 for a broken byte).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Strips Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    const size_t len = decode_at(s, start, cp);
    if (!is_white_space(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    uint32_t cp;
    decode_at(s, b, cp);
    if (!is_white_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How an offending character is quoted: in single quotes, with escapes for the unprintable.
std::string quoted_char(unsigned char byte) {
  switch (byte) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) return fmt::format("'\\u{{{:x}}}'", byte);
  if (byte < 0x80) return fmt::format("'{}'", static_cast<char>(byte));
  // A byte above 0x7F stands for the code point of the same value.
  std::string s = "'";
  s += static_cast<char>(0xC0 | byte >> 6);
  s += static_cast<char>(0x80 | (byte & 0x3F));
  return s + "'";
}

// Wipes a string's bytes before it is released.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

}  // namespace

SignSeed::~SignSeed() { sodium_memzero(bytes_.data(), bytes_.size()); }
SignSeed::SignSeed(SignSeed&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

common::Result<SignSeed> load_sign_key_hex(const fs::path& path) {
  const auto reading_error = [&](std::string cause) {
    return common::fail(common::Error(std::move(cause)).context(
        fmt::format("reading sign key {}", inputs::lossy_text(path.native()))));
  };
  WipedString file;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reading_error(common::os_error(errno));
    file.text.reserve(4096);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        sodium_memzero(buf, sizeof buf);
        ::close(fd);
        return reading_error(common::os_error(err));
      }
      if (n == 0) break;
      file.text.append(buf, static_cast<size_t>(n));
    }
    sodium_memzero(buf, sizeof buf);
    ::close(fd);
  }
  if (inputs::lossy_text(file.text) != file.text) return reading_error("stream did not contain valid UTF-8");
  const std::string_view digits = trim(file.text);
  const auto not_hex = [](std::string cause) {
    return common::fail(common::Error(std::move(cause)).context("sign key is not valid hex"));
  };
  if (digits.size() % 2 != 0) return not_hex("Odd number of digits");
  for (size_t i = 0; i < digits.size(); ++i)
    if (hex_digit(digits[i]) < 0)
      return not_hex(fmt::format("Invalid character {} at position {}",
                                 quoted_char(static_cast<unsigned char>(digits[i])), i));
  if (digits.size() != 64) return common::fail("sign key must be 32 bytes (64 hex chars)");
  SignSeed seed;
  for (size_t i = 0; i < 32; ++i)
    seed.bytes()[i] = static_cast<uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  return seed;
}

manifest::Totals totals_of(const std::vector<store::PackedBlob>& blobs) {
  manifest::Totals t;
  for (const auto& blob : blobs) {
    for (const auto& d : blob.destinations) {
      auto& p = d.platform == manifest::Platform::Windows ? t.windows : t.macos;
      p.files += 1;
      p.bytes += blob.size;
    }
  }
  return t;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

manifest::Manifest manifest_from(const store::PackResult& packed, const cli::Args& args) {
  manifest::Manifest m;
  m.version = args.version;
  m.created_at = rfc3339_utc(std::chrono::system_clock::now());
  m.platforms = {manifest::Platform::Windows, manifest::Platform::Macos};
  m.chunk_store_base = args.chunk_store_base;
  m.totals = totals_of(packed.blobs);
  m.blobs = packed.blobs;
  m.bundles = packed.bundles;
  return m;
}

std::string sign_hex(const SignSeed& seed, std::string_view message) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.bytes().data());
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk.data());
  sodium_memzero(sk.data(), sk.size());
  return common::hex::encode(sig);
}

std::string summary_line(const fs::path& manifest_path, size_t blobs, size_t bundles,
                         const manifest::PlatformTotals& windows) {
  return fmt::format("wrote {} ({} blobs, {} bundles, win {:.2f} GB / {} files) + .sig",
                     inputs::lossy_text(manifest_path.native()), blobs, bundles,
                     static_cast<double>(windows.bytes) / 1e9, windows.files);
}

common::Status write_manifest(const store::PackResult& packed, const cli::Args& args) {
  if (sodium_init() < 0) return common::fail("the signing library could not start");
  std::string json;
  manifest::Totals totals;
  {
    const manifest::Manifest m = manifest_from(packed, args);
    totals = m.totals;
    json = m.serialize();
  }
  // The output folder may not exist yet, when no store object had to be written.
  if (!args.output.empty()) {
    std::error_code ec;
    fs::create_directories(args.output, ec);
    if (ec) return common::fail(common::os_error(ec.value()));
  }
  const fs::path manifest_path = args.output / fmt::format("manifest-{}.json", args.version);
  TRY_STATUS(fsio::write_in_place(manifest_path, json));

  std::string signature;
  {
    TRY(SignSeed seed, load_sign_key_hex(args.sign_key));
    signature = sign_hex(seed, json);
  }
  fs::path sig_path = manifest_path;
  sig_path += ".sig";
  TRY_STATUS(fsio::write_in_place(sig_path, signature));
  fmt::print(stderr, "{}\n", summary_line(manifest_path, packed.blobs.size(), packed.bundles.size(), totals.windows));
  return {};
}

}  // namespace emit
