// Throughput of the packer's chunker (FastCDC 2020, 1/4/16 MiB) on one core, over 256 MB of
// the chunking vectors' SplitMix64 input, beside a plain implementation of the same cut rule
// (two bytes a step, exactly as the rule is written) measured in the same run. Goal: at least
// 700 MB/s; a reference implementation of the algorithm runs at 650-730 MB/s on these machines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chunker.hpp"
#include "chunker_tables.hpp"
#include "packer/splitmix.hpp"

using namespace trovel;

namespace {

const std::vector<uint8_t>& input() {
  static const auto bytes = testing_input::splitmix_bytes(1, 256'000'000);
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
}
BENCHMARK(BM_Chunker256MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer: the cut rule as written, with no unrolling or other tuning.
size_t plain_cut(const uint8_t* p, size_t n) {
  constexpr size_t kMin = 1 << 20, kAvg = 4 << 20, kMax = 16 << 20;
  const uint64_t mask_s = chunker::tables::kMasks[23], mask_l = chunker::tables::kMasks[21];
  const uint64_t mask_s_ls = mask_s << 1, mask_l_ls = mask_l << 1;
  const auto& gear = chunker::tables::kGear;
  if (n <= kMin) return n;
  size_t end = n < kMax ? n : kMax;
  size_t center = n < kAvg ? n : kAvg;
  uint64_t hash = 0;
  size_t i = kMin / 2;
  for (; i < center / 2; ++i) {
    size_t a = 2 * i;
    hash = (hash << 2) + (gear[p[a]] << 1);
    if ((hash & mask_s_ls) == 0) return a;
    hash += gear[p[a + 1]];
    if ((hash & mask_s) == 0) return a + 1;
  }
  for (; i < end / 2; ++i) {
    size_t a = 2 * i;
    hash = (hash << 2) + (gear[p[a]] << 1);
    if ((hash & mask_l_ls) == 0) return a;
    hash += gear[p[a + 1]];
    if ((hash & mask_l) == 0) return a + 1;
  }
  return end;
}

void BM_PeerPlainCutRule256MB(benchmark::State& state) {
  const auto& data = input();
  size_t chunks = 0;
  for (auto _ : state) {
    size_t at = 0;
    chunks = 0;
    while (at < data.size()) {
      at += plain_cut(data.data() + at, data.size() - at);
      ++chunks;
    }
    benchmark::DoNotOptimize(at);
  }
  // Both must cut the same places, or the comparison means nothing.
  const chunker::Cutter cutter;
  bool same = true;
  for (size_t at = 0; at < data.size();) {
    size_t len = plain_cut(data.data() + at, data.size() - at);
    same = same && len == cutter.cut(data.data() + at, data.size() - at);
    at += len;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["same_cuts"] = same ? 1 : 0;
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeerPlainCutRule256MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
