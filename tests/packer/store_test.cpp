#include <gtest/gtest.h>

#include <set>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/blake3.hpp"
#include "chunker.hpp"
#include "hash_cache.hpp"
#include "splitmix.hpp"
#include "store.hpp"
#include "test_tree.hpp"

using namespace trovel;

using testing_tree::TempDir;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(uint64_t seed, size_t n) {
  auto v = testing_input::splitmix_bytes(seed, n);
  return std::string(v.begin(), v.end());
}

using manifest::ContentHash;
ContentHash hash_of(const std::string& bytes) { return ContentHash::of(bytes); }

// Writes files into `root` and returns their records, in the given order.
std::vector<inputs::SourceFile> make_files(const fs::path& root, uint8_t layer,
                                           const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<inputs::SourceFile> out;
  for (const auto& [rel, bytes] : files) {
    testing_tree::write(root / rel, bytes);
    out.push_back({root / rel, rel, layer});
  }
  return out;
}

std::set<std::string> store_files(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Every object's BLAKE3 equals its name, and no temporary file is left.
void expect_sound_store(const fs::path& root) {
  for (const auto& name : store_files(root)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    const std::string hex = fs::path(name).filename().string();
    EXPECT_EQ(name.substr(0, 3), hex.substr(0, 2) + "/");
    EXPECT_EQ("b3:" + hex, hash_of(testing_tree::read(root / name))) << name;
  }
}

}  // namespace

TEST(Pack, SizeClassesAndEmptyFiles) {
  TempDir t;
  const std::string small = random_bytes(1, 1048575), large = random_bytes(2, 1048576);
  auto files = make_files(t / "s", inputs::kShared,
                          {{"a-empty", ""}, {"b-small", small}, {"c-large", large}, {"d-empty-again", ""}});
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->blobs.size(), 3u);
  ASSERT_EQ(r->bundles.size(), 1u);
  const auto& empty = r->blobs[0];
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.destinations.size(), 4u);  // both empty files, two platforms each
  EXPECT_FALSE(empty.chunks);
  const auto& bundle = r->bundles[0];
  EXPECT_EQ(bundle.members, (std::vector<manifest::BundleMember>{{"a-empty", 0, 0}, {"b-small", 1048575, 0}}));
  EXPECT_EQ(bundle.size, 1048575u);
  EXPECT_EQ(*r->blobs[1].bundle, bundle.hash);
  EXPECT_EQ(*empty.bundle, bundle.hash);
  const auto& big = r->blobs[2];
  EXPECT_FALSE(big.bundle);
  EXPECT_EQ(big.hash, hash_of(large));
  EXPECT_EQ(*big.chunks, std::vector<ContentHash>{big.hash});
  EXPECT_EQ(store_files(t / "out" / "store").size(), 2u);
  EXPECT_TRUE(store::in_store(t / "out" / "store", big.hash));
  expect_sound_store(t / "out" / "store");
}

TEST(Pack, LoneEmptyFileMakesAnEmptyBundleObject) {
  TempDir t;
  auto files = make_files(t / "s", inputs::kShared, {{"only", ""}});
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bundles.size(), 1u);
  EXPECT_EQ(r->bundles[0].hash, "b3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(fs::file_size(manifest::object_path(t / "out" / "store", r->bundles[0].hash)), 0u);
}

