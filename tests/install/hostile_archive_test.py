"""A validly signed release whose archives carry hostile entries: dangling, nested and chained
links, links at names the launcher writes later, links that reach the launcher's own places
only once another link is followed, and entries that must never be created (a set-id file, a
fifo, a link to /) before a hard link on which tar itself fails. The install fails with a clear
error, creates none of them (not even a staging folder), a settings reset and a second install
write nothing through them, nothing ever appears outside the install root, and the next clean
release installs and verifies."""
import io
import os
import stat
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402


def tar_of(entries):
    """A tar archive of (name, link target or None for a file) entries; a target may instead be
    a (type, mode, link name) triple for any other kind of entry."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, target in entries:
            info = tarfile.TarInfo(name)
            if target is None:
                data = b"payload of " + name.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            elif isinstance(target, tuple):
                info.type, info.mode, info.linkname = target
                t.addfile(info, io.BytesIO(b"") if info.type == tarfile.REGTYPE else None)
            else:
                info.type = tarfile.SYMTYPE
                info.linkname = target
                t.addfile(info)
    return buf.getvalue()


# Where each archive lands (build paths: shared/ goes to Dofus.app/Contents/Resources/, macos/ to
# Dofus.app/), and what it holds. The root is four levels above Resources.
HOSTILE = {
    # A dangling link at config-custom.xml's temporary, and one at config-custom.xml itself.
    "shared/settings.tar": ([("config-custom.xml.tmp", "../../../../../victim-tmp"),
                             ("config-custom.xml", "../../../../victim-cfg")], "config-custom.xml.tmp"),
    # Nested folders: judged from where the link will stand, not from the top.
    "macos/Contents/Frameworks/nested.tar": ([("A/B/C/deep", "../../../../../../../victim-deep")], "A/B/C/deep"),
    # A chain: the first link leads out through the one it names.
    "macos/Contents/chain.tar": ([("first", "second"), ("second", "../../../victim-chain")], "first"),
    # Harmless each on its text; followed through "d", "a" is the root's store and "m" its
    # installed manifest.
    "macos/store.tar": ([("d", ".."), ("a", "d/_cas")], "a"),
    "macos/installed.tar": ([("d2", ".."), ("m", "d2/installed-manifest.json")], "m"),
    # Entries never to be created, then a hard link to a missing name on which tar fails.
    "macos/Contents/setid.tar": ([("ok", None), ("su", (tarfile.REGTYPE, 0o4755, "")),
                                  ("zz", (tarfile.LNKTYPE, 0o644, "missing"))], "su"),
    "macos/Contents/fifo.tar": ([("ok", None), ("pipe", (tarfile.FIFOTYPE, 0o644, "")),
                                 ("zz", (tarfile.LNKTYPE, 0o644, "missing"))], "pipe"),
    "macos/Contents/slash.tar": ([("ok", None), ("root", "/"), ("zz", (tarfile.LNKTYPE, 0o644, "missing"))], "root"),
}
CLEAN = {"macos/Contents/Frameworks/Air.framework.tar": [("Air.framework/Versions/A/Air", None),
                                                         ("Air.framework/Air", "Versions/A/Air")]}


class HostileArchives(u.InstallCase):
    def setUp(self):
        super().setUp()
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

    def assert_nothing_hostile_created(self):
        # No staging folder left, no set-id mode, no fifo, no link into the launcher's places.
        for d, dirs, names in os.walk(self.root):
            for n in dirs + names:
                path = os.path.join(d, n)
                st = os.lstat(path)
                self.assertFalse(n.endswith(".brivane-untar"), path)
                self.assertFalse(stat.S_ISFIFO(st.st_mode), path)
                self.assertFalse(st.st_mode & (stat.S_ISUID | stat.S_ISGID), path)
                if stat.S_ISLNK(st.st_mode):
                    real = os.path.realpath(path)
                    for place in ("_cas", "installed-manifest.json"):
                        self.assertNotEqual(real, os.path.join(os.path.realpath(self.root), place), path)

    def test_refused_then_reset_then_again_then_a_clean_release(self):
        extra = {path: tar_of(entries) for path, (entries, _) in HOSTILE.items()}
        extra.update({path: tar_of(entries) for path, entries in CLEAN.items()})
        self.rel.publish("1.0.0", extra=extra)

        for attempt in ("first", "second"):
            r = self.call("game_install")
            self.assertEqual(r.returncode, 1, attempt)
            self.assertTrue(r.err.startswith(f"{len(HOSTILE)} file(s) could not be materialized: "), r.err)
            for path, (_, refused) in HOSTILE.items():
                self.assertIn(f"{os.path.basename(path)} refused: {refused} ", r.err)
            self.assertNotIn("/usr/bin/tar exited", r.err)
            self.assert_nothing_outside()
            self.assert_nothing_hostile_created()
            # The clean archive beside them was unpacked; no hostile entry was published.
            app = os.path.join(self.root, "Dofus.app")
            self.assertTrue(os.path.isfile(os.path.join(app, "Contents/Frameworks/Air.framework/Air")))
            for left in ["Contents/Resources/config-custom.xml.tmp", "Contents/Frameworks/A", "Contents/second",
                         "Contents/first", "a", "d", "m", "d2", "Contents/ok", "Contents/su", "Contents/pipe",
                         "Contents/root"]:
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
