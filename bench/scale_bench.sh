#!/usr/bin/env bash
# Packing, installing and verifying at game scale, each beside its floors measured in the same run:
#   pack:    trovel                      beside  casync make of the same tree, and a plain copy of
#                                                the tree (cp -a + sync: the disk's pace for one
#                                                more copy of the bytes)
#   install: brivane game_install        beside  the two-write floor: parallel curl of the same
#                                                store objects + sync, then the laid-out tree
#                                                copied once more by 8 parallel cp into its
#                                                folders, made first, + sync (the store and the
#                                                game files are two durable copies); and casync
#                                                extract from a local store
#   verify:  brivane game_verify         beside  b3sum of the same game files, as many at once as
#                                                the launcher's verify uses threads (the CPUs of
#                                                the affinity mask; one big file: b3sum
#                                                --num-threads 8, and 1 thread)
# over generated trees: 30k, 100k and 300k small files (the 300k case's of 1 KB to 4 KiB, a
# manifest of about 195 MB), one big file (4 GiB and 2 GiB) and a 1.2 GB mix.
# Times are wall clock, memory the peak resident set (/usr/bin/time -v); the release is served by
# nginx on a loopback port from a warm page cache. Install and verify are measured in alternating
# rounds (each tool once per round, in turn) and the best time of each is shown, with the largest
# peak memory of its rounds. It reports and never runs in CI; a peer that fails (a floor timed
# on a partial copy would flatter nothing) stops it with its error and a non-zero exit.
#
#   bench/scale_bench.sh [--quick] [BUILD_DIR]
#     default: 30k, 100k and 300k files, one 4 GiB and one 2 GiB file, a 1.2 GB mix
#     --quick: 3k and 30k files, one 1 GiB file, a 1 GB mix (a few minutes)
#   Environment: SCALE_BENCH_DIR (scratch folder, default under /tmp), SCALE_BENCH_CASES (names
#   of the cases to run, e.g. "big mix": files3k, files30k, files100k, files300k, big, big2g, mix),
#   SCALE_BENCH_BIG_MIB and SCALE_BENCH_MIX_MB (sizes of the big file and of the mix),
#   SCALE_BENCH_CASYNC=0 (leaves casync out: on a busy machine it takes minutes a case),
#   SCALE_BENCH_ROUNDS (alternating rounds of install and verify, default 3; verify's alone:
#   SCALE_BENCH_VERIFY_ROUNDS, default the same: verify is cheap beside install), SCALE_BENCH_KEEP=1
#   keeps the scratch folder, SCALE_BENCH_SMALL_MAX (largest small file in bytes, default 69000:
#   smaller shows the memory per file of many files on little disk), SCALE_BENCH_BASELINE (a
#   build folder of an earlier tree: its trovel and harness are measured in the same run, as
#   "trovel (before)" and "brivane (before)").
set -uo pipefail

QUICK=0
if [ "${1:-}" = "--quick" ]; then QUICK=1; shift; fi
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
HARNESS=${HARNESS:-$BUILD/tools/brivane-harness/brivane-harness}
TROVEL=${TROVEL:-$BUILD/packer/trovel}
KEY="$SRC/tests/fixtures/keys/dev-manifest.seed.hex"
BASELINE=${SCALE_BENCH_BASELINE:-}
if [ -n "$BASELINE" ] && { [ ! -x "$BASELINE/packer/trovel" ] || [ ! -x "$BASELINE/tools/brivane-harness/brivane-harness" ]; }; then
  echo "scale_bench: no trovel and harness in $BASELINE; the baseline is skipped"; BASELINE=""
fi

for tool in nginx casync curl b3sum python3 /usr/bin/time "$HARNESS" "$TROVEL"; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "scale_bench: $tool not found; skipped"; exit 0; fi
done

if [ $QUICK -eq 1 ]; then
  DEFAULT_CASES="files3k files30k big mix"; BIG_MIB=1024; MIX_MB=1000
else
  DEFAULT_CASES="files30k files100k files300k big big2g mix"; BIG_MIB=4096; MIX_MB=1200
fi
CASES=${SCALE_BENCH_CASES:-$DEFAULT_CASES}
BIG_MIB=${SCALE_BENCH_BIG_MIB:-$BIG_MIB}
MIX_MB=${SCALE_BENCH_MIX_MB:-$MIX_MB}
ROUNDS=${SCALE_BENCH_ROUNDS:-3}
VERIFY_ROUNDS=${SCALE_BENCH_VERIFY_ROUNDS:-$ROUNDS}

