#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <climits>
#include <thread>
#include <unistd.h>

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

  // A trusted entry stands for its file, which is not opened.
  const auto packed_without_opening = [&](const std::optional<fs::path>& upstream) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(watch, files[0].path.c_str(), IN_OPEN), 0);
    auto r = store::pack(files, t / "out", upstream, cache);
    char event[sizeof(struct inotify_event) + NAME_MAX + 1];
    EXPECT_LT(::read(watch, event, sizeof event), 0) << "the file was opened";
    ::close(watch);
    return r;
  };
  auto warm = packed_without_opening(std::nullopt);
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->blobs, first->blobs);

  // A chunk held only upstream keeps the entry trusted with that upstream given.
  const fs::path moved = manifest::object_path(t / "up", chunks[1]);
  fs::create_directories(moved.parent_path());
  fs::rename(manifest::object_path(t / "out" / "store", chunks[1]), moved);
  auto with_upstream = packed_without_opening(t / "up");
  ASSERT_TRUE(with_upstream);
  EXPECT_EQ(with_upstream->blobs[0].hash, first->blobs[0].hash);
  EXPECT_FALSE(store::in_store(t / "out" / "store", chunks[1]));

  // Without it the entry is a miss: the file is read again and its chunks written.
  auto cold = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->blobs, first->blobs);
  for (const auto& c : *cold->blobs[0].chunks) EXPECT_TRUE(store::in_store(t / "out" / "store", c));

  // A deleted chunk of an unchanged file is written again.
  const ContentHash lost = cold->blobs[0].chunks->back();
  fs::remove(manifest::object_path(t / "out" / "store", lost));
  auto again = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->blobs[0], cold->blobs[0]);
  EXPECT_TRUE(store::in_store(t / "out" / "store", lost));
  expect_sound_store(t / "out" / "store");
}

// An entry is trusted only for the very file it was made from and only when its chunks cover
// that file: the key alone (path, size, time) is kept by a hand-edited cache, one from an older
// version, or two files swapped.
TEST(Pack, HashCacheEntryOfAnotherFileIsNotTrusted) {
  TempDir t;
  const std::string one = random_bytes(51, 5 << 20), two = random_bytes(52, 5 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"big.d2p", one}, {"big2.d2p", two}});
  const fs::path cache = t / "cache.json";
  auto first = store::pack(files, t / "out", std::nullopt, cache);
  ASSERT_TRUE(first);
  const hash_cache::HashCache made = hash_cache::load(cache).value();
  ASSERT_EQ(made.size(), 2u);
  const std::string key_one = made.begin()->first, key_two = std::next(made.begin())->first;
  ASSERT_NE(key_one.find("big.d2p"), std::string::npos);
  struct Case {
    const char* what;
    std::function<void(hash_cache::CachedFile& one, const hash_cache::CachedFile& two)> edit;
  };
  const std::vector<Case> cases{
      {"the entries swapped", [](auto& a, const auto& b) { a = b; }},
      {"an entry of an older version",
       [](auto& a, const auto& b) {
         a = b;
         a.file.reset();
       }},
      {"its own identity, chunks that do not cover it",
       [](auto& a, const auto& b) {
         const auto own = a.file;
         a = b;
         a.file = own;
         a.chunks.pop_back();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hash_cache::HashCache edited = made;
    c.edit(edited.at(key_one), made.at(key_two));
    ASSERT_TRUE(hash_cache::save(cache, edited));
    auto r = store::pack(files, t / "out", std::nullopt, cache);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->blobs, first->blobs);
    EXPECT_EQ(r->blobs[0].hash, hash_of(one));
    // The file was read again, and its entry made anew.
    EXPECT_EQ(hash_cache::load(cache).value(), made);
  }
}

