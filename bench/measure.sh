# Sourced by the benchmarks. measure COMMAND...: runs it under /usr/bin/time -v, its output in
# "$W/cmd.out" and "$W/cmd.err", and leaves "SECONDS PEAK_KIB EXIT CPU%" in "$W/last.time".
measure() {
  /usr/bin/time -v -o "$W/time.raw" "$@" >"$W/cmd.out" 2>"$W/cmd.err"
  local rc=$?
  python3 - "$W/time.raw" "$rc" >"$W/last.time" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text)
peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
cpu = re.search(r"Percent of CPU this job got: (\d+)%", text)
secs = 0.0
if wall:
    for part in wall.group(1).split(":"):
        secs = secs * 60 + float(part)
print(f"{secs:.3f} {peak.group(1) if peak else 0} {sys.argv[2]} {cpu.group(1) if cpu else 0}")
PY
}
