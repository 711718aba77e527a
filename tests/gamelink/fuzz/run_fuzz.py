#!/usr/bin/env python3
"""Runs the game link fuzz target for a bounded time, starting from the messages the wire tests
send. Exits non-zero on a crash, a leak, a time-out or a sanitizer report.

    run_fuzz.py FUZZER [SECONDS]    (SECONDS: else BRIVANE_FUZZ_SECONDS, else 20)"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import wire  # noqa: E402


def main():
    fuzzer = sys.argv[1]
    seconds = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("BRIVANE_FUZZ_SECONDS", "20"))
    work = tempfile.mkdtemp(prefix="brv-fuzz-")
    try:
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        for i, seed in enumerate(wire.seeds()):
            with open(os.path.join(corpus, f"seed-{i:03d}"), "wb") as f:
                f.write(seed)
        artifacts = os.path.join(work, "artifacts") + os.sep
        os.makedirs(artifacts)
        cmd = [fuzzer, f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=2048", "-max_len=8192",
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
