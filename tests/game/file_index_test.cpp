// The installed files' index: made beside installed-manifest.json, used only while that file
// stands as it was, and never when it is torn, foreign or not a plain file.
#include "game/file_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/blake3.hpp"
#include "content_support.hpp"

using namespace content_test;
namespace fi = game::file_index;

namespace {

const fs::path kManifestName = "installed-manifest.json";
const fs::path kIndexName = "installed-files.index";

// The content is the same whatever the version text, and it mixes the cases an index has to sort:
// one blob for Windows alone and one blob with two macOS destinations.
Manifest release(const std::string& version) {
  Manifest m = manifest_of({
      {hx('1'), 1, std::nullopt, std::nullopt, {{Platform::Macos, "a/one", 0100644}}},
      {hx('2'), 1, std::nullopt, std::nullopt, {{Platform::Windows, "w/two", 0100644}}},
      {hx('3'), 1, std::nullopt, std::nullopt, {{Platform::Macos, "b/three", 0100644}, {Platform::Macos, "c/3", 0}}},
  });
  m.version = version;
  return m;
}

std::vector<std::pair<ContentHash, std::string>> listed(const fi::FileIndex& index) {
  std::vector<std::pair<ContentHash, std::string>> out;
  for (const auto& e : index.entries()) out.emplace_back(e.hash, std::string(e.path));
  return out;
}

// What an index of release() lists: w/two is absent because its one destination is for Windows,
// and hx('3') appears twice, once for each macOS path, in the manifest's order.
const std::vector<std::pair<ContentHash, std::string>> kMacFiles{{hx('1'), "a/one"},
                                                                 {hx('3'), "b/three"},
                                                                 {hx('3'), "c/3"}};

}  // namespace

TEST(FileIndex, UsedWhileTheManifestItWasMadeFromStands) {
  TempDir tmp;
  const fs::path root = tmp.path();
  Manifest m = release("1.0.0");
  write_file(root / kManifestName, m.serialize());
  ASSERT_TRUE(fi::write(root, m));
  auto index = fi::read(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->version(), "1.0.0");
  EXPECT_EQ(listed(*index), kMacFiles);
  EXPECT_EQ(*fi::installed_version(root), "1.0.0");

  // Another release written over the manifest: the index is stale, and load reads the manifest
  // and makes it again.
  Manifest next = release("2.0.0");
  // Drops hx('3') with both its paths, leaving a/one as the sole macOS file. The releases then
  // differ in entries as well as version, so a stale list cannot pass for the new one.
  next.blobs.pop_back();
  fs::remove(root / kManifestName);
  write_file(root / kManifestName, next.serialize());
  EXPECT_FALSE(fi::read(root));
  // Asked before load has rebuilt anything, so the right answer cannot come from the stale index.
  EXPECT_EQ(*fi::installed_version(root), "2.0.0");
  auto loaded = fi::load(root);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().chain());
  EXPECT_EQ((*loaded)->version(), "2.0.0");
  EXPECT_EQ(listed(**loaded), (std::vector<std::pair<ContentHash, std::string>>{{hx('1'), "a/one"}}));
  ASSERT_TRUE(fi::read(root));
  EXPECT_EQ(fi::read(root)->version(), "2.0.0");
}

TEST(FileIndex, TornForeignOrHostileIndexesAreNeverUsed) {
  TempDir tmp;
  const fs::path root = tmp.path(), index_file = root / kIndexName;
  Manifest m = release("1.0.0");
  write_file(root / kManifestName, m.serialize());
  // The identity ties an index to the manifest file on disk. encode takes it as an argument, so a
  // case below can pair the same entries with another identity.
  const std::string identity = fi::manifest_identity(root).value();
  const std::vector<char> good = fi::encode(m, identity);
  // The last 32 bytes are the BLAKE3 digest of all bytes before them. Redoing it after a change
  // gets the bytes past the digest check, so the refusal must come from the count itself.
  auto with_digest = [](std::vector<char> bytes) {
    bytes.erase(bytes.end() - 32, bytes.end());
    common::Digest d = common::blake3(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), d.begin(), d.end());
    return bytes;
  };
  auto text = [](const std::vector<char>& b) { return std::string(b.begin(), b.end()); };
  // The entry count sits after the magic, the identity and the version, each with its length.
  const size_t count_at = 8 + 4 + identity.size() + 4 + m.version.size();
  // For version "1.0.0" the count starts 21 bytes plus the identity's length into the index (8 + 4
  // + 4 + 5).
  std::vector<char> huge_count = good;
  huge_count[count_at + 7] = 0x7f;
  std::vector<char> flipped = good;
  // 40 bytes from the end is 8 bytes before the digest, so the flip hits covered content while the
  // old digest stays.
  flipped[good.size() - 40] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"cut short", [&] { write_file(index_file, text(good).substr(0, good.size() - 1)); }},
      {"a byte changed", [&] { write_file(index_file, text(flipped)); }},
      {"a count beyond its bytes, digest and all", [&] { write_file(index_file, text(with_digest(huge_count))); }},
      {"made from another manifest file", [&] { write_file(index_file, text(fi::encode(m, identity + "x"))); }},
      {"empty", [&] { write_file(index_file, ""); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(index_file.c_str(), 0600), 0); }},
      {"a link to a good index",
       [&] {
         write_file(root / "elsewhere", text(good));
         fs::create_symlink(root / "elsewhere", index_file);
       }},
  };
  for (const auto& c : cases) {
    // The load of the round before left a good index here, and both mkfifo and create_symlink fail
    // on a name that exists. Removing a link leaves its target alone.
    fs::remove(index_file);
    c.plant();
    // For the FIFO this also checks that read returns at all: a plain blocking open for reading
    // would wait for a writer that never comes.
    EXPECT_FALSE(fi::read(root)) << c.what;
    auto loaded = fi::load(root);
    ASSERT_TRUE(loaded && *loaded) << c.what;
    EXPECT_EQ(listed(**loaded), kMacFiles) << c.what;
    // load made it again, as a plain file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index_file))) << c.what;
    EXPECT_TRUE(fi::read(root)) << c.what;
  }
}

TEST(FileIndex, NothingInstalledOrAnUnreadableManifest) {
  TempDir tmp;
  const fs::path root = tmp.path();
  auto none = fi::load(root);
  // Nothing installed is a success holding no index, unlike the unreadable manifest below, which
  // is an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*fi::installed_version(root));
  EXPECT_FALSE(fs::exists(root / kIndexName));

  write_file(root / kManifestName, "{not json");
  auto bad = fi::load(root);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "installed manifest JSON parse failed");
  EXPECT_FALSE(fs::exists(root / kIndexName));
}
