#!/usr/bin/env bash
# Packing at game scale: trovel's cold pack and its warm re-pack with the hash cache, beside
# `casync make` of the same tree and a plain copy of it (cp + sync: the disk's pace), with the
# peak resident set of each (/usr/bin/time -v). The rounds alternate between the tools and each
# figure is the best of its rounds, since the machine may be shared. It reports; it never fails
# and never runs in CI.
#
#   bench/pack_scale_bench.sh [BUILD_DIR]
#   Environment: PACK_SCALE_DIR (scratch folder, default under /tmp), PACK_SCALE_CASES (default
#   "mix files30k files100k big": a 1.2 GB mix of small and large files, 30,000 and 100,000
#   small files, one 4 GiB file), PACK_SCALE_ROUNDS (default 3), PACK_SCALE_BASELINE (another
#   trovel program, measured in the same rounds as "trovel (before)"; its manifest, store and
#   hash cache are compared with trovel's), PACK_SCALE_CASYNC_ROUNDS (default all: casync takes
#   minutes a case on a few cores, and may be measured in the first rounds only),
#   PACK_SCALE_KEEP=1 keeps the trees for a later run.
set -uo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
TROVEL=${TROVEL:-$BUILD/packer/trovel}
KEY="$SRC/tests/fixtures/keys/dev-manifest.seed.hex"
BASELINE=${PACK_SCALE_BASELINE:-}
ROUNDS=${PACK_SCALE_ROUNDS:-3}
CASYNC_ROUNDS=${PACK_SCALE_CASYNC_ROUNDS:-$ROUNDS}
CASES=${PACK_SCALE_CASES:-mix files30k files100k big}

for tool in casync python3 /usr/bin/time "$TROVEL" ${BASELINE:+"$BASELINE"}; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "pack_scale_bench: $tool not found; skipped"; exit 0; fi
done

