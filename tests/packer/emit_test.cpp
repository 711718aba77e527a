/*
 * Checks the steps that finish a release: loading the signing key, adding up totals, formatting
 * the summary and time, and writing the signed manifest. Keys are written to a temporary folder
 * and loaded from there, so the tests go through the real file handling and its error texts.
 * Signatures are checked against the development public key, which ties the seed, the signer and
 * the verifier together. The manifest test first makes the output folder impossible to create,
 * then clears the way and reads back what was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/signing.hpp"
#include "common/hex.hpp"
#include "emit.hpp"
#include "manifest/signature.hpp"
#include "test_tree.hpp"

using namespace trovel;

using testing_tree::TempDir;
namespace fs = std::filesystem;

namespace {

// These 64 digits decode to 32 bytes and must stay the partner of the development public key, or
// the signature checks below fail.
const std::string kSeedHex = "abd2e86880bec1f5d9aecd9ed7f929301fdb834195accb91337cb1e8f7b786fa";

bool verifies(const std::string& sig_hex, const std::string& message) {
  return manifest::verify_signature(testing_support::dev_public_key_hex(), message, sig_hex).has_value();
}

}  // namespace

TEST(SignKey, Loading) {
  TempDir t;
  const std::string key = (t / "key").string();
  const std::string not_hex = "sign key " + key + " is not valid hex";
  // An empty message means the key must load; an empty cause means the error has a single link.
  struct Case {
    std::string content, message, cause;
  } cases[] = {
      {kSeedHex + "\n", "", ""},
      {"  \t" + kSeedHex + "\r\n\xE2\x80\x83", "", ""},  // Unicode white space around the digits
      {kSeedHex.substr(0, 63), not_hex, "Odd number of digits"},
      {kSeedHex.substr(0, 62), "sign key " + key + " must be 32 bytes (64 hex chars)", ""},
      {kSeedHex.substr(0, 32) + " " + kSeedHex.substr(32, 31), not_hex, "Invalid character ' ' at position 32"},
      {"zz" + kSeedHex.substr(2), not_hex, "Invalid character 'z' at position 0"},
      {"", "sign key " + key + " must be 32 bytes (64 hex chars)", ""},
      {"\xff\xfe", fmt::format("reading sign key {}", (t / "key").string()), "stream did not contain valid UTF-8"},
  };
  // Parity is checked first, then the digits, then the length. 63 digits are an odd number; 62
  // decode well but give 31 bytes; 32 digits, a space and 31 more make an even 64 characters, so
  // the space itself is reported, at position 32.
  for (const auto& c : cases) {
    testing_tree::write(t / "key", c.content);
    auto seed = emit::load_sign_key_hex(t / "key");
    if (c.message.empty()) {
      ASSERT_TRUE(seed) << c.content << ": " << seed.error().chain();
      EXPECT_EQ(common::hex::encode(seed->bytes()), kSeedHex);
      continue;
    }
    ASSERT_FALSE(seed) << c.content;
    EXPECT_EQ(seed.error().message(), c.message);
    if (c.cause.empty()) {
      EXPECT_EQ(seed.error().links().size(), 1u);
    } else {
      ASSERT_EQ(seed.error().links().size(), 2u);
      EXPECT_EQ(seed.error().links()[1], c.cause);
    }
  }
  auto missing = emit::load_sign_key_hex(t / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("reading sign key {}", (t / "none").string()));
  EXPECT_EQ(missing.error().links()[1], "No such file or directory (os error 2)");
  // Nothing ever writes to this FIFO, so a loader that opened it in blocking mode and waited would
  // hang the test.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = emit::load_sign_key_hex(t / "fifo");  // returns at once
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().chain(), fmt::format("reading sign key {}: not a regular file", (t / "fifo").string()));

  // Upper case digits are the same key, and signing is deterministic.
  std::string upper = kSeedHex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testing_tree::write(t / "upper", upper);
  testing_tree::write(t / "lower", kSeedHex);
  const std::string a = manifest::sign_hex(emit::load_sign_key_hex(t / "upper").value(), "msg").value();
  EXPECT_EQ(a, manifest::sign_hex(emit::load_sign_key_hex(t / "lower").value(), "msg").value());
  // The signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(a.size(), 128u);
  EXPECT_TRUE(common::hex::is_lower_hex(a, 128));
  EXPECT_TRUE(verifies(a, "msg"));
}

TEST(Totals, CountEveryDestination) {
  using manifest::Platform;
  std::vector<store::PackedBlob> blobs(2);
  blobs[0].size = 1000;
  blobs[0].destinations = {{Platform::Windows, "app/a", 33188},
                           {Platform::Macos, "Dofus.app/Contents/Resources/a", 33188}};
  blobs[1].size = 500;
  blobs[1].destinations = {{Platform::Windows, "app/b", 33188}};
  const auto t = emit::totals_of(blobs);
  // Windows receives both blobs, 1000 + 500 bytes in 2 files; macOS receives the first alone. A
  // blob's size counts once per destination, not once per blob.
  EXPECT_EQ(t.windows, (manifest::PlatformTotals{1500, 2}));
  EXPECT_EQ(t.macos, (manifest::PlatformTotals{1000, 1}));
}

TEST(Summary, LineAndTime) {
  // Gigabytes are decimal: 1234567890 / 10^9 gives 1.23, where a division by 2^30 would give 1.15.
  EXPECT_EQ(emit::summary_line("out/manifest-1.json", 3, 1, {1234567890, 7}),
            "wrote out/manifest-1.json (3 blobs, 1 bundles, win 1.23 GB / 7 files) + .sig");
  EXPECT_EQ(emit::summary_line("o/m.json", 0, 0, {0, 0}),
            "wrote o/m.json (0 blobs, 0 bundles, win 0.00 GB / 0 files) + .sig");
  // The 999 milliseconds are cut off, not rounded, so the time ends in :20 and not :21.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  EXPECT_EQ(emit::rfc3339_utc(t), "2023-11-14T22:13:20Z");
}

TEST(WriteManifest, FilesAndFailures) {
  TempDir t;
  testing_tree::write(t / "key", kSeedHex);
  const manifest::SigningSeed seed = emit::load_sign_key_hex(t / "key").value();
  store::PackResult packed;
  const emit::Release args{t / "out", "", "https://cdn.example/store/", seed};
  // A file where the output folder should be: the manifest's path and the system's text.
  testing_tree::write(t / "out", "a file");
  auto st = emit::write_manifest(packed, args);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), "creating " + (t / "out").string() + ": Not a directory (os error 20)");
  // The same arguments are used again below, so the file has to go before the folder can be made.
  fs::remove(t / "out");
  // A missing folder is made (no object of the release may have been new).
  ASSERT_TRUE(emit::write_manifest(packed, args));
  const std::string json = testing_tree::read(t / "out" / "manifest-.json");
  EXPECT_NE(json.find("\"blobs\": [],"), std::string::npos) << json;
  EXPECT_NE(json.back(), '\n');
  // The signature covers the exact bytes of the file, so even a newline added after signing would
  // break it.
  EXPECT_TRUE(verifies(testing_tree::read(t / "out" / "manifest-.json.sig"), json));
}
