"""Validly signed releases that an install must see through: one whose file is named like the
system's text for a full disk."""
import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402

RES = "Dofus.app/Contents/Resources/"


def with_file(manifest, path, blob, mode=33188):
    """The manifest with one more macOS file at `path`, holding `blob`'s contents, as its last blob."""
    m = copy.deepcopy(manifest)
    extra = copy.deepcopy(blob)
    extra["destinations"] = [{"platform": "macos", "path": path, "mode": mode}]
    m["blobs"].append(extra)
    return m


class HostileManifests(unittest.TestCase):
    def setUp(self):
        self.rel = u.Release()
        self.addCleanup(self.rel.close)
        self.home = u.Home()
        self.addCleanup(self.home.close)
        self.root = self.home.live_root()

    def serve(self, manifest, name):
        """Signs and serves a manifest; answers the environment that installs it."""
        data = json.dumps(manifest, indent=2).encode()
        with open(os.path.join(self.rel.www, name), "wb") as f:
            f.write(data)
        with open(os.path.join(self.rel.www, name + ".sig"), "w") as f:
            f.write(u.sign(data))
        return self.home.env(BRIVANE_GAME_MANIFEST_URL=self.rel.site.base + "/" + name)

    def call(self, name, env):
        return u.invoke(self.home, name, {"channel": "live"}, env=env, timeout=120)

    def store_requests(self):
        return [q for q in self.rel.requests() if q["path"].startswith("/store/")]

    def test_a_file_named_like_a_full_disk_is_not_taken_for_one(self):
        m = self.rel.publish("1.0.0")
        bundled = next(b for _, b in u.macos_destinations(m) if "bundle" in b and "chunks" not in b)
        # A file its bundle holds no member for: its assembly fails, and the failure names it.
        odd = {"hash": "b3:" + "ee" * 32, "size": 12345, "bundle": bundled["bundle"], "destinations": []}
        path = RES + "data/No space left on device (os error 28).txt"
        r = self.call("game_install", self.serve(with_file(m, path, odd), "odd"))
        self.assertEqual(r.returncode, 1, r.lines)
        self.assertTrue(r.err.startswith("1 file(s) could not be materialized: "), r.err)
        self.assertIn(path, r.err)
        self.assertEqual(u.records(self.home, "disk full — removed what this install run had stored"), [])
        # The store keeps what the run downloaded: nothing is fetched again.
        self.rel.reset_log()
        self.assertEqual(self.call("game_install", self.rel.env(self.home)).returncode, 0)
        self.assertEqual(self.store_requests(), [])


if __name__ == "__main__":
    unittest.main()