TEST(Pack, NothingCollectedWritesNothing) {
  TempDir t;
  auto r = store::pack({}, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->blobs.empty());
  EXPECT_TRUE(r->bundles.empty());
  EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Pack, FileCrossingTheThresholdClosesItsBundle) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 31; ++i) list.push_back({fmt::format("f{:02}", i), random_bytes(100 + i, 1000000)});
  list.push_back({"g-crossing", random_bytes(200, 500000)});
  list.push_back({"h-next", random_bytes(201, 10)});
  list.push_back({"i-repeat", list[3].second});  // adds no member
  auto files = make_files(t / "s", inputs::kShared, list);
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->bundles.size(), 2u);
  EXPECT_EQ(r->bundles[0].members.size(), 32u);
  EXPECT_EQ(r->bundles[0].members.back(), (manifest::BundleMember{"g-crossing", 500000, 31000000}));
  EXPECT_EQ(r->bundles[0].size, 31500000u);
  EXPECT_EQ(r->bundles[1].members, (std::vector<manifest::BundleMember>{{"h-next", 10, 0}}));
  EXPECT_EQ(r->blobs.size(), 33u);
  EXPECT_EQ(r->blobs[3].destinations.size(), 4u);
  expect_sound_store(t / "out" / "store");
}

TEST(Pack, SameContentAcrossTreesIsOneBlob) {
  TempDir t;
  const std::string big = random_bytes(5, 3 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"ui/x.xml", "same"}, {"data/big", big}});
  for (auto& f : make_files(t / "w", inputs::kWindowsOverlay, {{"copy.xml", "same"}, {"big-copy", big}}))
    files.push_back(f);
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->blobs.size(), 2u);
  EXPECT_EQ(r->blobs[0].destinations.size(), 3u);
  EXPECT_EQ(r->blobs[0].destinations[2].path, "app/copy.xml");
  EXPECT_EQ(r->bundles[0].members, (std::vector<manifest::BundleMember>{{"ui/x.xml", 4, 0}}));
  EXPECT_EQ(r->blobs[1].destinations.size(), 3u);
}

TEST(Pack, OneDestinationWithTwoContentsIsAnError) {
  TempDir t;
  auto files = make_files(t / "s", inputs::kShared, {{"same.txt", "one"}});
  for (auto& f : make_files(t / "w", inputs::kWindowsOverlay, {{"same.txt", "two"}})) files.push_back(f);
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("app/same.txt"), std::string::npos) << r.error().message();
  // The same content twice at one place is fine.
  TempDir u;
  auto ok = make_files(u / "s", inputs::kShared, {{"same.txt", "one"}});
  for (auto& f : make_files(u / "w", inputs::kWindowsOverlay, {{"same.txt", "one"}})) ok.push_back(f);
  EXPECT_TRUE(store::pack(ok, u / "out", std::nullopt, std::nullopt));
}

// Every later file at a place is checked against the first file put there, in list order and
// in the order of its destinations; the first mismatch names the two files and the place.
TEST(Pack, OverlappingPlacesAreCheckedAgainstTheirFirstFile) {
  struct Source {
    const char* file;  // below the test folder
    std::string rel;
    uint8_t layer;
    const char* bytes;
  };
  struct Case {
    std::vector<Source> files;
    const char* first;  // the two files of the error, and its place; none: no error
    const char* second;
    const char* place;
  };
  using inputs::kMacosOverlay, inputs::kShared, inputs::kWindowsOverlay;
  const std::vector<Case> cases{
      {{{"s/a", "a", kShared, "one"}, {"w/a", "a", kWindowsOverlay, "two"}}, "s/a", "w/a", "app/a (windows)"},
      {{{"s/a", "a", kShared, "one"}, {"m/a", "Contents/Resources/a", kMacosOverlay, "two"}},
       "s/a",
       "m/a",
       "Dofus.app/Contents/Resources/a (macos)"},
      // One name twice in a tree (as backslashes can make it): the third copy is checked
      // against the first, the second being the same.
      {{{"s/1", "d/x", kShared, "one"}, {"s/2", "d/x", kShared, "one"}, {"s/3", "d/x", kShared, "two"}},
       "s/1",
       "s/3",
       "app/d/x (windows)"},
      // A file whose first place matches and whose second does not, each with another file.
      {{{"w/a", "a", kWindowsOverlay, "one"},
        {"m/a", "Contents/Resources/a", kMacosOverlay, "two"},
        {"s/a", "a", kShared, "one"}},
       "m/a",
       "s/a",
       "Dofus.app/Contents/Resources/a (macos)"},
      {{{"s/a", "a", kShared, "one"},
        {"w/a", "a", kWindowsOverlay, "one"},
        {"m/a", "Contents/Resources/a", kMacosOverlay, "one"},
        {"s/b", "b", kShared, "two"}},
       nullptr,
       nullptr,
       nullptr},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    TempDir t;
    std::vector<inputs::SourceFile> files;
    for (const Source& s : cases[c].files) {
      testing_tree::write(t / s.file, s.bytes);
      files.push_back({t / s.file, s.rel, s.layer});
    }
    auto r = store::pack(files, t / "out", std::nullopt, std::nullopt, {.threads = 2});
    if (!cases[c].first) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("{} and {} have different contents but are both installed at {}",
                          (t / cases[c].first).string(), (t / cases[c].second).string(), cases[c].place));
  }
}

