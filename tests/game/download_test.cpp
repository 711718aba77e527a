// The download engine: addresses, scratch names, parallelism, the pacer, and whole runs
// against the stand-in site (stored objects, retries, bodies that are wrong or too large, the
// CDN token kept out of errors and logs).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "game/download.hpp"
#include "game/paths.hpp"
#include "manifest/manifest.hpp"
#include "support/logged_home.hpp"
#include "support/site.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::log_records;
using testing_support::log_text;
using testing_support::LoggedHome;
using testing_support::Site;
using testing_support::TempDir;
namespace dl = game::download;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

using manifest::ContentHash;
const std::string kHex = "ab" + std::string(62, '0');
const ContentHash kHash = ContentHash::parse("b3:" + kHex).value();

TEST(DownloadAddress, TrailingSlashesDoNotMatter) {
  for (const char* base : {"http://cdn/store", "http://cdn/store/", "http://cdn/store///"})
    EXPECT_EQ(dl::object_address(base, kHash), "http://cdn/store/ab/" + kHex);
  EXPECT_EQ(game::paths::cas_object_path("/r", kHash), fs::path("/r/_cas/ab") / kHex);
}

TEST(DownloadScratch, NamesAreUniquePerCall) {
  fs::path final_path = fs::path("/r/_cas/ab") / kHex;
  fs::path a = dl::scratch_object_path(final_path), b = dl::scratch_object_path(final_path);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), final_path.parent_path());
  std::string prefix = kHex + "." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(a.filename().string().starts_with(prefix)) << a;
  EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
  EXPECT_TRUE(dl::scratch_object_path("/").filename().string().starts_with("object."));
}

TEST(DownloadParallelism, BoundedBetweenTwoAndSixteen) {
  EXPECT_EQ(dl::parallelism_for(1u), 2u);
  EXPECT_EQ(dl::parallelism_for(4u), 4u);
  EXPECT_EQ(dl::parallelism_for(64u), 16u);
  EXPECT_EQ(dl::parallelism_for(std::nullopt), 8u);
  unsigned p = dl::default_parallelism();
  EXPECT_GE(p, 2u);
  EXPECT_LE(p, 16u);
}