W=${PACK_SCALE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/trovel-pack-scale.XXXXXX")}
mkdir -p "$W"
[ -n "${PACK_SCALE_KEEP:-}" ] || trap 'rm -rf "$W"' EXIT

. "$SRC/bench/measure.sh"
# timed COMMAND...: measures it and prints "SECONDS PEAK_KIB EXIT CPU%".
timed() { measure "$@"; cat "$W/last.time"; }

RESULTS="$W/results.txt"
: >"$RESULTS"
record() { echo "$1|$2|$3" >>"$RESULTS"; }

# generate CASE DIR: the three source trees of one case (kept when they are there already).
generate() {
  [ -f "$2/.done" ] && return
  rm -rf "$2"
  python3 "$SRC/bench/game_tree.py" case "$1" "$2" && touch "$2/.done"
}

# pack PROGRAM OUT [CACHE]: one trovel run into OUT.
pack() {
  local prog=$1 out=$2 cache=${3:-}
  timed "$prog" --shared "$G/shared" --windows-overlay "$G/windows" --macos-overlay "$G/macos" \
    --output "$out" --version 1.0.0 --chunk-store-base https://cdn.example/store/ --sign-key "$KEY" \
    ${cache:+--hash-cache "$cache"}
}

# same OUT_A OUT_B CACHE_A CACHE_B: whether two packs wrote the same manifest bytes (but for the
# createdAt line), the same store objects and the same hash-cache entries (keys, hashes and
# chunks: the identity of the file an entry was made from differs between two packs' trees, and
# older caches have none).
same() {
  python3 - "$@" <<'PY'
import json, os, sys
def load(out, cache):
    with open(os.path.join(out, "manifest-1.0.0.json"), "rb") as f:
        m = [line for line in f if not line.lstrip().startswith(b'"createdAt"')]
    objects = sorted((os.path.relpath(os.path.join(d, f), out), os.path.getsize(os.path.join(d, f)))
                     for d, _, fs in os.walk(os.path.join(out, "store")) for f in fs)
    with open(cache, "rb") as f:
        entries = json.load(f)
    return m, objects, {k: (v["hash"], v["chunks"]) for k, v in entries.items()}
print("same" if load(sys.argv[1], sys.argv[3]) == load(sys.argv[2], sys.argv[4]) else "DIFFERENT")
PY
}

for case in $CASES; do
  C="$W/$case"
  G="$C/game"
  mkdir -p "$C"
  echo "pack_scale_bench: $case: generating"
  generate "$case" "$G"
  python3 "$SRC/bench/game_tree.py" layout "$G" "$C/tree" 2>/dev/null || { rm -rf "$C/tree"; python3 "$SRC/bench/game_tree.py" layout "$G" "$C/tree"; }
  find "$G" -type f -exec cat {} + >/dev/null  # a warm page cache for every tool
  for round in $(seq "$ROUNDS"); do
    echo "pack_scale_bench: $case: round $round"
    rm -rf "$C/out" "$C/cache.json"; sync
    record "$case" "trovel" "$(pack "$TROVEL" "$C/out" "$C/cache.json")"
    sync
    record "$case" "trovel warm (hash cache)" "$(pack "$TROVEL" "$C/out" "$C/cache.json")"
    if [ -n "$BASELINE" ]; then
      rm -rf "$C/before"; sync
      record "$case" "trovel (before)" "$(pack "$BASELINE" "$C/before" "$C/cache-before.json")"
      sync
      record "$case" "trovel (before) warm" "$(pack "$BASELINE" "$C/before" "$C/cache-before.json")"
      [ "$round" = 1 ] && echo "pack_scale_bench: $case: manifest, store and hash cache beside the baseline's: $(same "$C/out" "$C/before" "$C/cache.json" "$C/cache-before.json")"
      rm -rf "$C/before" "$C/cache-before.json"
    fi
    rm -rf "$C/out" "$C/casync.castr" "$C/tree.caidx"; sync
    if [ "$round" -le "$CASYNC_ROUNDS" ]; then
      record "$case" "casync make" "$(timed casync make --store="$C/casync.castr" "$C/tree.caidx" "$C/tree")"
    fi
    rm -rf "$C/casync.castr" "$C/tree.caidx" "$C/copy"; sync
    record "$case" "cp + sync (plain copy)" "$(timed sh -c "cp -r '$G' '$C/copy' && sync")"
    rm -rf "$C/copy"
  done
  rm -rf "$C/tree" "$C/out" "$C/cache.json"
  [ -n "${PACK_SCALE_KEEP:-}" ] || rm -rf "$C"
done

python3 - "$RESULTS" "$ROUNDS" <<'PY'
import sys
best = {}
order = []
for line in open(sys.argv[1]):
    case, tool, m = line.rstrip("\n").split("|")
    t, kib, rc = m.split()[:3]
    key = (case, tool)
    if key not in best:
        order.append(key)
        best[key] = [float(t), int(kib), rc]
    else:
        b = best[key]
        b[0], b[1] = min(b[0], float(t)), max(b[1], int(kib))
        if rc != "0": b[2] = rc
print(f"\npack_scale_bench: best of {sys.argv[2]} alternating rounds (time; casync: of its rounds), highest peak memory")
print(f"  {'case':<10} {'tool':<26} {'time':>9} {'peak':>10}  ratio")
for case, tool in order:
    t, kib, rc = best[(case, tool)]
    cold = best.get((case, "trovel"), [0])[0]
    ratio = ""
    if tool == "trovel warm (hash cache)" and cold > 0:
        ratio = f"{t / cold * 100:5.1f}% of the cold pack"
    elif tool == "trovel (before) warm" and best.get((case, "trovel (before)")):
        ratio = f"{t / best[(case, 'trovel (before)')][0] * 100:5.1f}% of its cold pack"
    elif tool != "trovel" and t > 0 and not tool.startswith("trovel warm"):
        ratio = f"trovel {cold / t:5.2f}x"
    flag = "" if rc == "0" else f"  (exit {rc})"
    print(f"  {case:<10} {tool:<26} {t:8.2f}s {kib / 1024:8.1f}MB  {ratio}{flag}")
PY
exit 0
