"""game_verify, the repair by a re-install, and game_uninstall in a folder the player chose."""
import io
import os
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402


class VerifyUninstall(u.InstallCase):
    def setUp(self):
        super().setUp()
        self.m = self.rel.publish("1.0.0")

    def call(self, name, **env):
        return u.invoke(self.home, name, {"channel": "live"}, env=self.rel.env(self.home, **env), timeout=120)

    def test_verify_finds_damage_and_reinstall_repairs_without_downloads(self):
        self.assertEqual(self.call("game_install").returncode, 0)
        root = self.home.live_root()
        n = len(list(u.macos_destinations(self.m)))

        r = self.call("game_verify")
        self.assertEqual(r.ok, {"checked": n, "mismatches": 0})
        self.assertEqual([e["state"] for e in u.status_events(r.lines)],
                         [{"kind": "verifying"}, {"kind": "ready", "version": "1.0.0"}])

        content = self.home.content_root(root)
        with open(os.path.join(content, "data", "small.txt"), "ab") as f:
            f.write(b" altered")
        os.remove(os.path.join(content, "DofusInvoker.swf"))
        r = self.call("game_verify")
        self.assertEqual(r.ok, {"checked": n, "mismatches": 2})
        self.assertEqual([e["state"] for e in u.status_events(r.lines)],
                         [{"kind": "verifying"},
                          {"kind": "error", "message": "2 file(s) tampered. Click Repair to redownload."}])

        self.rel.reset_log()
        r = self.call("game_install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse([q for q in self.rel.requests() if q["path"].startswith("/store/")])
        self.assertEqual(self.call("game_verify").ok, {"checked": n, "mismatches": 0})
        for path, blob in u.macos_destinations(self.m):
            self.assertEqual(u.b3(os.path.join(root, path)), blob["hash"], path)

    def test_verify_without_installation(self):
        r = self.call("game_verify")
        self.assertEqual(r.err, "no installed manifest")
        self.assertEqual(u.status_events(r.lines), [])

    def test_uninstall_keeps_the_players_files(self):
        chosen = os.path.join(self.home.dir, "Games", "Lunvar")
        os.makedirs(chosen)
        mine = os.path.join(chosen, "notes.txt")
        with open(mine, "w") as f:
            f.write("mine")
        env = {"BRIVANE_GAME_INSTALL_DIR": chosen}
        # A framework shipped as an archive: what it unpacks goes too.
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            data = b"framework code"
            info = tarfile.TarInfo("Air.framework/Versions/A/Air")
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        archive = "macos/Contents/Frameworks/Air.framework.tar"
        self.m = self.rel.publish("1.0.1", extra={archive: buf.getvalue()})
        self.assertEqual(self.call("game_install", **env).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(chosen, "Dofus.app/Contents/Frameworks/Air.framework/Versions/A/Air")))
        self.assertEqual(self.call("game_install", **env).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(chosen, "installed-manifest.json")))
        # A file the player added inside a game folder stays too, with its folders.
        mod = os.path.join(self.home.content_root(chosen), "ui", "my-mod.css")
        with open(mod, "w") as f:
            f.write("mod")

        r = self.call("game_install_root", **env)
        self.assertEqual(r.ok, {"root": chosen, "installed": True})

        r = self.call("game_uninstall", **env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.ok)
        self.assertEqual(u.status_events(r.lines), [{"state": {"kind": "not-installed"}, "progress": None,
                                                     "manifestOffline": False, "channel": "live"}])
        self.assertEqual(u.all_files(chosen), {"notes.txt", "Dofus.app/Contents/Resources/ui/my-mod.css"})
        left = sorted(os.path.relpath(os.path.join(d, x), chosen) for d, dirs, _ in os.walk(chosen) for x in dirs)
        self.assertEqual(left, ["Dofus.app", "Dofus.app/Contents", "Dofus.app/Contents/Resources",
                                "Dofus.app/Contents/Resources/ui"])
        self.assertEqual(self.call("game_install_root", **env).ok, {"root": chosen, "installed": False})

    def test_uninstall_default_root_removes_it_and_is_idempotent(self):
        self.assertEqual(self.call("game_install").returncode, 0)
        root = self.home.live_root()
        r = self.call("game_uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(root))
        r = self.call("game_uninstall")
        self.assertIsNone(r.ok)
        self.assertEqual(u.status_events(r.lines)[0]["state"], {"kind": "not-installed"})


if __name__ == "__main__":
    unittest.main()
