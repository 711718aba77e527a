"""Validly signed releases whose game files no install may follow: a destination that leaves the
root, lands on the launcher's own files, is named twice with other contents or is both a file
and a folder. Each is refused with the path named before the first game file is written, so the
installed release stays whole. Also a release that ships its own config-custom.xml, and one
whose file is named like the system's text for a full disk."""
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


class HostileManifests(u.InstallCase):
    def setUp(self):
        super().setUp()
        self.root = self.home.live_root()

    def serve(self, manifest, name):
        """Signs and serves a manifest; answers the environment that installs it."""
        return self.home.env(BRIVANE_GAME_MANIFEST_URL=self.rel.serve_signed(manifest, name))

    def call(self, name, env):
        return u.invoke(self.home, name, {"channel": "live"}, env=env, timeout=120)

    def store_requests(self):
        return [q for q in self.rel.requests() if q["path"].startswith("/store/")]

    def test_two_blobs_naming_one_file_are_refused_before_anything_is_made(self):
        m = self.rel.publish("1.0.0")
        blobs = dict(u.macos_destinations(m))
        theme = RES + "ui/theme.xml"
        for name, path in (("same-text", theme), ("other-case", RES + "UI/Theme.xml")):
            with self.subTest(name):
                r = self.call("game_install", self.serve(with_file(m, path, blobs[RES + "data/small.txt"]), name))
                self.assertEqual(r.returncode, 1, r.lines)
                self.assertTrue(r.err.startswith(f'destination path "{path}" refused: '), r.err)
                self.assertIn("other contents", r.err)
                self.assertEqual(u.status_events(r.lines)[-1]["state"], {"kind": "error", "message": r.err})
                self.assertFalse(os.path.lexists(self.root))
                self.assertEqual(self.store_requests(), [])

        # The same contents under a second name hurt nothing: installed, and it verifies.
        env = self.serve(with_file(m, theme, blobs[theme]), "same-contents")
        self.assertEqual(self.call("game_install", env).returncode, 0)
        n = len(list(u.macos_destinations(m))) + 1
        self.assertEqual(self.call("game_verify", env).ok, {"checked": n, "mismatches": 0})

    def test_a_refused_update_leaves_the_installed_release_whole(self):
        old = self.rel.publish("1.0.0")
        old_env = self.rel.env(self.home)
        self.assertEqual(self.call("game_install", old_env).returncode, 0)
        n = len(list(u.macos_destinations(old)))
        before = {p: u.b3(os.path.join(self.root, p)) for p, _ in u.macos_destinations(old)}

        # Every file of the update differs from the installed one; the bad one comes last.
        new = self.rel.publish("1.0.1")
        blobs = dict(u.macos_destinations(new))
        small, theme = blobs[RES + "data/small.txt"], blobs[RES + "ui/theme.xml"]
        outside = os.path.join(self.home.dir, "escaped.txt")
        cases = [
            ("parent piece", with_file(new, "Dofus.app/../../escaped.txt", small), "Dofus.app/../../escaped.txt"),
            ("absolute", with_file(new, outside, small), outside),
            ("NUL", with_file(new, RES + "a\u0000b", small), None),
            ("empty piece", with_file(new, RES + "data//x.txt", small), RES + "data//x.txt"),
            ("installed manifest", with_file(new, "installed-manifest.json", small), "installed-manifest.json"),
            ("store", with_file(new, "_cas/ab/x", small), "_cas/ab/x"),
            ("lock file", with_file(new, ".brivane-install.lock", small), ".brivane-install.lock"),
            ("temporary name", with_file(new, RES + "data/.a.1.2.brivane-tmp", small), RES + "data/.a.1.2.brivane-tmp"),
            ("named twice", with_file(new, RES + "ui/theme.xml", small), RES + "ui/theme.xml"),
            ("named twice, other mode", with_file(new, RES + "ui/theme.xml", theme, mode=33261), RES + "ui/theme.xml"),
            # The file of one blob is the folder of another's, in either order.
            ("file and folder", with_file(new, RES + "data/small.txt/inner", theme), RES + "data/small.txt/inner"),
            ("folder and file", with_file(new, "Dofus.app/Contents", theme), "Dofus.app/Contents"),
            ("below config-custom.xml", with_file(new, RES + "config-custom.xml/x", theme), RES + "config-custom.xml/x"),
        ]
        for name, manifest, path in cases:
            with self.subTest(name):
                self.rel.reset_log()
                r = self.call("game_install", self.serve(manifest, "m-" + name.replace(" ", "-").replace(",", "")))
                self.assertEqual(r.returncode, 1, r.lines)
                self.assertIn("refused", r.err)
                self.assertIn("NUL" if path is None else json.dumps(path), r.err)
                self.assertEqual(self.store_requests(), [])
                self.assertFalse(os.path.lexists(outside))
                self.assertEqual(self.call("game_verify", old_env).ok, {"checked": n, "mismatches": 0})
                self.assertEqual({p: u.b3(os.path.join(self.root, p)) for p in before}, before)

        # The update itself installs.
        self.assertEqual(self.call("game_install", self.rel.env(self.home)).returncode, 0)
        self.assertEqual(self.call("game_verify", self.rel.env(self.home)).ok, {"checked": n, "mismatches": 0})

    def test_a_release_shipping_config_custom_xml_verifies_and_repairs_once(self):
        ours = b"<release's own config/>"
        m = self.rel.publish("1.0.0", extra={"shared/config-custom.xml": ours})
        self.assertIn(RES + "config-custom.xml", dict(u.macos_destinations(m)))
        n = len(list(u.macos_destinations(m)))
        env = self.rel.env(self.home)
        config = os.path.join(self.root, RES + "config-custom.xml")

        self.assertEqual(self.call("game_install", env).returncode, 0)
        # The launcher's own file stands there, and is not the release's to verify.
        with open(config, "rb") as f:
            written = f.read()
        self.assertIn(b"<LangFile>", written)
        self.assertEqual(self.call("game_verify", env).ok, {"checked": n - 1, "mismatches": 0})

        # A damaged file is repaired once, and then everything verifies.
        os.remove(os.path.join(self.root, RES + "DofusInvoker.swf"))
        self.assertEqual(self.call("game_verify", env).ok, {"checked": n - 1, "mismatches": 1})
        self.assertEqual(self.call("game_install", env).returncode, 0)
        self.assertEqual(self.call("game_verify", env).ok, {"checked": n - 1, "mismatches": 0})
        with open(config, "rb") as f:
            self.assertEqual(f.read(), written)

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