TEST(Pack, UpstreamObjectsAreNotWrittenAgain) {
  TempDir t;
  const std::string big = random_bytes(9, 2 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"a", "tiny"}, {"big", big}});
  auto first = store::pack(files, t / "upstream", std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  auto second = store::pack(files, t / "out", t / "upstream" / "store", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->blobs, first->blobs);
  EXPECT_FALSE(fs::exists(t / "out"));
}

// The parallel run gives the records and the store of a run on one worker.
TEST(Pack, WorkersDoNotChangeTheResult) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 120; ++i)
    list.push_back({fmt::format("small/{:03}", i), random_bytes(1000 + i, 1000 + i * 9000)});
  for (int i = 0; i < 6; ++i)
    list.push_back({fmt::format("large/{}", i), random_bytes(2000 + i, (1 << 20) + i * 3000000)});
  list.push_back({"large/dup", list[121].second});
  list.push_back({"small/dup", list[5].second});
  auto files = make_files(t / "s", inputs::kShared, list);
  auto one = store::pack(files, t / "one", std::nullopt, t / "one.json", {.threads = 1});
  auto many = store::pack(files, t / "many", std::nullopt, t / "many.json", {.threads = 8});
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->blobs, many->blobs);
  EXPECT_EQ(one->bundles, many->bundles);
  EXPECT_EQ(store_files(t / "one" / "store"), store_files(t / "many" / "store"));
  EXPECT_EQ(testing_tree::read(t / "one.json"), testing_tree::read(t / "many.json"));
  expect_sound_store(t / "many" / "store");
}

TEST(Pack, HashCacheTrustsOnlyPresentChunks) {
  TempDir t;
  const std::string big = random_bytes(11, 6 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"big", big}});
  const fs::path cache = t / "cache" / "c.json";
  auto first = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(first);
  const auto chunks = *first->blobs[0].chunks;
  ASSERT_GE(chunks.size(), 2u);
  ASSERT_EQ(hash_cache::load(cache).value().size(), 1u);

  // Same size and time, other bytes: a trusted entry means the file was not read.
  struct stat st;
  ASSERT_EQ(::stat(files[0].path.c_str(), &st), 0);
  const auto rewrite = [&](uint64_t seed) {
    testing_tree::write(files[0].path, random_bytes(seed, big.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, files[0].path.c_str(), times, 0), 0);
  };
  rewrite(12);
  auto warm = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->blobs[0].hash, first->blobs[0].hash);

  // A chunk held only upstream keeps the entry trusted with that upstream given.
  const fs::path moved = manifest::object_path(t / "up", chunks[1]);
  fs::create_directories(moved.parent_path());
  fs::rename(manifest::object_path(t / "out" / "store", chunks[1]), moved);
  auto with_upstream = store::pack(files, t / "out", t / "up", cache);
  ASSERT_TRUE(with_upstream);
  EXPECT_EQ(with_upstream->blobs[0].hash, first->blobs[0].hash);
  EXPECT_FALSE(store::in_store(t / "out" / "store", chunks[1]));

  // Without it the entry is a miss: the file is read again and its chunks written.
  auto cold = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(cold);
  EXPECT_NE(cold->blobs[0].hash, first->blobs[0].hash);
  for (const auto& c : *cold->blobs[0].chunks) EXPECT_TRUE(store::in_store(t / "out" / "store", c));
  EXPECT_EQ(hash_cache::load(cache).value().begin()->second.hash, cold->blobs[0].hash);

  // A deleted chunk of an unchanged file is written again.
  const ContentHash lost = cold->blobs[0].chunks->back();
  fs::remove(manifest::object_path(t / "out" / "store", lost));
  auto again = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->blobs[0], cold->blobs[0]);
  EXPECT_TRUE(store::in_store(t / "out" / "store", lost));
  expect_sound_store(t / "out" / "store");
}

