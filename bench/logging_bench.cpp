// The logging call path: records per second from several threads with the file writer
// running, and the cost of a call that the filter drops, each beside a plain peer measured in
// the same run.
//
// Standard error is sent to /dev/null for the run (the compact form is still formatted and
// written), and HOME points to a temporary folder, so the figures are those of the call path
// and the writer, not of a terminal.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sys/environment.hpp"
#include "logging/logging.hpp"

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::game::download";
constexpr logging::Logger kLog{kTarget, "download"};

void BM_Record(benchmark::State& state) {
  uint64_t dropped_before = logging::dropped_lines();
  int64_t i = 0;
  for (auto _ : state) {
    kLog.info("object downloaded", {{"hash", "b3:0f1e2d3c4b5a69788796a5b4c3d2e1f0"}, {"bytes", ++i}, {"attempt", 1}});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logging::flush(std::chrono::seconds(30));
    state.counters["dropped"] = static_cast<double>(logging::dropped_lines() - dropped_before);
  }
}
BENCHMARK(BM_Record)->Threads(1)->Threads(8)->UseRealTime();

// Peer: the same record built as a JSON object and written with one write() per line to a
// file on the calling thread (what a writer without its own thread and queue would do).
void BM_PeerDirectWrite(benchmark::State& state) {
  static std::atomic<int> fd{-1};
  if (state.thread_index() == 0) {
    auto path = logging::log_dir() / "peer-direct.log";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  int64_t i = 0;
  for (auto _ : state) {
    nlohmann::ordered_json fields = {{"message", "object downloaded"},
                                     {"target", "download"},
                                     {"hash", "b3:0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                                     {"bytes", ++i},
                                     {"attempt", 1}};
    nlohmann::ordered_json line = {{"timestamp", "2026-12-14T10:00:00.000000Z"},
                                   {"level", "INFO"},
                                   {"fields", fields},
                                   {"target", kTarget}};
    std::string text = line.dump() + "\n";
    benchmark::DoNotOptimize(::write(fd.load(), text.data(), text.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerDirectWrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredOut(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    kLog.debug("chunk received", {{"bytes", ++i}, {"url", "https://cdn/x"}});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredOut)->Threads(1)->Threads(8);

// Peer: one relaxed atomic load and a branch, the floor of any run-time filter check.
std::atomic<uint8_t> g_peer_level{3};
void BM_PeerAtomicCheck(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (g_peer_level.load(std::memory_order_relaxed) >= 4) benchmark::DoNotOptimize(++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PeerAtomicCheck)->Threads(1)->Threads(8);

// A target directive makes the filter look past the fast bound: the slower filtered-out path.
void BM_FilteredOutByTarget(benchmark::State& state) {
  if (state.thread_index() == 0) (void)logging::set_level("info,brivane_launcher_lib::gamelink=debug");
  int64_t i = 0;
  for (auto _ : state) {
    kLog.debug("chunk received", {{"bytes", ++i}});
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) (void)logging::set_level("info");
}
BENCHMARK(BM_FilteredOutByTarget)->Threads(1);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/brv-logging-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  sys::environment::set("HOME", tmpl);
  sys::environment::set("NO_COLOR", "1");
  sys::environment::unset("BRIVANE_LAUNCHER_LOG");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int saved_err = ::dup(2);
  ::dup2(devnull, 2);
  int rc = 0;
  {
    auto guard = logging::try_init();
    if (!guard) {
      ::dup2(saved_err, 2);
      fmt::print(stderr, "logging init failed: {}\n", guard.error().chain());
      return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  ::dup2(saved_err, 2);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
