// game::verify::verify_install over a 1 GB installation of mixed file sizes, beside b3sum
// hashing exactly the same files, in the same run (both with a warm page cache).
//
// The tree is generated once in a temporary folder (BRIVANE_BENCH_DIR overrides the parent):
//   4 files of 96-160 MB, 64 of 2-6 MB, 1024 of 100-300 KB, 8192 of 1-7 KB.
// Goal: verify_install at least as fast as b3sum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "game/verify.hpp"
#include "manifest/manifest.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using manifest::Platform;

struct Tree {
  fs::path root;
  manifest::Manifest manifest;
  std::vector<std::string> files;  // absolute paths, manifest order
  uint64_t bytes = 0;

  ~Tree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root.parent_path(), ec);
  }
};

Tree& tree() {
  static Tree made = [] {
    Tree t;
    const char* base = std::getenv("BRIVANE_BENCH_DIR");
    fs::path parent = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                      ("verify-bench-" + std::to_string(::getpid()));
    t.root = parent / "game";
    std::mt19937_64 rng(42);
    struct Group {
      int count;
      uint64_t lo, hi;
    };
    const Group groups[] = {{4, 96u << 20, 160u << 20},
                            {64, 2u << 20, 6u << 20},
                            {1024, 100u << 10, 300u << 10},
                            {8192, 1u << 10, 7u << 10}};
    std::vector<char> buf;
    int n = 0;
    for (const auto& g : groups) {
      std::uniform_int_distribution<uint64_t> size(g.lo, g.hi);
      for (int i = 0; i < g.count; ++i, ++n) {
        uint64_t s = size(rng);
        buf.resize(s);
        for (uint64_t k = 0; k + 8 <= s; k += 8) {
          uint64_t v = rng();
          std::memcpy(buf.data() + k, &v, 8);
        }
        std::string rel = "Dofus.app/Contents/Resources/d" + std::to_string(n % 37) + "/f" + std::to_string(n) + ".bin";
        fs::path p = t.root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(s));
        manifest::Blob blob;
        blob.hash = manifest::ContentHash::of(std::string_view(buf.data(), s));
        blob.size = s;
        blob.destinations.push_back({Platform::Macos, rel, 0100644});
        t.manifest.blobs.push_back(std::move(blob));
        t.files.push_back(p.string());
        t.bytes += s;
      }
    }
    // Shuffle the manifest order so large and small files are interleaved as in a release.
    std::vector<size_t> order(t.files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    manifest::Manifest m = t.manifest;
    std::vector<std::string> files;
    for (size_t i = 0; i < order.size(); ++i) {
      m.blobs[i] = t.manifest.blobs[order[i]];
      files.push_back(t.files[order[i]]);
    }
    t.manifest = std::move(m);
    t.files = std::move(files);
    return t;
  }();
  return made;
}

// Arg 0: the whole tree. Arg 1: only the files of 96 MB and more (where b3sum spreads one file
// over every core while verify_install hashes each file on one core).
struct Selection {
  manifest::Manifest manifest;
  std::vector<std::string> files;
  uint64_t bytes = 0;
};

const Selection& selection(int which) {
  static Selection all, large;
  static bool ready = false;
  if (!ready) {
    Tree& t = tree();
    all.manifest = t.manifest;
    all.files = t.files;
    all.bytes = t.bytes;
    large.manifest = t.manifest;
    large.manifest.blobs.clear();
    for (size_t i = 0; i < t.files.size(); ++i) {
      if (t.manifest.blobs[i].size < (96u << 20)) continue;
      large.manifest.blobs.push_back(t.manifest.blobs[i]);
      large.files.push_back(t.files[i]);
      large.bytes += t.manifest.blobs[i].size;
    }
    ready = true;
  }
  return which == 0 ? all : large;
}

void BM_verify_install(benchmark::State& state) {
  const Selection& t = selection(static_cast<int>(state.range(0)));
  const fs::path& root = tree().root;
  for (auto _ : state) {
    auto r = game::verify::verify_install(root, t.manifest, Platform::Macos);
    if (!r || !r->mismatches.empty() || r->checked != t.files.size()) {
      state.SkipWithError("verify_install did not report a clean installation");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(t.files.size());
}

void BM_b3sum(benchmark::State& state) {
  const Selection& t = selection(static_cast<int>(state.range(0)));
  std::vector<std::string> args = {"b3sum", "--no-names"};
  args.insert(args.end(), t.files.begin(), t.files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "b3sum", &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("b3sum could not be started (is it installed?)");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(t.files.size());
}

// Alternate the two so neither gets a systematically warmer cache.
BENCHMARK(BM_b3sum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_verify_install)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