TEST(Pack, ErrorsAreTheSystemsText) {
  TempDir t;
  auto files = make_files(t / "s", inputs::kShared, {{"gone", "x"}});
  fs::remove(files[0].path);
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().links().size(), 1u);

  testing_tree::write(t / "bad.json", "");
  auto bad = store::pack({}, t / "out", std::nullopt, t / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "EOF while parsing a value at line 1 column 0");
}

TEST(Pack, ExistingObjectsAreNeverReplacedOrCompared) {
  TempDir t;
  auto files = make_files(t / "s", inputs::kShared, {{"a", "content"}});
  auto first = store::pack(files, t / "first", std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  const ContentHash bundle = first->bundles[0].hash;
  testing_tree::write(manifest::object_path(t / "out" / "store", bundle), "damaged");
  auto again = store::pack(files, t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bundles, first->bundles);
  EXPECT_EQ(testing_tree::read(manifest::object_path(t / "out" / "store", bundle)), "damaged");
}

// In a store that exists, a bundle is first only hashed, as a re-pack finds it there; one found
// missing is written from its files read again, and the next ones as they arrive. Either way the
// records and objects are those of a pack into an empty folder.
TEST(Pack, BundlesMissingFromAnExistingStoreAreWritten) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 70; ++i) list.push_back({fmt::format("f{:02}", i), random_bytes(500 + i, 1000000)});
  auto files = make_files(t / "s", inputs::kShared, list);
  auto fresh = store::pack(files, t / "fresh", std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->bundles.size(), 3u);
  auto other = make_files(t / "o", inputs::kShared, {{"other", "another release"}});
  ASSERT_TRUE(store::pack(other, t / "out", std::nullopt, std::nullopt));
  for (const bool second_removed : {false, true}) {
    SCOPED_TRACE(second_removed);
    if (second_removed) fs::remove(manifest::object_path(t / "out" / "store", fresh->bundles[1].hash));
    auto r = store::pack(files, t / "out", std::nullopt, std::nullopt, {.threads = 2});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->bundles, fresh->bundles);
    EXPECT_EQ(r->blobs, fresh->blobs);
    for (const auto& b : fresh->bundles) EXPECT_TRUE(store::in_store(t / "out" / "store", b.hash));
    expect_sound_store(t / "out" / "store");
  }
}

// A source swapped for a link to a secret after the walk: the pack fails naming the file and
// the secret's bytes reach no object.
TEST(Pack, SourceSwappedForALinkIsNotRead) {
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    TempDir t;
    const std::string secret = random_bytes(7, size);
    testing_tree::write(t / "seed.key", secret);
    testing_tree::write(t / "s/game.bin", random_bytes(8, size));
    fs::create_directories(t / "w");
    fs::create_directories(t / "m");
    auto files = inputs::collect(t / "s", t / "w", t / "m");
    ASSERT_TRUE(files) << files.error().chain();
    fs::remove(t / "s/game.bin");
    fs::create_symlink(t / "seed.key", t / "s/game.bin");

    auto r = store::pack(*files, t / "out", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(),
              (t / "s/game.bin").string() + " changed after it was collected: it is now a symbolic link");
    for (const auto& name : store_files(t / "out"))
      EXPECT_EQ(testing_tree::read(t / "out" / name).find(secret.substr(0, 64)), std::string::npos) << name;
  }
}