TEST(DownloadPacer, KeepsTheAverageAtTheLimit) {
  const uint64_t mib = 1048576;
  // Three objects of 1 MiB stored 0.5 s after the start at 1 MiB/s: the third waits 2.5 s.
  EXPECT_DOUBLE_EQ(dl::Pacer::wait_seconds(3 * mib, mib, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(dl::Pacer::wait_seconds(mib, mib, 2.0), 0.0);  // time lost earlier: no wait
  EXPECT_DOUBLE_EQ(dl::Pacer::wait_seconds(3 * mib, 0, 0.0), 0.0);
  dl::Pacer none(0, std::chrono::steady_clock::now());
  EXPECT_EQ(none.record(100 * mib).count(), 0);
  dl::Pacer capped(10 * mib, std::chrono::steady_clock::now());
  auto wait = capped.record(10 * mib);
  EXPECT_GT(wait, std::chrono::milliseconds(900));
  EXPECT_LE(wait, std::chrono::milliseconds(1000));
}

TEST(DownloadLimits, BundlesByTheirSizeChunksBy16MiB) {
  manifest::Manifest m;
  m.bundles.push_back({kHash, 123, {}});
  dl::SizeLimits limits(m);
  EXPECT_EQ(limits.for_object(kHash), 123u);
  m.bundles[0].size = 40u << 20;
  EXPECT_EQ(dl::SizeLimits(m).for_object(kHash), 40u << 20);
  EXPECT_EQ(dl::SizeLimits(m).for_object(ContentHash::of("other")), dl::kMaxChunkBytes);
}

// The body of one attempt fed in pieces of every shape: the stored bytes are the body; a wrong
// body is judged by its hash before any failure of the disk, and leaves no scratch file.
TEST(DownloadWriter, StoresTheBodyHoweverItArrivesAndJudgesTheHashFirst) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  std::string body(700 * 1024 + 3, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const ContentHash hash = ContentHash::of(body);
  auto feed = [&](dl::ObjectWriter& w, size_t piece) {
    for (size_t at = 0; at < body.size(); at += piece) w.take(std::string_view(body).substr(at, piece));
  };
  int n = 0;
  for (size_t piece : {body.size(), size_t{1000}, size_t{16384}, size_t{300000}}) {
    fs::path final_path = dir / ("object" + std::to_string(n++));
    fs::path scratch = dl::scratch_object_path(final_path);
    dl::ObjectWriter w(final_path, scratch);
    feed(w, piece);
    EXPECT_EQ(w.bytes(), body.size());
    auto file = w.finish(hash);
    ASSERT_TRUE(file.has_value()) << piece << ": " << file.error().chain();
    EXPECT_FALSE(fs::exists(final_path));  // not under its name before the rename
    ASSERT_TRUE(file->commit().has_value());
    std::ifstream in(final_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << piece;
    EXPECT_FALSE(fs::exists(scratch));
  }

  const ContentHash other = ContentHash::of("something else");
  {
    fs::path final_path = dir / "wrong";
    fs::path scratch = dl::scratch_object_path(final_path);
    dl::ObjectWriter w(final_path, scratch);
    feed(w, 4096);
    auto r = w.finish(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("hash mismatch: expected {}, got {}", other, hash));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(fs::exists(final_path));
  }
  // A scratch file that cannot be made: a right body reports the system's error, a wrong one
  // still reads as a hash mismatch.
  for (const ContentHash& expected : {hash, other}) {
    fs::path final_path = dir / "no-such-folder" / "object";
    dl::ObjectWriter w(final_path, dl::scratch_object_path(final_path));
    feed(w, 65536);
    auto r = w.finish(expected);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().starts_with("hash mismatch"), expected == other) << r.error().chain();
  }
  // An empty body of the right hash is stored as an empty file.
  {
    fs::path final_path = dir / "empty";
    dl::ObjectWriter w(final_path, dl::scratch_object_path(final_path));
    auto file = w.finish(ContentHash::of(""));
    ASSERT_TRUE(file.has_value()) << file.error().chain();
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(fs::file_size(final_path), 0u);
  }
}

// A store folder served by the site, and an install root to download into.
class DownloadRun : public ::testing::Test {
 protected:
  void SetUp() override { site = std::make_unique<Site>(Site::Options{.root = www}); }
  void TearDown() override { site.reset(); }
  // Puts `bytes` on the site under the name of `name_bytes`' hash; answers that hash.
  ContentHash serve(const std::string& bytes, const std::string* name_bytes = nullptr) {
    ContentHash h = ContentHash::of(name_bytes ? *name_bytes : bytes);
    std::string hex = h.hex();
    fs::create_directories(www / "store" / hex.substr(0, 2));
    std::ofstream(www / "store" / hex.substr(0, 2) / hex, std::ios::binary) << bytes;
    return h;
  }
  dl::Run run_for(std::vector<ContentHash> hashes) {
    dl::Run r;
    r.install_root = root;
    r.missing = std::move(hashes);
    r.concurrency = 4;
    r.chunk_store_base = site->base() + "/store/";
    return r;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(root / "_cas")) return out;
    for (const auto& e : fs::recursive_directory_iterator(root / "_cas"))
      if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
  }

  TempDir www_dir, root_dir;
  fs::path www = www_dir.path(), root = root_dir.path();
  std::unique_ptr<Site> site;
};

TEST_F(DownloadRun, StoresEveryObjectAndReportsEach) {
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 12; ++i) hashes.push_back(serve(std::string(1000 + i * 7919, static_cast<char>('a' + i))));
  dl::Run run = run_for(hashes);
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> calls{0};
  run.progress = [&](uint64_t n) {
    bytes += n;
    ++calls;
  };
  auto r = dl::download_all(std::move(run));
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  ASSERT_EQ(r->size(), hashes.size());
  uint64_t expected = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ((*r)[i].hash, hashes[i]);
    expected += (*r)[i].bytes;
    ASSERT_TRUE(fs::exists(game::paths::cas_object_path(root, hashes[i])));
  }
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadRun, WrongOrOversizedBodiesFailEveryAttempt) {
  std::string good = "the real bytes";
  ContentHash wrong_hash = serve("other bytes", &good);
  auto r = dl::download_all(run_for({wrong_hash}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("hash mismatch: expected {}, got {}", wrong_hash, ContentHash::of("other bytes")));
  EXPECT_FALSE(fs::exists(game::paths::cas_object_path(root, wrong_hash)));

  std::string huge(dl::kMaxChunkBytes + 1, 'x');
  ContentHash huge_hash = serve(huge);
  r = dl::download_all(run_for({huge_hash}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().chain().find("larger than"), std::string::npos) << r.error().chain();
  // Named as a bundle of that size, the same body is accepted.
  manifest::Manifest m;
  m.bundles.push_back({huge_hash, huge.size(), {}});
  dl::Run as_bundle = run_for({huge_hash});
  as_bundle.size_limits = dl::SizeLimits(m);
  EXPECT_TRUE(dl::download_all(std::move(as_bundle)).has_value());
  // A bundle body longer than the bundle's own size is cut off.
  std::string body(1000, 'y');
  ContentHash h = serve(body);
  m.bundles.push_back({h, 999, {}});
  dl::Run short_bundle = run_for({h});
  short_bundle.size_limits = dl::SizeLimits(m);
  auto cut = dl::download_all(std::move(short_bundle));
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().chain().find("larger than 999 bytes"), std::string::npos) << cut.error().chain();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadRun, MissingObjectRetriesFiveTimesWithoutShowingTheToken) {
  ContentHash a = serve("first object"), c = serve("third object");
  ContentHash missing = ContentHash::of("never served");
  dl::Run run = run_for({a, missing, c});
  run.token = game::CdnToken{"TOPSECRET-9", "/beta/", 4102444800};
  auto before = log_records("retry").size();
  auto r = dl::download_all(std::move(run));
  ASSERT_FALSE(r.has_value());
  const std::string address = dl::object_address(site->base() + "/store/", missing);
  EXPECT_NE(r.error().chain().find(address), std::string::npos) << r.error().chain();
  EXPECT_EQ(r.error().chain().find("TOPSECRET"), std::string::npos) << r.error().chain();

  auto retries = log_records("retry");
  ASSERT_EQ(retries.size() - before, 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& f = retries[before + i]["fields"];
    EXPECT_EQ(retries[before + i]["level"], "WARN");
    EXPECT_EQ(f["target"], "download");
    EXPECT_EQ(f["attempt"], i + 1);
    EXPECT_EQ(f["url"], address);
  }
  EXPECT_EQ(log_text().find("TOPSECRET"), std::string::npos);
  // The requests did carry the token; the objects fetched by the other workers stay.
  bool carried = false;
  for (const auto& q : site->requests())
    carried = carried || q["query"].get<std::string>().find("token=TOPSECRET-9") == 0;
  EXPECT_TRUE(carried);
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, a)));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadRun, AFailureStopsTheRunAndWaitsForStartedObjects) {
  // The first object fails at once; the others are slow, so they are still in flight when the
  // failure is seen.
  std::vector<ContentHash> hashes{ContentHash::of("never served")};
  for (int i = 0; i < 10; ++i) hashes.push_back(serve(std::string(5000, static_cast<char>('k' + i))));
  site->set_route("GET /store/*", Json{{"delay", 0.6}, {"static", true}});
  site->set_route("GET /store/" + manifest::object_path(hashes[0]), Json{{"status", 404}});
  dl::Run run = run_for(hashes);
  run.concurrency = 3;
  std::atomic<int> stored{0};
  run.progress = [&](uint64_t) { ++stored; };
  auto r = dl::download_all(std::move(run));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("HTTP status client error (404 Not Found)")) << r.error().chain();
  const int at_return = stored.load();
  EXPECT_TRUE(leftovers().empty());  // nothing is being written any more
  // Every object the site was asked for had been stored when the run returned: none was left
  // in flight to be stored after it.
  std::set<std::string> asked;
  for (const auto& q : site->requests())
    if (q["path"] != "/store/" + manifest::object_path(hashes[0])) asked.insert(q["path"].get<std::string>());
  EXPECT_EQ(static_cast<int>(asked.size()), at_return);
  EXPECT_EQ(stored.load(), at_return);
  int present = 0;
  for (size_t i = 1; i < hashes.size(); ++i) present += fs::exists(game::paths::cas_object_path(root, hashes[i]));
  EXPECT_EQ(present, at_return);
  EXPECT_LT(present, 9);  // objects after the failure were not started
}

