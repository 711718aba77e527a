"""Install runs that do not end well: killed with SIGKILL at three points, an uninstall from a
second process during a run, and a disk that fills up during an update. Afterwards uninstall
leaves nothing of the launcher's, the next run starts clean, and the installed release still
verifies and can be repaired."""
import errno
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402

LAUNCHER_TEMP = re.compile(r"(^[0-9a-f]{64}\.\d+\.\d+\.tmp$)|(^\..+\.\d+\.\d+\.brivane-tmp$)|(^\..+\.brivane-untar$)")


def launcher_temporaries(root):
    out = []
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            if LAUNCHER_TEMP.match(n) or n.endswith(".json.tmp"):
                out.append(os.path.relpath(os.path.join(d, n), root))
    return out


def tree(root, folders=True):
    """Every file (and folder) below root, relative, with file sizes."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs if folders else ():
            out[os.path.relpath(os.path.join(d, n), root) + "/"] = None
        for n in files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = os.lstat(p).st_size
    return out


def wait_for_first_object(proc):
    """Reads a run's output until its first store object is stored."""
    for line in proc.stdout:
        ev = json.loads(line)
        if ev.get("event") == "game://status" and (ev["payload"]["progress"] or {}).get("chunksDone", 0) >= 1:
            return
    raise AssertionError("the run ended before it stored an object")


