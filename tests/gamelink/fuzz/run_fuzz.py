#!/usr/bin/env python3
"""Runs a fuzz target for a bounded time, starting from the messages the wire tests send (the
game link's target) or from the inputs tests/fuzz/seeds.py gives the target named SEEDS.
Exits non-zero on a crash, a leak, a time-out or a sanitizer report.

    run_fuzz.py FUZZER [SECONDS [SEEDS]]    (SECONDS: else BRIVANE_FUZZ_SECONDS, else 20)"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fuzz"))
import seeds as target_seeds  # noqa: E402
import wire  # noqa: E402


def main():
    fuzzer = sys.argv[1]
    seconds = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("BRIVANE_FUZZ_SECONDS", "20"))
    start = target_seeds.seeds(sys.argv[3]) if len(sys.argv) > 3 else wire.seeds()
    max_len = 16384 if len(sys.argv) > 3 else 8192  # archives need room for a few entries
    work = tempfile.mkdtemp(prefix="brv-fuzz-")
    try:
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        for i, seed in enumerate(start):
            with open(os.path.join(corpus, f"seed-{i:03d}"), "wb") as f:
                f.write(seed)
        artifacts = os.path.join(work, "artifacts") + os.sep
        os.makedirs(artifacts)
        cmd = [fuzzer, f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=2048", f"-max_len={max_len}",
               "-print_final_stats=1", f"-artifact_prefix={artifacts}", corpus]
        p = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
        found = sorted(os.listdir(artifacts))
        tail = "\n".join(p.stderr.splitlines()[-40:])
        if p.returncode != 0 or found:
            print(tail)
            for name in found:
                with open(os.path.join(artifacts, name), "rb") as f:
                    print(f"{name}: {f.read()[:512]!r}")
            print(f"fuzz: the target failed (exit {p.returncode})")
            return 1
        runs = [l for l in p.stderr.splitlines() if l.startswith("stat::number_of_executed_units")]
        print(f"fuzz: no failure in {seconds} s ({runs[0].split(':')[-1].strip() if runs else '?'} inputs)")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