TEST_F(DownloadRun, UnreachableServerIsATransportError) {
  dl::Run run = run_for({ContentHash::of("x")});
  run.chunk_store_base = "http://127.0.0.1:1/store";
  run.token = game::CdnToken{"TOPSECRET-9", "/b/", 1};
  auto r = dl::download_all(std::move(run));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("error sending request for url (http://127.0.0.1:1/store/"))
      << r.error().chain();
  EXPECT_EQ(r.error().chain().find("TOPSECRET"), std::string::npos);
}

// A slow line: the body takes well over a minute to arrive, but never stops coming.
TEST_F(DownloadRun, ABodyThatKeepsComingFinishesHoweverLongItTakes) {
  std::string body(4 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
  ContentHash h = serve(body);
  site->set_route("GET /store/*", Json{{"static", true}, {"rate", 40000}});
  auto before = log_records("retry").size();
  auto r = dl::download_all(run_for({h}));
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ((*r)[0].bytes, body.size());
  EXPECT_EQ(log_records("retry").size(), before);
  EXPECT_EQ(fs::file_size(game::paths::cas_object_path(root, h)), body.size());
}

// A server that stops sending mid-body: every attempt is given up once the bytes dry up, and
// the run fails naming the object.
TEST_F(DownloadRun, ABodyThatStopsComingFailsEveryAttempt) {
  ContentHash h = serve(std::string(256 << 10, 's'));
  site->set_route("GET /store/*", Json{{"static", true}, {"stop_after", 100}});
  dl::Run run = run_for({h});
  run.stall_time = std::chrono::seconds(2);
  auto before = log_records("retry").size();
  auto r = dl::download_all(std::move(run));
  ASSERT_FALSE(r.has_value());
  const std::string address = dl::object_address(site->base() + "/store/", h);
  EXPECT_EQ(r.error().message(), "error decoding response body for url (" + address + ")") << r.error().chain();
  EXPECT_NE(r.error().chain().find("too slow"), std::string::npos) << r.error().chain();
  EXPECT_EQ(log_records("retry").size() - before, 5u);
  EXPECT_FALSE(fs::exists(game::paths::cas_object_path(root, h)));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