W=${SCALE_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/brivane-scale-bench.XXXXXX")}
mkdir -p "$W"
chmod 755 "$W"  # nginx workers may run as another user
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; fi
  [ -n "${SCALE_BENCH_KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT

P=$(python3 -c 'import os; n=len(os.sched_getaffinity(0)); print(min(max(n,2),16))')
CPUS=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')

. "$SRC/bench/measure.sh"

RESULTS="$W/results.txt"
: >"$RESULTS"
# record CASE WHAT TOOL: appends the last measurement.
record() { echo "$1|$2|$3|$(cat "$W/last.time")" >>"$RESULTS"; }
# record_peer CASE WHAT TOOL: the same for a peer, which must succeed: its figure is the yardstick.
record_peer() {
  record "$@"
  local rc
  rc=$(cut -d' ' -f3 "$W/last.time")
  if [ "$rc" != 0 ]; then
    echo "scale_bench: $1: $3 failed (exit $rc); stopping:" >&2
    tail -5 "$W/cmd.err" >&2
    exit 1
  fi
}

. "$SRC/bench/loopback_server.sh"
start_loopback_server

# generate CASE DIR: the three source trees of one case (300k files of 1 KB to 4 KiB: the
# manifest is what that case measures, and its files fit on a small disk).
generate() {
  local small_max=${SCALE_BENCH_SMALL_MAX:-69000}
  if [ "$1" = files300k ] && [ "$small_max" -gt 4096 ]; then small_max=4096; fi
  python3 "$SRC/bench/game_tree.py" case "$1" "$2" "$BIG_MIB" "$MIX_MB" "$small_max"
}

run_case() {
  local case=$1 C="$W/$1"
  rm -rf "$C" "$W/www/$case"
  mkdir -p "$C" "$W/www/$case"
  echo "scale_bench: $case: generating"
  generate "$case" "$C/game"

  echo "scale_bench: $case: packing"
  sync
  measure "$TROVEL" --shared "$C/game/shared" --windows-overlay "$C/game/windows" --macos-overlay "$C/game/macos" \
    --output "$W/www/$case" --version 1.0.0 --chunk-store-base "$BASE/$case/store/" --sign-key "$KEY"
  record "$case" pack trovel
  [ "$(cut -d' ' -f3 "$W/last.time")" = 0 ] || { tail -3 "$W/cmd.err"; return; }
  if [ -n "$BASELINE" ]; then
    sync
    measure "$BASELINE/packer/trovel" --shared "$C/game/shared" --windows-overlay "$C/game/windows" --macos-overlay "$C/game/macos" \
      --output "$C/before-out" --version 1.0.0 --chunk-store-base "$BASE/$case/store/" --sign-key "$KEY"
    record "$case" pack "trovel (before)"
    # The same manifest but for the time it was made, and the same store.
    cmp -s <(grep -v '"createdAt"' "$C/before-out/manifest-1.0.0.json") <(grep -v '"createdAt"' "$W/www/$case/manifest-1.0.0.json") \
      || echo "scale_bench: $case: the manifests before and after differ"
    diff -r -q "$C/before-out/store" "$W/www/$case/store" >/dev/null || echo "scale_bench: $case: the stores before and after differ"
    rm -rf "$C/before-out"
  fi

  # The tree as the launcher lays it out, for casync and the copies (hard links: no second copy).
  python3 "$SRC/bench/game_tree.py" layout "$C/game" "$C/tree"
  if [ "${SCALE_BENCH_CASYNC:-1}" != 0 ]; then
    measure casync make --store="$C/casync.castr" "$C/tree.caidx" "$C/tree"
    record_peer "$case" pack "casync make"
  fi
  sync
  measure sh -c "cp -a '$C/game' '$C/plain-copy' && sync"
  record_peer "$case" pack "plain copy + sync"
  rm -rf "$C/plain-copy"
  chmod -R a+rX "$W/www"
  curl_config "$W/www/$case/store" "$BASE/$case/store" "$C/curl-out" >"$C/curl.cfg"
  (cd "$C/tree" && find . -type f -print0) >"$C/tree.files"
  (cd "$C/tree" && find . -mindepth 1 -type d -print0) >"$C/tree.dirs"
  local per_cp=$(( $(tr -cd '\0' <"$C/tree.files" | wc -c) / 8 + 1 ))
  sync

  local round
  for round in $(seq "$ROUNDS"); do
    # The two-write floor: every store object fetched by parallel curl and flushed, then the
    # game tree written once more by 8 parallel cp and flushed. The folders are made first, in
    # one pass: parallel cp --parents racing to make the same folder fails.
    mkdir -p "$C/curl-out" "$C/copy-out"
    measure sh -c "curl --silent --show-error --fail --parallel --parallel-max $P --config '$C/curl.cfg' && sync &&
      cd '$C/copy-out' && xargs -0 mkdir -p <'$C/tree.dirs' &&
      cd '$C/tree' && xargs -0 -P 8 -n $per_cp cp --parents -t '$C/copy-out' <'$C/tree.files' && sync"
    record_peer "$case" install "two-write floor"
    rm -rf "$C/curl-out" "$C/copy-out"
    sync

    if [ "$round" = 1 ] && [ "${SCALE_BENCH_CASYNC:-1}" != 0 ]; then
      measure sh -c "casync extract --store='$C/casync.castr' '$C/tree.caidx' '$C/casync-out' && sync"
      record_peer "$case" install "casync extract"
      rm -rf "$C/casync-out"
      sync
    fi

    rm -rf "$C/install" "$C/home" && mkdir -p "$C/home"
    measure env HOME="$C/home" NO_COLOR=1 BRIVANE_GAME_INSTALL_DIR="$C/install" \
      BRIVANE_GAME_MANIFEST_URL="$BASE/$case/manifest-1.0.0.json" "$HARNESS" invoke game_install '{"channel":"live"}'
    record "$case" install brivane
    [ "$(cut -d' ' -f3 "$W/last.time")" = 0 ] || tail -2 "$W/cmd.out"
    sync
    if [ -n "$BASELINE" ]; then
      rm -rf "$C/install-before" "$C/home-before" && mkdir -p "$C/home-before"
      measure env HOME="$C/home-before" NO_COLOR=1 BRIVANE_GAME_INSTALL_DIR="$C/install-before" \
        BRIVANE_GAME_MANIFEST_URL="$BASE/$case/manifest-1.0.0.json" "$BASELINE/tools/brivane-harness/brivane-harness" \
        invoke game_install '{"channel":"live"}'
      record "$case" install "brivane (before)"
      if [ "$round" = 1 ] && ! diff -r -q --no-dereference "$C/install" "$C/install-before" >/dev/null; then
        echo "scale_bench: $case: the installed trees before and after differ"
      fi
      sync
    fi
  done

  # Verify: the installed game files (not the store), warm in the page cache.
  (cd "$C/install" && find Dofus.app -type f -print0) >"$C/game.files"
  local per_b3=$(( $(tr -cd '\0' <"$C/game.files" | wc -c) / CPUS + 1 ))
  (cd "$C/install" && xargs -0 cat <"$C/game.files" >/dev/null)
  if [ "$case" = big ] || [ "$case" = big2g ]; then
    local file="$C/install/Dofus.app/Contents/Resources/data/big.d2p"
    measure b3sum --num-threads 8 "$file"
    [ "$(cut -d' ' -f1 "$W/cmd.out")" = "$(python3 -c "
import json; m = json.load(open('$C/install/installed-manifest.json'))
print(max(m['blobs'], key=lambda b: b['size'])['hash'][3:])")" ] || echo "scale_bench: b3sum and the manifest disagree on big.d2p"
    measure b3sum --num-threads 1 "$file"
    record_peer "$case" verify "b3sum 1 thread"
  fi
  for round in $(seq "$VERIFY_ROUNDS"); do
    if [ "$case" = big ] || [ "$case" = big2g ]; then
      measure b3sum --num-threads 8 "$C/install/Dofus.app/Contents/Resources/data/big.d2p"
      record_peer "$case" verify "b3sum 8 threads"
    else
      measure sh -c "cd '$C/install' && xargs -0 -P $CPUS -n $per_b3 b3sum --num-threads 1 <'$C/game.files' >/dev/null"
      record_peer "$case" verify "b3sum, $CPUS at once"
    fi
    measure env HOME="$C/home" NO_COLOR=1 BRIVANE_GAME_INSTALL_DIR="$C/install" \
      "$HARNESS" invoke game_verify '{"channel":"live"}'
    record "$case" verify brivane
    grep -q '"mismatches":0' "$W/cmd.out" || { echo "scale_bench: $case: verify did not pass"; tail -2 "$W/cmd.out"; }
    if [ -n "$BASELINE" ]; then
      measure env HOME="$C/home" NO_COLOR=1 BRIVANE_GAME_INSTALL_DIR="$C/install" \
        "$BASELINE/tools/brivane-harness/brivane-harness" invoke game_verify '{"channel":"live"}'
      record "$case" verify "brivane (before)"
    fi
  done
  [ -n "${SCALE_BENCH_KEEP:-}" ] || rm -rf "$C" "$W/www/$case"
}

for c in $CASES; do run_case "$c"; done

python3 - "$RESULTS" "$P" "$ROUNDS" "$VERIFY_ROUNDS" <<'PY'
import sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1]) if line.strip()]
print(f"\nscale_bench: wall clock (best of {sys.argv[3]} alternating rounds, {sys.argv[4]} for verify) and peak memory (largest), parallelism {sys.argv[2]}")
print(f"  {'case':<10} {'what':<8} {'tool':<24} {'time':>9} {'peak':>10} {'cpus':>5}  ratio")
best, order = {}, []
for case, what, tool, m in rows:
    t, kib, rc, cpu = m.split()
    key = (case, what, tool)
    if key not in best:
        order.append(key)
        best[key] = [float(t), int(kib), rc, cpu]
    else:
        b = best[key]
        if float(t) < b[0]:
            b[0], b[3] = float(t), cpu
        b[1] = max(b[1], int(kib))
        if rc != "0":
            b[2] = rc
for key in order:
    case, what, tool = key
    t, kib, rc, cpu = best[key]
    ours = best.get((case, what, "trovel" if what == "pack" else "brivane"))
    peer = tool.endswith("(before)") or not tool.startswith(("trovel", "brivane"))
    ratio = f"ours {ours[0] / t:5.2f}x" if ours is not None and t > 0 and peer else ""
    flag = "" if rc == "0" else f"  (exit {rc})"
    print(f"  {case:<10} {what:<8} {tool:<24} {t:8.2f}s {kib / 1024:8.1f}MB {int(cpu) / 100:5.2f}  {ratio}{flag}")
PY
exit 0