class Interrupted(u.InstallCase):
    def setUp(self):
        super().setUp()
        # Big enough for several store objects, so that a run is killed with objects in flight.
        self.m = self.rel.publish("1.0.0", big_size=6 * 1024 * 1024)

    def env(self, **extra):
        return self.rel.env(self.home, **extra)

    def call(self, name, env, timeout=180):
        return u.invoke(self.home, name, {"channel": "live"}, env=env, timeout=timeout)

    def start_install(self, env, prefix=()):
        cmd = list(prefix) + [os.environ["BRIVANE_HARNESS"], "invoke", "game_install", json.dumps({"channel": "live"})]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                                cwd=self.home.dir)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        return proc

    def kill_after_first_object(self, env):
        """A run whose objects come slowly, killed once the first one is stored."""
        self.rel.site.set_route("GET /store/*", {"delay": 0.4, "static": True})
        proc = self.start_install(env)
        wait_for_first_object(proc)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=60)
        self.rel.site.set_route("GET /store/*", {"static": True})
        self.assertEqual(proc.returncode, -signal.SIGKILL)

    def kill_on_touch(self, env, path, calls):
        """A run killed by SIGKILL at its first `calls` system call that names `path`."""
        self.kill_on_call(env, calls, only=["-P", path])

    def kill_on_call(self, env, calls, nth=1, only=()):
        """A run killed by SIGKILL at the `nth` `calls` system call of one of its threads."""
        strace = ["strace", "-f", "-qq", "-o", os.devnull, *only, "-e", "trace=" + calls,
                  "-e", f"inject={calls}:signal=KILL:when={nth}"]
        proc = self.start_install(env, prefix=strace)
        out = proc.stdout.read()
        proc.wait(timeout=120)
        self.assertNotIn('"ok"', out, "the run was not interrupted")
        self.assertIn("verifying", out)

    def interrupt(self, point, root, env):
        content = self.home.content_root(root)
        if point == "download":
            self.kill_after_first_object(env)
        elif point == "assembly":
            # Killed as the first game file is given its mode, with others being written at the
            # same time (only assembly sets modes).
            self.kill_on_call(env, "fchmod")
            self.assertTrue(os.path.exists(os.path.join(root, "pending-destinations.json")))
            self.assert_files_right_or_absent(root)
        elif point == "flush":
            # Every file of the first batch written under its temporary name, none renamed yet.
            self.kill_on_call(env, "syncfs")
            self.assertTrue(launcher_temporaries(root))
            self.assert_files_right_or_absent(root)
        elif point == "renamed":
            # Killed at the flush after the first batch was renamed into place.
            self.kill_on_call(env, "syncfs", nth=2)
            self.assert_files_right_or_absent(root)
        else:
            # Every game file is in place; killed as the installed manifest's temporary is created.
            self.kill_on_touch(env, os.path.join(root, "installed-manifest.json.tmp"), "openat,open")
            for path, blob in u.macos_destinations(self.m):
                self.assertEqual(u.b3(os.path.join(root, path)), blob["hash"], path)
        self.assertFalse(os.path.exists(os.path.join(root, "installed-manifest.json")))

    def assert_files_right_or_absent(self, root):
        """No game file stands under its name with other bytes than the release's."""
        for path, blob in u.macos_destinations(self.m):
            file = os.path.join(root, path)
            if os.path.lexists(file):
                self.assertEqual(u.b3(file), blob["hash"], path)

    def test_killed_then_uninstalled_leaves_nothing_then_installs_cleanly(self):
        n = len(list(u.macos_destinations(self.m)))
        for point in ("download", "assembly", "flush", "renamed", "manifest"):
            for chosen in (False, True):
                with self.subTest(point=point, chosen_folder=chosen):
                    if chosen:
                        root = tempfile.mkdtemp(prefix="Games-", dir=self.home.dir)
                        with open(os.path.join(root, "notes.txt"), "w") as f:
                            f.write("the player's")
                        env = self.env(BRIVANE_GAME_INSTALL_DIR=root)
                    else:
                        root = self.home.live_root()
                        env = self.env()
                    self.interrupt(point, root, env)

                    r = self.call("game_uninstall", env)
                    self.assertEqual(r.returncode, 0, r.lines)
                    if chosen:
                        self.assertEqual(tree(root), {"notes.txt": 12})
                    else:
                        self.assertFalse(os.path.lexists(root))

                    self.assertEqual(self.call("game_install", env).returncode, 0)
                    self.assertEqual(self.call("game_verify", env).ok, {"checked": n, "mismatches": 0})
                    self.assertEqual(launcher_temporaries(root), [])
                    self.assertEqual(self.call("game_uninstall", env).returncode, 0)

    def test_an_update_killed_while_publishing_leaves_the_old_release_or_an_update(self):
        root = self.home.live_root()
        old_url = self.rel.manifest_url
        self.assertEqual(self.call("game_install", self.env()).returncode, 0)
        n = len(list(u.macos_destinations(self.m)))
        new = self.rel.publish("1.0.1", big_size=7 * 1024 * 1024)
        old_env = self.home.env(BRIVANE_GAME_MANIFEST_URL=old_url)
        for nth, renamed in ((1, False), (2, True)):
            with self.subTest(renamed=renamed):
                self.kill_on_call(self.env(), "syncfs", nth=nth)
                # The installed release is still the old one: intact before the renames,
                # after them its changed files are found and the status asks for the update.
                verified = self.call("game_verify", old_env).ok
                self.assertEqual(verified["checked"], n)
                self.assertEqual(verified["mismatches"] > 0, renamed)
                status = u.invoke(self.home, "game_status", {"channel": None}, env=self.env()).ok
                self.assertEqual(status["state"]["kind"], "update")
                for path, blob in u.macos_destinations(new):
                    file = os.path.join(root, path)
                    old_hashes = [b["hash"] for b in self.m["blobs"] for d in b["destinations"] if d["path"] == path]
                    self.assertIn(u.b3(file), [blob["hash"], *old_hashes], path)
                # Restore the old release for the next point.
                self.assertEqual(self.call("game_install", old_env).returncode, 0)
        self.assertEqual(self.call("game_install", self.env()).returncode, 0)
        self.assertEqual(self.call("game_verify", self.env()).ok, {"checked": n, "mismatches": 0})
        self.assertEqual(launcher_temporaries(root), [])

    def test_the_next_run_removes_what_a_killed_run_left(self):
        root = self.home.live_root()
        self.kill_after_first_object(self.env())
        # What an earlier killed run of another process left in the store and beside the files.
        shard = os.path.join(root, "_cas", "ab")
        os.makedirs(shard, exist_ok=True)
        stale = [os.path.join(shard, "ab" * 32 + ".4120.7.tmp"),
                 os.path.join(self.home.content_root(root), "data", ".big.d2p.4120.3.brivane-tmp"),
                 os.path.join(self.home.content_root(root), "data", ".maps.tar.brivane-untar", "x")]
        for p in stale:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"left over")
        mine = os.path.join(self.home.content_root(root), "data", "my.notes.tmp")
        with open(mine, "w") as f:
            f.write("not the launcher's")

        r = self.call("game_install", self.env())
        self.assertEqual(r.returncode, 0, r.lines)
        self.assertEqual(launcher_temporaries(root), [])
        self.assertTrue(os.path.exists(mine))
        self.assertTrue(u.records(self.home, "removed leftover temporaries"))

    def test_uninstall_from_another_process_waits_for_the_run(self):
        root = tempfile.mkdtemp(prefix="Games-", dir=self.home.dir)
        env = self.env(BRIVANE_GAME_INSTALL_DIR=root)
        self.rel.site.set_route("GET /store/*", {"delay": 0.3, "static": True})
        proc = self.start_install(env)
        wait_for_first_object(proc)
        r = self.call("game_uninstall", env)
        proc.stdout.read()
        self.assertEqual(proc.wait(timeout=120), 0, "the uninstall must wait for the run, not break it")
        self.assertEqual(r.returncode, 0, r.lines)
        self.assertEqual(tree(root), {})
        self.assertEqual(self.call("game_verify", env).err, "no installed manifest")