// A bundle is written to its temporary as its members arrive. A failure part way leaves no
// temporary, keeps the bundles flushed before it, and makes no folder when nothing was stored.
TEST(Pack, FailureWhileABundleIsWrittenLeavesNoTemporary) {
  for (const bool bundle_before : {false, true}) {
    SCOPED_TRACE(bundle_before);
    TempDir t;
    std::vector<std::pair<std::string, std::string>> list;
    // 12 MB before the file that fails: several segments of the open bundle are written; 40 MB:
    // a bundle is flushed first.
    const int before = bundle_before ? 40 : 12;
    for (int i = 0; i < before; ++i) list.push_back({fmt::format("f{:02}", i), random_bytes(300 + i, 1000000)});
    list.push_back({"g-fifo", "x"});
    list.push_back({"h-after", random_bytes(401, 1000)});
    auto files = make_files(t / "s", inputs::kShared, list);
    // A FIFO where a file was collected: its metadata reads, its content does not.
    fs::remove(t / "s" / "g-fifo");
    ASSERT_EQ(::mkfifo((t / "s" / "g-fifo").c_str(), 0644), 0);
    auto r = store::pack(files, t / "out", std::nullopt, std::nullopt, {.threads = 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              (t / "s" / "g-fifo").string() + " changed after it was collected: it is no longer a regular file");
    expect_sound_store(t / "out" / "store");
    EXPECT_EQ(store_files(t / "out" / "store").size(), bundle_before ? 1u : 0u);
    EXPECT_EQ(fs::exists(t / "out"), bundle_before);
  }
}

// A killed run leaves its bundle temporaries; the next run removes those of processes that
// are gone, and nothing else.
TEST(Pack, TemporariesOfDeadRunsAreRemoved) {
  TempDir t;
  auto files = make_files(t / "s", inputs::kShared, {{"a", "content"}});
  const fs::path root = t / "out" / "store";
  for (const char* name : {"bundle-999999999-1.tmp", "bundle-1-0.tmp", "bundle-x-0.tmp", "bundle-999999999-1.tmp.keep"})
    testing_tree::write(root / name, "left");
  ASSERT_TRUE(store::pack(files, t / "out", std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(root / "bundle-999999999-1.tmp"));
  for (const char* kept : {"bundle-1-0.tmp", "bundle-x-0.tmp", "bundle-999999999-1.tmp.keep"})
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
}

// Files bigger than one maximum chunk are cut while their chunks are hashed elsewhere; the cut
// points and hashes are those of the whole file held in memory, also across the read window.
TEST(Pack, BigFilesAreCutAsIfHeldWhole) {
  TempDir t;
  const std::string a = random_bytes(31, (45 << 20) + 7), b = random_bytes(32, (17 << 20) + 1);
  auto files = make_files(t / "s", inputs::kShared, {{"a", a}, {"b", b}, {"c", a}});
  auto r = store::pack(files, t / "out", std::nullopt, std::nullopt, {.threads = 2});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->blobs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& bytes = i == 0 ? a : b;
    EXPECT_EQ(r->blobs[i].hash, hash_of(bytes));
    std::vector<ContentHash> want;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (const auto& cut : chunker::cuts({data, bytes.size()}, chunker::Cutter{}))
      want.push_back(hash_of(bytes.substr(cut.offset, cut.length)));
    EXPECT_EQ(*r->blobs[i].chunks, want);
  }
  EXPECT_EQ(r->blobs[0].destinations.size(), 4u);
  expect_sound_store(t / "out" / "store");

  // A store that cannot be written fails with the system's text, as for any chunk.
  testing_tree::write(t / "file", "x");
  auto refused = store::pack(files, t / "file", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Not a directory (os error 20)");
}
