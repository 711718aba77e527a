#!/usr/bin/env bash
# Packing benchmark: trovel beside `casync make` over the same generated game-like tree, from a
# warm page cache, then trovel again with its hash cache. Reports figures; never fails a build.
#
#   bench/pack_bench.sh [BUILD_DIR]     (default: build; TROVEL=path overrides the program)
#   Environment: PACK_BENCH_DIR (scratch folder, default under /tmp), PACK_BENCH_RUNS (default 3),
#   PACK_BENCH_KEEP=1 keeps the scratch folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
trovel="${TROVEL:-$build/packer/trovel}"
runs="${PACK_BENCH_RUNS:-3}"
seed_file="$here/../tests/fixtures/keys/dev-manifest.seed.hex"

for tool in "$trovel" casync hyperfine python3; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "pack_bench: $tool not found; skipping" >&2
    exit 0
  fi
done

work="${PACK_BENCH_DIR:-$(mktemp -d /tmp/trovel-pack-bench.XXXXXX)}"
if [ -z "${PACK_BENCH_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
tree="$work/tree"

echo "pack_bench: generating the tree in $tree" >&2
python3 - "$tree" <<'PY'
import os, random, sys
from pathlib import Path

root = Path(sys.argv[1])
rng = random.Random(20240601)
pattern = bytes(range(256)) * 256          # 64 KiB of very compressible bytes

def content(size):
    # Half random, half repetitive, in 64 KiB blocks: roughly how game assets compress.
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(65536) if rng.random() < 0.5 else pattern
    return bytes(out[:size])

total = 0
# A few thousand small files, 1 KB to 200 KB, log-uniform (most are small).
for i in range(3000):
    size = int(1000 * (200 ** rng.random()))
    layer = ("shared/content/gfx", "shared/data/ui", "shared/ui/skins")[i % 3]
    p = root / layer / f"d{i % 40:02}" / f"asset{i:05}.bin"
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(content(size))
    total += size
# A few dozen large files, 2 MB to 40 MB.
for i in range(40):
    size = rng.randint(2_000_000, 40_000_000)
    p = root / "shared/content/maps" / f"map{i:02}.d2p"
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(content(size))
    total += size
for rel, size in (("win/Dofus.exe", 3_000_000), ("win/Adobe AIR/Versions/1.0/Resources/air.dll", 8_000_000),
                  ("mac/Contents/MacOS/Dofus", 3_000_000), ("mac/Contents/Info.plist", 2_000)):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(content(size))
    total += size
print(f"{total}", file=open(root.parent / "bytes", "w"))
PY
bytes="$(cat "$work/bytes")"
files="$(find "$tree" -type f | wc -l)"

# Warm the page cache.
find "$tree" -type f -exec cat {} + > /dev/null

out="$work/out"
cache="$work/hash-cache.json"
trovel_cmd="'$trovel' --shared '$tree/shared' --windows-overlay '$tree/win' --macos-overlay '$tree/mac' \
  --output '$out' --version 1.0.0 --chunk-store-base https://cdn.example/store/ --sign-key '$seed_file'"
casync_cmd="casync make --store='$work/casync.castr' '$work/casync.caidx' '$tree'"

echo "pack_bench: $files files, $bytes bytes; $(nproc) cores" >&2
hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/cold.json" \
  --prepare "rm -rf '$out' '$cache' '$work/casync.castr' '$work/casync.caidx'" \
  -n "trovel (cold)" "$trovel_cmd --hash-cache '$cache'" \
  -n "casync make" "$casync_cmd" >&2
hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/warm.json" \
  --setup "rm -rf '$out' '$cache'; $trovel_cmd --hash-cache '$cache' 2>/dev/null" \
  -n "trovel (hash cache)" "$trovel_cmd --hash-cache '$cache'" >&2

# Peak memory of one cold run.
rss=""
if [ -x /usr/bin/time ]; then
  rm -rf "$out" "$cache"
  rss="$( { /usr/bin/time -f '%M' bash -c "$trovel_cmd 2>/dev/null" ; } 2>&1 | tail -1 )"
fi

python3 - "$work/cold.json" "$work/warm.json" "$bytes" "$files" "$rss" <<'PY'
import json, sys
cold = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
warm = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
size, files, rss = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
t_cold = cold["trovel (cold)"]["mean"]
t_casync = cold["casync make"]["mean"]
t_warm = warm["trovel (hash cache)"]["mean"]
print(f"\npacking {files} files, {size / 1e9:.2f} GB, warm page cache (mean of runs)")
print(f"{'tool':<22}{'seconds':>10}{'MB/s':>10}   note")
print(f"{'casync make':<22}{t_casync:>10.3f}{size / 1e6 / t_casync:>10.0f}   peer")
print(f"{'trovel (cold)':<22}{t_cold:>10.3f}{size / 1e6 / t_cold:>10.0f}   {t_casync / t_cold:.1f}x casync (goal >= 3x)")
print(f"{'trovel (hash cache)':<22}{t_warm:>10.3f}{size / 1e6 / t_warm:>10.0f}   "
      f"{t_warm / t_cold:.3f} of cold (goal < 0.1)")
if rss:
    print(f"trovel cold peak RSS: {int(rss) / 1024:.0f} MiB")
PY
