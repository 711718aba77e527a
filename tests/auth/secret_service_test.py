#!/usr/bin/env python3
"""The Secret Service credential store for real: the credential store test program runs inside
a private D-Bus session with a freshly unlocked gnome-keyring, and once more without any
session bus, where writes must fail (no plaintext fallback)."""
import os
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ.get("BRIVANE_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "tests", "test_auth_credential_store_test")


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "GNOME_KEYRING", "XDG_", "DISPLAY", "WAYLAND"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=home, XDG_DATA_HOME=os.path.join(home, "data"))
    return env


def main():
    missing = [p for p in ("dbus-run-session", "gnome-keyring-daemon") if not shutil.which(p)]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/setup-deps installs them)")
        return 0
    if not os.access(PROGRAM, os.X_OK):
        print(f"FAIL: {PROGRAM} is missing")
        return 1
    home = tempfile.mkdtemp(prefix="brv-keyring-")
    try:
        env = clean_env(home)
        env["BRIVANE_SECRET_SERVICE_SESSION"] = "1"
        script = ('printf brivane | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; '
                  'exec "$0" --gtest_filter=SecretServiceStore.RoundTrip')
        r = subprocess.run(["dbus-run-session", "--", "sh", "-c", script, PROGRAM], env=env,
                           capture_output=True, text=True, timeout=120)
        sys.stdout.write(r.stdout)
        if r.returncode == 77:
            print("SKIP: gnome-keyring-daemon could not start:\n" + r.stderr)
            return 0
        if r.returncode != 0 or "[  PASSED  ] 1 test" not in r.stdout:
            sys.stdout.write(r.stderr)
            print("FAIL: the Secret Service round trip failed")
            return 1

        env = clean_env(home)
        env["BRIVANE_SECRET_SERVICE_ABSENT"] = "1"
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-bus-here")
        r = subprocess.run([PROGRAM, "--gtest_filter=SecretServiceStore.WritesFailWithoutAService"], env=env,
                           capture_output=True, text=True, timeout=120)
        sys.stdout.write(r.stdout)
        if r.returncode != 0 or "[  PASSED  ] 1 test" not in r.stdout:
            sys.stdout.write(r.stderr)
            print("FAIL: a store without a Secret Service must refuse writes")
            return 1
        print("PASS")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