// A file written in place while it is read, with its size kept, is never packed as the mix of
// old and new bytes that was read: the run ends, naming it.
TEST(Pack, FileRewrittenWhileItIsReadIsNotPacked) {
  for (const size_t size : {size_t{1000000}, size_t{48} << 20}) {
    SCOPED_TRACE(size);
    TempDir t;
    const std::string before = random_bytes(61, size), after = random_bytes(62, size);
    auto files = make_files(t / "s", inputs::kShared, {{"data.d2p", before}});
    // A write within the clock tick of the file's last change may keep its times: let it pass.
    struct stat st;
    ASSERT_EQ(::stat(files[0].path.c_str(), &st), 0);
    for (struct timespec now{};
         ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
         (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
      std::this_thread::yield();
    // Once the pack opens the file, its end is rewritten first, then the rest.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, files[0].path.c_str(), IN_OPEN), 0);
    std::thread writer([&] {
      char event[sizeof(struct inotify_event) + NAME_MAX + 1];
      struct pollfd opened = {watch, POLLIN, 0};
      if (::poll(&opened, 1, 60000) != 1 || ::read(watch, event, sizeof event) <= 0) return;
      const int fd = ::open(files[0].path.c_str(), O_WRONLY | O_CLOEXEC);
      for (size_t end = size; end > 0;) {
        const size_t piece = std::min<size_t>(end, 1 << 20);
        end -= piece;
        if (::pwrite(fd, after.data() + end, piece, static_cast<off_t>(end)) != static_cast<ssize_t>(piece)) break;
      }
      ::close(fd);
    });
    auto r = store::pack(files, t / "out", std::nullopt, std::nullopt, {.threads = 2});
    writer.join();
    ::close(watch);
    if (r) {
      // Read whole before the first write reached it.
      EXPECT_EQ(r->blobs[0].hash, hash_of(before));
    } else {
      EXPECT_EQ(r.error().message(),
                files[0].path.native() + " changed while it was packed: it was written to after its size was taken");
    }
    expect_sound_store(t / "out" / "store");
  }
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

// Whatever lies under an object's name in the output store (other bytes of the same size or
// not, a FIFO, a link to a sound copy) is replaced by the object, also when a hash-cache entry
// names it; the records are those of a pack into an empty folder.
TEST(Pack, DamagedObjectsInTheOutputStoreAreReplaced) {
  TempDir t;
  const std::string big = random_bytes(41, 6 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"a", "content"}, {"b", "more"}, {"big", big}});
  const fs::path cache = t / "cache.json";
  auto fresh = store::pack(files, t / "fresh", std::nullopt, cache);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  const auto& chunks = *fresh->blobs[2].chunks;
  ASSERT_GE(chunks.size(), 3u);
  const fs::path root = t / "fresh" / "store";
  const auto at = [&](const ContentHash& h) { return manifest::object_path(root, h); };
  const fs::path sound_copy = t / "copy";
  fs::copy_file(at(chunks[2]), sound_copy);
  // Same size, other bytes; shorter; a FIFO; a link to a sound copy.
  testing_tree::write(at(fresh->bundles[0].hash), "XXXXXXXXXXX");
  testing_tree::write(at(chunks[0]), random_bytes(42, fs::file_size(at(chunks[0]))));
  testing_tree::write(at(chunks[1]), "short");
  fs::remove(at(chunks[2]));
  fs::create_symlink(sound_copy, at(chunks[2]));
  fs::remove(at(chunks.back()));
  ASSERT_EQ(::mkfifo(at(chunks.back()).c_str(), 0644), 0);

  auto again = store::pack(files, t / "fresh", std::nullopt, cache, {.threads = 2});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->blobs, fresh->blobs);
  EXPECT_EQ(again->bundles, fresh->bundles);
  for (const auto& h : chunks) EXPECT_FALSE(fs::is_symlink(at(h)));
  expect_sound_store(root);

  // Also when a sound copy is upstream: the output store is published over the upstream one.
  const fs::path up = t / "up";
  fs::create_directories(manifest::object_path(up, chunks[0]).parent_path());
  fs::copy_file(at(chunks[0]), manifest::object_path(up, chunks[0]));
  testing_tree::write(at(chunks[0]), "damaged");
  auto with_upstream = store::pack(files, t / "fresh", up, cache);
  ASSERT_TRUE(with_upstream) << with_upstream.error().chain();
  EXPECT_EQ(with_upstream->blobs, fresh->blobs);
  expect_sound_store(root);
}

// An upstream store is where the launcher fetches from: an object there with the right name
// and wrong bytes is refused, naming it, and no manifest can list it.
TEST(Pack, DamagedUpstreamObjectsAreRefused) {
  TempDir t;
  const std::string big = random_bytes(43, 3 << 20);
  auto files = make_files(t / "s", inputs::kShared, {{"a", "content"}, {"big", big}});
  const fs::path cache = t / "cache.json";
  auto first = store::pack(files, t / "up", std::nullopt, cache);
  ASSERT_TRUE(first);
  const fs::path up = t / "up" / "store";
  const ContentHash chunk = first->blobs[1].chunks->front();
  const ContentHash bundle = first->bundles[0].hash;
  for (const auto& [damaged, why] :
       std::vector<std::pair<ContentHash, std::string>>{{bundle, "it holds 5 bytes, the object 7"},
                                                        {chunk, "its bytes hash to "}}) {
    SCOPED_TRACE(damaged.text());
    const fs::path path = manifest::object_path(up, damaged);
    const std::string good = testing_tree::read(path);
    testing_tree::write(path, damaged == bundle ? "wrong" : random_bytes(44, good.size()));
    // The hash-cache entry stands for the big file only while its chunk is sound: a miss, and
    // then its write finds the damaged copy.
    auto r = store::pack(files, t / "out", up, cache, {.threads = 2});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("upstream object {} is damaged: {}", path.string(), why)))
        << r.error().message();
    testing_tree::write(path, good);
  }
  auto r = store::pack(files, t / "out", up, cache);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->blobs, first->blobs);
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
    // 12 MB before the file that fails: several pieces of the open bundle are written; 40 MB:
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

  // A store that cannot be written fails with the system's text, as for any chunk, under the
  // folder it could not make.
  testing_tree::write(t / "file", "x");
  auto refused = store::pack(files, t / "file", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("creating " + (t / "file" / "store").string()))
      << refused.error().message();
  EXPECT_EQ(refused.error().links().back(), "Not a directory (os error 20)");
}
