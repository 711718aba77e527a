"""Install runs through brivane-harness against a release packed by trovel and served by the
stand-in site: a fresh install and its events, a re-run with nothing missing, a bad
signature, a missing store object (retries, then a resumed run), a release packed over a damaged
store and the disk gate, also on a full volume where the root is yet to be made."""
import errno
import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402


class InstallRun(u.InstallCase):
    def install(self, **env):
        return u.invoke(self.home, "game_install", {"channel": "live"}, env=self.rel.env(self.home, **env), timeout=120)

    def test_fresh_install_then_rerun_with_nothing_missing(self):
        m = self.rel.publish("1.0.0")
        r = self.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.ok)
        ev = u.status_events(r.lines)
        for e in ev:
            self.assertEqual(e["channel"], "live")
            self.assertFalse(e["manifestOffline"])

        first = ev[0]
        self.assertEqual(first["state"], {"kind": "downloading", "version": "1.0.0"})
        total = first["progress"]
        self.assertGreater(total["chunksTotal"], 0)
        self.assertGreater(total["bytesTotal"], 1024 * 1024)
        self.assertEqual((total["bytesDone"], total["chunksDone"], total["bytesPerSec"]), (0, 0, 0.0))
        progress = ev[1:-2]
        self.assertEqual(len(progress), total["chunksTotal"])
        for i, e in enumerate(progress, 1):
            self.assertEqual(e["state"]["kind"], "downloading")
            self.assertEqual(e["progress"]["chunksDone"], i)
            self.assertEqual(e["progress"]["chunksTotal"], total["chunksTotal"])
            self.assertGreater(e["progress"]["bytesPerSec"], 0)
        self.assertEqual(progress[-1]["progress"]["bytesDone"], total["bytesTotal"])
        self.assertEqual(ev[-2], {"state": {"kind": "verifying"}, "progress": None, "manifestOffline": False,
                                  "channel": "live"})
        self.assertEqual(ev[-1]["state"], {"kind": "ready", "version": "1.0.0"})
        self.assertIsNone(ev[-1]["progress"])

        root = self.home.live_root()
        for path, blob in u.macos_destinations(m):
            self.assertEqual(u.b3(os.path.join(root, path)), blob["hash"], path)
        for path in u.windows_only_paths(m):
            self.assertFalse(os.path.lexists(os.path.join(root, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root, "app")))
        files = u.all_files(root)
        self.assertEqual([f for f in files if f.endswith(".tmp") or "brivane-tmp" in f], [])
        with open(os.path.join(root, "installed-manifest.json"), "rb") as f:
            self.assertEqual(json.loads(f.read()), m)

        # Nothing missing: only the manifest and its signature are requested.
        self.rel.reset_log()
        r = self.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        paths = [q["path"] for q in self.rel.requests()]
        name = "/manifest-1.0.0.json"
        self.assertEqual(paths, [name, name + ".sig"])
        ev = u.status_events(r.lines)
        self.assertEqual([e["state"]["kind"] for e in ev], ["downloading", "verifying", "ready"])
        p = ev[0]["progress"]
        self.assertEqual((p["bytesTotal"], p["chunksTotal"]), (0, 0))

    def test_flipped_signature_digit_installs_nothing(self):
        self.rel.publish("1.0.0")
        sig = os.path.join(self.rel.www, "manifest-1.0.0.json.sig")
        with open(sig) as f:
            text = f.read()
        flipped = ("1" if text[10] != "1" else "2")
        with open(sig, "w") as f:
            f.write(text[:10] + flipped + text[11:])
        r = self.install()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.err, "manifest signature verify failed")
        ev = u.status_events(r.lines)
        self.assertEqual(ev, [{"state": {"kind": "error", "message": "manifest signature verify failed"},
                               "progress": None, "manifestOffline": False, "channel": "live"}])
        root = self.home.live_root()
        self.assertFalse(os.path.exists(os.path.join(root, "installed-manifest.json")))
        self.assertFalse(os.path.exists(os.path.join(root, "_cas")))
        self.assertFalse([q for q in self.rel.requests() if q["path"].startswith("/store/")])

    def test_missing_object_is_retried_five_times_then_resumed(self):
        m = self.rel.publish("1.0.0")
        big = next(b for p, b in u.macos_destinations(m) if p.endswith("big.d2p"))
        chunk = big["chunks"][0]
        obj = self.rel.object_path(chunk)
        shutil.move(obj, obj + ".away")

        r = self.install()
        self.assertEqual(r.returncode, 1)
        address = self.rel.base.rstrip("/") + "/" + chunk[3:5] + "/" + chunk[3:]
        self.assertIn(address, r.err)
        self.assertIn("404", r.err)
        retries = u.records(self.home, "retry")
        self.assertEqual([x["fields"]["attempt"] for x in retries], [1, 2, 3, 4, 5])
        for x in retries:
            self.assertEqual(x["fields"]["target"], "download")
            self.assertEqual(x["level"], "WARN")
            self.assertEqual(x["fields"]["url"], address)
            self.assertNotIn("?", x["fields"]["url"])
        self.assertEqual(u.status_events(r.lines)[-1]["state"]["kind"], "error")
        self.assertEqual(len([q for q in self.rel.requests() if q["path"].endswith(chunk[3:])]), 5)
        cas = os.path.join(self.home.live_root(), "_cas")
        self.assertEqual([f for f in u.all_files(cas) if f.endswith(".tmp")], [])

        # Restored: a re-run fetches only that object.
        shutil.move(obj + ".away", obj)
        self.rel.reset_log()
        r = self.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        fetched = [q["path"] for q in self.rel.requests() if q["path"].startswith("/store/")]
        self.assertEqual(fetched, ["/store/" + chunk[3:5] + "/" + chunk[3:]])
        self.assertEqual(u.status_events(r.lines)[-1]["state"], {"kind": "ready", "version": "1.0.0"})

    def test_release_packed_over_a_damaged_store_installs_its_own_bytes(self):
        # A store left damaged by earlier means (other bytes under each object's name, of the
        # same size): packing the release into it again replaces them, so what it signs installs.
        m = self.rel.publish("1.0.0")
        store = os.path.join(self.rel.www, "store")
        objects = [os.path.join(d, f) for d, _, names in os.walk(store) for f in names]
        self.assertGreater(len(objects), 1)
        for obj in objects:
            size = os.path.getsize(obj)
            with open(obj, "wb") as f:
                f.write(bytes(reversed(range(256))) * (size // 256) + b"\0" * (size % 256))
        self.assertEqual(self.rel.publish("1.0.0")["blobs"], m["blobs"])
        r = self.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(u.status_events(r.lines)[-1]["state"], {"kind": "ready", "version": "1.0.0"})
        root = self.home.live_root()
        for path, blob in u.macos_destinations(m):
            self.assertEqual(u.b3(os.path.join(root, path)), blob["hash"], path)

    def test_disk_gate_stops_before_any_download(self):
        m = self.rel.publish("1.0.0")
        # A release that declares a petabyte bundle.
        huge = 10 ** 15
        fake = "b3:" + "ab" * 32
        m["bundles"].append({"hash": fake, "size": huge, "members": [{"name": "huge.bin", "size": huge, "offset": 0}]})
        m["blobs"].append({"hash": "b3:" + "cd" * 32, "size": huge, "bundle": fake,
                           "destinations": [{"platform": "macos", "path": "Dofus.app/Contents/Resources/huge.bin",
                                             "mode": 33188}]})
        data = json.dumps(m, indent=2).encode()
        with open(os.path.join(self.rel.www, "manifest-huge.json"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.rel.www, "manifest-huge.json.sig"), "w") as f:
            f.write(u.sign(data))
        r = u.invoke(self.home, "game_install", {}, env=self.home.env(
            BRIVANE_GAME_MANIFEST_URL=self.rel.site.base + "/manifest-huge.json"), timeout=120)
        self.assertEqual(r.returncode, 1)
        match = re.fullmatch(r"insufficient-disk-space:(\d+):(\d+)", r.err)
        self.assertTrue(match, r.err)
        self.assertGreaterEqual(int(match.group(1)), 2 * huge)
        ev = u.status_events(r.lines)
        self.assertTrue(ev)
        self.assertTrue(all(e["state"] == {"kind": "error", "message": r.err} for e in ev), ev)
        self.assertFalse([q for q in self.rel.requests() if q["path"].startswith("/store/")])
        warn = u.records(self.home, "insufficient disk space — aborting install")
        self.assertEqual(warn[0]["fields"]["needed"], int(match.group(1)))
        self.assertEqual(warn[0]["fields"]["available"], int(match.group(2)))


class FirstInstallOnAFullVolume(u.InstallCase):
    """A volume with room for no new file, and far too small for the release: the disk gate
    refuses the first install before the run makes anything."""

    def setUp(self):
        self.mnt = u.small_volume(self, "size=64m,nr_inodes=16")
        super().setUp()
        # A folder the player chose, then empty files until no new name can be made.
        os.mkdir(os.path.join(self.mnt, "chosen"))
        for i in range(64):
            try:
                open(os.path.join(self.mnt, f"filler-{i}"), "wb").close()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
                break
        else:
            self.fail("the volume never ran out of names")

    def test_refused_by_the_gate_and_nothing_made(self):
        self.rel.publish("1.0.0")
        before = sorted(os.listdir(self.mnt))
        st = os.statvfs(self.mnt)
        free = st.f_bavail * st.f_frsize
        for name, root in (("missing root", os.path.join(self.mnt, "games", "game")),
                           ("chosen folder", os.path.join(self.mnt, "chosen"))):
            with self.subTest(name):
                r = u.invoke(self.home, "game_install", {"channel": "live"},
                             env=self.rel.env(self.home, BRIVANE_GAME_INSTALL_DIR=root), timeout=120)
                self.assertEqual(r.returncode, 1, r.lines)
                match = re.fullmatch(r"insufficient-disk-space:(\d+):(\d+)", r.err)
                self.assertTrue(match, r.err)
                self.assertEqual(int(match.group(2)), free)
                self.assertGreater(int(match.group(1)), free)
                self.assertTrue(all(e["state"] == {"kind": "error", "message": r.err} for e in u.status_events(r.lines)))
                self.assertEqual(sorted(os.listdir(self.mnt)), before)
                self.assertEqual(os.listdir(os.path.join(self.mnt, "chosen")), [])
                self.assertFalse([q for q in self.rel.requests() if q["path"].startswith("/store/")])


if __name__ == "__main__":
    unittest.main()
