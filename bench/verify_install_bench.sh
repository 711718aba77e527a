#!/usr/bin/env bash
# verify_install over a generated 1 GB tree of mixed file sizes, reported beside b3sum over the
# same files in the same run. Builds the benchmark in build-bench (or $BUILD_DIR) first.
#   bench/verify_install_bench.sh [extra Google Benchmark flags]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
command -v b3sum >/dev/null || { echo "b3sum is not installed (Debian package b3sum)" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target verify_install_bench -j4 >/dev/null
echo "b3sum: $(b3sum --version)"
"$build/bench/verify_install_bench" --benchmark_counters_tabular=true "$@"