class FullDisk(u.InstallCase):
    """An update on a small volume that another program fills while the update downloads."""

    def setUp(self):
        self.mnt = u.small_volume(self, "size=400m")
        super().setUp()

    def free(self):
        st = os.statvfs(self.mnt)
        return st.f_bavail * st.f_frsize

    def fill_leaving(self, room):
        """Fills the volume until `room` bytes are free. The update may write meanwhile, so the free
        space is read again before each block, and a block its writes left no room for ends the
        filling a little short instead."""
        block = b"\0" * (4 * 1024 * 1024)
        with open(os.path.join(self.mnt, "filler"), "wb", buffering=0) as f:
            while (left := self.free() - room) > 0:
                try:
                    f.write(block[:min(left, len(block))])
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    f.truncate(max(0, os.fstat(f.fileno()).st_size - room))
                    return

    def test_failed_update_leaves_the_installed_release_verifiable_and_repairable(self):
        root = os.path.join(self.mnt, "game")
        old = self.rel.publish("1.0.0")
        old_url = self.rel.manifest_url
        env = self.rel.env(self.home, BRIVANE_GAME_INSTALL_DIR=root)
        call = lambda name, **e: u.invoke(self.home, name, {"channel": "live"}, env=dict(env, **e), timeout=180)
        self.assertEqual(call("game_install").returncode, 0)
        n = len(list(u.macos_destinations(old)))
        before = tree(root, folders=False)

        self.rel.publish("1.0.1", big_size=12 * 1024 * 1024)
        # The objects are held back until the volume is full, however long the filling takes on a
        # busy machine.
        self.rel.site.set_route("GET /store/*", {"static": True, "hold": "full-disk"})
        cmd = [os.environ["BRIVANE_HARNESS"], "invoke", "game_install", json.dumps({"channel": "live"})]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                env=dict(env, BRIVANE_GAME_MANIFEST_URL=self.rel.manifest_url), cwd=self.home.dir)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        first = json.loads(proc.stdout.readline())
        self.assertEqual(first["payload"]["state"]["kind"], "downloading", first)
        # The disk gate has passed; now another program leaves 2 MiB free.
        self.fill_leaving(2 * 1024 * 1024)
        self.rel.release_held("full-disk")
        lines = [json.loads(l) for l in proc.stdout]
        proc.wait(timeout=180)
        proc.stdout.close()
        self.assertEqual(proc.returncode, 1)
        err = lines[-1]["err"]
        self.assertEqual(err, f"the disk holding {root} is full")
        self.assertIn("No space left on device", json.dumps(u.records(self.home, "install failed")))

        # Nothing of the failed run stays: the root is as the installed release left it.
        self.assertEqual(tree(root, folders=False), before)
        self.assertGreaterEqual(self.free(), 2 * 1024 * 1024 - 64 * 1024)
        self.assertEqual(call("game_verify").ok, {"checked": n, "mismatches": 0})

        # And the installed release can be repaired on what is left of the disk.
        self.rel.site.set_route("GET /store/*", {"static": True})
        os.remove(os.path.join(self.home.content_root(root), "DofusInvoker.swf"))
        self.assertEqual(call("game_verify").ok, {"checked": n, "mismatches": 1})
        r = call("game_install", BRIVANE_GAME_MANIFEST_URL=old_url)
        self.assertEqual(r.returncode, 0, r.lines)
        self.assertEqual(call("game_verify", BRIVANE_GAME_MANIFEST_URL=old_url).ok, {"checked": n, "mismatches": 0})


if __name__ == "__main__":
    unittest.main()
