// What trovel writes is what the launcher accepts: the signature verifies with the development
// public key over the stored bytes, and the manifest reader takes those bytes back.
#include <gtest/gtest.h>

#include "support/signing.hpp"
#include "cli.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "splitmix.hpp"
#include "test_tree.hpp"

using namespace trovel;

using testing_tree::TempDir;
using testing_tree::write;
namespace fs = std::filesystem;

TEST(EndToEnd, LauncherAcceptsThePackedRelease) {
  TempDir t;
  const fs::path keys = fs::path(BRIVANE_FIXTURES) / "keys";
  // At 5 MiB this file is large enough to be stored as chunks, while the small ones below go into
  // a bundle, so both ways of storing a file are covered.
  const auto big = testing_input::splitmix_bytes(3, 5 << 20);
  write(t / "shared/data/big.d2p", std::string(big.begin(), big.end()));
  write(t / "shared/ui/x.xml", "<ui/>");
  // The quote and the tab must be escaped in the JSON; the backslash is turned into a path
  // separator during collection.
  write(t / "shared/quote\"and\\tab\t.txt", "escaped name");
  write(t / "win/Dofus.exe", "MZ");
  write(t / "mac/Contents/MacOS/Dofus",
        "\x7f"
        "ELF");

  cli::Args args;
  args.shared = t / "shared";
  args.windows_overlay = t / "win";
  args.macos_overlay = t / "mac";
  args.output = t / "out";
  args.version = "2.0.1";
  args.chunk_store_base = "https://cdn.example/store/";
  args.sign_key = keys / "dev-manifest.seed.hex";
  auto st = cli::run(args);
  ASSERT_TRUE(st) << st.error().chain();

  const std::string bytes = testing_tree::read(t / "out" / "manifest-2.0.1.json");
  const std::string sig = testing_tree::read(t / "out" / "manifest-2.0.1.json.sig");
  EXPECT_TRUE(manifest::verify_signature(testing_support::dev_public_key_hex(), bytes, sig));

  auto m = manifest::Manifest::parse(bytes);
  ASSERT_TRUE(m) << m.error().chain();
  // Parsing and serializing again must give the very same bytes, since the signature was made over
  // them.
  EXPECT_EQ(m->serialize(), bytes);
  EXPECT_EQ(m->version, "2.0.1");
  EXPECT_EQ(m->chunk_store_base, "https://cdn.example/store/");
  // A time such as 2023-11-14T22:13:20Z has 20 characters; the value itself depends on the clock.
  EXPECT_EQ(m->created_at.size(), 20u);
  // Three shared files and one from each overlay have five different contents; the four small ones
  // share the single bundle.
  EXPECT_EQ(m->blobs.size(), 5u);
  EXPECT_EQ(m->bundles.size(), 1u);
  // The shared files add 5 MiB, 5 and 12 bytes on both platforms; the last term is the overlay's
  // own file, 2 bytes here and 4 on macOS.
  EXPECT_EQ(m->totals.windows, (manifest::PlatformTotals{(5u << 20) + 5 + 12 + 2, 4}));
  EXPECT_EQ(m->totals.macos, (manifest::PlatformTotals{(5u << 20) + 5 + 12 + 4, 4}));
  // Every object the manifest names is in the store, under its own hash.
  for (const auto& blob : m->blobs) {
    // A bundled blob has no chunk list, so the empty default skips it; its bundle is looked up
    // below.
    for (const auto& c : blob.chunks.value_or(std::vector<manifest::ContentHash>{})) {
      const std::string obj = testing_tree::read(manifest::object_path(t / "out/store", c));
      EXPECT_EQ(manifest::ContentHash::of(obj), c);
    }
  }
  for (const auto& b : m->bundles) EXPECT_EQ(fs::file_size(manifest::object_path(t / "out/store", b.hash)), b.size);
}
