#!/usr/bin/env bash
# Install throughput: a release of about 1.5 GB packed by trovel and served by nginx on a
# loopback port, installed by the launcher's back end (brivane-harness game_install), beside
#   (a) parallel curl fetching the same store objects into a folder (the network floor), and
#   (b) `casync extract` of the same game tree from a casync store on the same server.
# It reports; it never fails a build.
#
#   bench/install_bench.sh [BUILD_DIR]      (SIZE_MB=1536 by default)
set -uo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
HARNESS=${HARNESS:-$BUILD/tools/brivane-harness/brivane-harness}
TROVEL=${TROVEL:-$BUILD/packer/trovel}
SIZE_MB=${SIZE_MB:-1536}

for tool in nginx casync curl python3 "$HARNESS" "$TROVEL"; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "install_bench: $tool not found; skipped"; exit 0; fi
done

W=$(mktemp -d "${TMPDIR:-/tmp}/brivane-install-bench.XXXXXX")
chmod 755 "$W"  # nginx workers may run as another user
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; fi
  rm -rf "$W"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }

echo "install_bench: generating a ${SIZE_MB} MiB game build in $W"
PYTHONPATH="$SRC/bench" python3 - "$W/game" "$SIZE_MB" <<'PY'
import sys
from functools import partial
import game_tree
root, size_mb = sys.argv[1], int(sys.argv[2])
put = partial(game_tree.put, root)
small_total = size_mb * 1024 * 1024 // 8          # an eighth in small files (bundled)
big_total = size_mb * 1024 * 1024 - small_total  # the rest in large files (chunked)
for i in range(small_total // (96 * 1024)):
    put(f"shared/ui/assets/{i % 40}/file{i}.bin", 96 * 1024)
big = 48 << 20
for i in range(big_total // big):
    put(f"shared/data/pack{i}.d2p", big)
put("shared/DofusInvoker.swf", 4 << 20)
game_tree.overlays(root)
PY

. "$SRC/bench/loopback_server.sh"
start_loopback_server

echo "install_bench: packing with trovel"
t0=$(now)
"$TROVEL" --shared "$W/game/shared" --windows-overlay "$W/game/windows" --macos-overlay "$W/game/macos" \
  --output "$W/www" --version 1.0.0 --chunk-store-base "$BASE/store/" \
  --sign-key "$SRC/tests/fixtures/keys/dev-manifest.seed.hex" >/dev/null 2>"$W/trovel.log" || { cat "$W/trovel.log"; exit 0; }
t1=$(now)
OBJECTS=$(find "$W/www/store" -type f | wc -l)
STORE_BYTES=$(du -sb "$W/www/store" | cut -f1)
echo "install_bench: $OBJECTS store objects, $STORE_BYTES bytes (packed in $(secs "$t0" "$t1") s)"

# The same tree as the launcher installs it, for casync (hard links: no second copy).
python3 "$SRC/bench/game_tree.py" layout "$W/game" "$W/tree"
echo "install_bench: making the casync store"
casync make --store="$W/www/casync.castr" "$W/www/tree.caidx" "$W/tree" >/dev/null 2>"$W/casync-make.log" \
  || { cat "$W/casync-make.log"; exit 0; }
chmod -R a+rX "$W/www"
CASYNC_CHUNKS=$(find "$W/www/casync.castr" -type f | wc -l)

P=$(python3 -c 'import os; n=len(os.sched_getaffinity(0)); print(min(max(n,2),16))')
sync

# (a) parallel curl: every store object into a folder.
mkdir -p "$W/curl-out"
curl_config "$W/www/store" "$BASE/store" "$W/curl-out" >"$W/curl.cfg"
t0=$(now)
curl --silent --no-progress-meter --fail --parallel --parallel-max "$P" --config "$W/curl.cfg"
rc_curl=$?
t1=$(now)
T_CURL=$(secs "$t0" "$t1")
rm -rf "$W/curl-out"

# (b) casync extract of the same tree from the same server.
t0=$(now)
casync extract --store="$BASE/casync.castr" "$BASE/tree.caidx" "$W/casync-out" >/dev/null 2>"$W/casync-extract.log"
rc_casync=$?
t1=$(now)
T_CASYNC=$(secs "$t0" "$t1")
rm -rf "$W/casync-out"

# The launcher: a fresh install through the command bridge.
mkdir -p "$W/home"
t0=$(now)
HOME="$W/home" NO_COLOR=1 BRIVANE_GAME_MANIFEST_URL="$BASE/manifest-1.0.0.json" \
  "$HARNESS" invoke game_install '{"channel":"live"}' 2>"$W/install.err" \
  | python3 -c '
import json, sys, time
for line in sys.stdin:
    j = json.loads(line)
    j["t"] = time.time()
    print(json.dumps(j), flush=True)
' >"$W/install.out"
rc_install=${PIPESTATUS[0]}
t1=$(now)
T_INSTALL=$(secs "$t0" "$t1")
T_DOWNLOAD=$(python3 - "$W/install.out" "$t0" <<'PY'
import json, sys
t0 = float(sys.argv[2])
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("payload", {}).get("state", {}).get("kind") == "verifying":
        print(f"{j['t'] - t0:.2f}")
        break
else:
    print("0")
PY
)
[ $rc_install -eq 0 ] || tail -3 "$W/install.out"
[ -n "${BENCH_KEEP_LOG:-}" ] && cp "$W/install.err" "$BENCH_KEEP_LOG"

python3 - "$STORE_BYTES" "$T_INSTALL" "$T_CURL" "$T_CASYNC" "$rc_install" "$rc_curl" "$rc_casync" "$OBJECTS" "$CASYNC_CHUNKS" "$P" "$T_DOWNLOAD" <<'PY'
import sys
b, ti, tc, tk = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ri, rc, rk, objs, kchunks, p, td = sys.argv[5:]
td = float(td)
mb = b / 1048576
def row(name, t, rcode, extra):
    rate = f"{mb / t:8.1f} MiB/s" if t > 0 else "      n/a"
    flag = "" if rcode == "0" else f"  (exit {rcode})"
    print(f"  {name:<34} {t:8.2f} s  {rate}  {extra}{flag}")
print(f"install_bench: {mb:.0f} MiB release, {objs} store objects, parallelism {p}")
row("brivane game_install (full run)", ti, ri, "download + verify + assemble + gc")
row("  of which start + download stage", td, ri, "manifest, plan, fetch, check, write, fsync, re-read")
row("parallel curl, same objects", tc, rc, f"--parallel-max {p}")
row("casync extract, same tree", tk, rk, f"{kchunks} casync chunks")
if ti > 0:
    print(f"  install vs parallel curl: {ti / tc:.2f}x the time (goal: within 1.5x); download stage alone {td / tc:.2f}x")
    print(f"  casync vs install:        {tk / ti:.2f}x slower (goal: at least 5x)")
PY
exit 0
