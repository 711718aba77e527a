"""A validly signed release whose archives carry hostile links: dangling, nested and chained
links, and links at names the launcher writes later. The install fails with a clear error, a
settings reset and a second install write nothing through them, nothing ever appears outside the
install root, and the next clean release installs and verifies."""
import io
import os
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402


def tar_of(entries):
    """A tar archive of (name, link target or None for a file) entries."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, target in entries:
            info = tarfile.TarInfo(name)
            if target is None:
                data = b"payload of " + name.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                info.type = tarfile.SYMTYPE
                info.linkname = target
                t.addfile(info)
    return buf.getvalue()


# Where each archive lands (build paths: shared/ goes to Dofus.app/Contents/Resources/, macos/ to
# Dofus.app/), and what it holds. The root is four levels above Resources.
HOSTILE = {
    # A dangling link at config-custom.xml's temporary, and one at config-custom.xml itself.
    "shared/settings.tar": [("config-custom.xml.tmp", "../../../../../victim-tmp"),
                            ("config-custom.xml", "../../../../victim-cfg")],
    # Nested folders: judged from where the link will stand, not from the top.
    "macos/Contents/Frameworks/nested.tar": [("A/B/C/deep", "../../../../../../../victim-deep")],
    # A chain: the first link is harmless, the one it names leads out.
    "macos/Contents/chain.tar": [("first", "second"), ("second", "../../../victim-chain")],
}
CLEAN = {"macos/Contents/Frameworks/Air.framework.tar": [("Air.framework/Versions/A/Air", None),
                                                         ("Air.framework/Air", "Versions/A/Air")]}


class HostileArchives(unittest.TestCase):
    def setUp(self):
        self.rel = u.Release()
        self.addCleanup(self.rel.close)
        self.home = u.Home()
        self.addCleanup(self.home.close)
        self.games = os.path.join(self.home.dir, "Games")
        self.root = os.path.join(self.games, "Lunvar")
        os.makedirs(self.root)

    def call(self, name, args=None):
        env = self.rel.env(self.home, BRIVANE_GAME_INSTALL_DIR=self.root)
        return u.invoke(self.home, name, {"channel": "live"} if args is None else args, env=env, timeout=120)

    def assert_nothing_outside(self):
        # Only the root below Games, and no victim anywhere in HOME.
        self.assertEqual(os.listdir(self.games), ["Lunvar"])
        for d, dirs, names in os.walk(self.home.dir):
            for n in dirs + names:
                self.assertFalse(n.startswith("victim"), os.path.join(d, n))

    def test_refused_then_reset_then_again_then_a_clean_release(self):
        extra = {path: tar_of(entries) for path, entries in {**HOSTILE, **CLEAN}.items()}
        self.rel.publish("1.0.0", extra=extra)

        for attempt in ("first", "second"):
            r = self.call("game_install")
            self.assertEqual(r.returncode, 1, attempt)
            self.assertTrue(r.err.startswith("3 file(s) could not be materialized: "), r.err)
            for archive, link in [("settings.tar", "config-custom.xml"), ("nested.tar", "A/B/C/deep"),
                                  ("chain.tar", "second")]:
                self.assertIn(f"{archive} refused: {link}", r.err)
            self.assert_nothing_outside()
            # The clean archive beside them was unpacked; no hostile link was published.
            app = os.path.join(self.root, "Dofus.app")
            self.assertTrue(os.path.isfile(os.path.join(app, "Contents/Frameworks/Air.framework/Air")))
            for left in ["Contents/Resources/config-custom.xml.tmp", "Contents/Frameworks/A", "Contents/second"]:
                self.assertFalse(os.path.lexists(os.path.join(app, left)), left)

            r = self.call("settings_reset", {})
            self.assertEqual(r.returncode, 0, r.stderr)
            cfg = os.path.join(self.home.content_root(self.root), "config-custom.xml")
            self.assertFalse(os.path.islink(cfg))
            with open(cfg) as f:
                self.assertIn("<LangFile>", f.read())
            self.assert_nothing_outside()

        self.rel.publish("1.0.1", extra={path: tar_of(entries) for path, entries in CLEAN.items()})
        r = self.call("game_install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_nothing_outside()
        n = len(list(u.macos_destinations(self.rel.manifest)))
        self.assertEqual(self.call("game_verify").ok, {"checked": n, "mismatches": 0})

    def test_links_planted_in_the_root_are_not_written_through(self):
        self.rel.publish("1.0.0")
        outside = os.path.join(self.games, "elsewhere")
        os.makedirs(outside)
        # The store folder as a link out: nothing is downloaded there.
        os.symlink(outside, os.path.join(self.root, "_cas"))
        r = self.call("game_install")
        self.assertEqual(r.returncode, 1)
        self.assertIn("store folder " + os.path.join(self.root, "_cas") + " refused: it is a link", r.err)
        self.assertEqual(os.listdir(outside), [])
        os.remove(os.path.join(self.root, "_cas"))

        # The game folder as a link out: a settings reset does not write config-custom.xml there.
        os.symlink(outside, os.path.join(self.root, "Dofus.app"))
        os.makedirs(os.path.join(outside, "Contents", "Resources"))
        r = self.call("settings_reset", {})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(os.path.join(outside, "Contents", "Resources")), [])
        records = u.records(self.home, "config-custom.xml write failed")
        self.assertTrue(records and "refused" in records[-1]["fields"]["error"], records)


if __name__ == "__main__":
    unittest.main()
