// Throughput of the packer's chunker (FastCDC 2020, 1/4/16 MiB) on one core, over 256 MB of
// the chunking vectors' SplitMix64 input. Reference figure for the same algorithm on these
// machines: 650-730 MB/s. Goal: at least 700 MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chunker.hpp"

namespace {

std::vector<uint8_t> splitmix_bytes(uint64_t seed, size_t n) {
  std::vector<uint8_t> out((n + 7) / 8 * 8);
  uint64_t x = seed;
  for (size_t at = 0; at < out.size(); at += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (int b = 0; b < 8; ++b) out[at + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  out.resize(n);
  return out;
}

const std::vector<uint8_t>& input() {
  static const auto bytes = splitmix_bytes(1, 256'000'000);
  return bytes;
}

void BM_Chunker256MB(benchmark::State& state) {
  const auto& data = input();
  const chunker::Cutter cutter;
  size_t chunks = 0;
  for (auto _ : state) {
    size_t at = 0;
    chunks = 0;
    while (at < data.size()) {
      at += cutter.cut(data.data() + at, data.size() - at);
      ++chunks;
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["goal_MB/s"] = 700;
  state.counters["reference_MB/s"] = 690;
}
BENCHMARK(BM_Chunker256MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
