"""Self-update through brivane-harness against the stand-in site: the boot check that installs
at once, a later check with updater_install_now, what installs nothing (a tampered archive,
another key, an older version, a hostile archive), the minimum-version gate, one install at a
time, and the feed address override."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from updater_util import (FILE_LIST, Install, Release, Session, env_for, named, new_key,  # noqa: E402
                          release_members, statuses)
from harness_util import Home, Site, invoke  # noqa: E402

REFUSAL = "Cette version du launcher est obsolète. Réinstalle depuis le site officiel."
STATUS_KEYS = ["current_version", "available_version", "notes", "min_version_violation", "auto_installing",
               "installing", "bytes_done", "bytes_total", "finished", "error", "can_self_update"]


class SelfUpdateCase(unittest.TestCase):
    min_version = "1.0.0"

    def start(self, release, min_version=None, script=None):
        self.release = release
        self.addCleanup(release.close)
        args = ["--updates", release.dir]
        mv = min_version or self.min_version
        if mv:
            args += ["--min-version", mv]
        self.site = Site(script=script, args=args)
        self.addCleanup(self.site.close)
        self.env = env_for(self.home, self.site, self.install)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.install = Install(self.home)

    def invoke(self, name, **extra):
        env = dict(self.env)
        env.update(extra)
        return invoke(self.home, name, env=env)

    def archive_requests(self):
        return [r for r in self.site.requests() if r["path"].endswith(".tar.gz")]

    def assert_nothing_installed(self):
        self.assertTrue(self.install.is_untouched())
        self.assertEqual(self.install.leftovers(), [])


class InstallTest(SelfUpdateCase):
    def test_boot_check_finds_announces_downloads_installs_and_restarts(self):
        with open(os.path.join(self.install.dir, "share", "notes.txt"), "w") as f:
            f.write("mine\n")
        self.start(Release("1.3.0"))
        s = Session(self.home, setup=True, env=self.env)
        lines = s.until(lambda l: l.get("event") == "harness://restart")
        code, _ = s.close()
        self.assertEqual(code, 0)

        available = named(lines, "launcher://update-available")
        self.assertEqual(len(available), 1)
        found = available[0]["payload"]
        self.assertEqual(list(found), STATUS_KEYS)
        self.assertEqual(found["available_version"], "1.3.0")
        self.assertEqual(found["notes"], "Nouveautés")
        self.assertTrue(found["auto_installing"])
        self.assertFalse(found["min_version_violation"])
        # The status event follows the announcement with the same content.
        i = lines.index(available[0])
        self.assertEqual(lines[i + 1], {"event": "launcher://update-status", "payload": found})

        st = statuses(lines[i + 1:])
        self.assertEqual(st[1]["installing"], True)
        self.assertEqual((st[1]["bytes_done"], st[1]["bytes_total"]), (0, None))
        pieces = [x for x in st[2:-1]]
        self.assertGreater(len(pieces), 1, "one event per received piece")
        done = [p["bytes_done"] for p in pieces]
        self.assertEqual(done, sorted(done))
        self.assertEqual(done[-1], self.release.size)
        self.assertTrue(all(p["bytes_total"] == self.release.size for p in pieces))
        last = st[-1]
        self.assertEqual((last["installing"], last["finished"], last["error"]), (False, True, None))

        self.assertEqual(self.install.launcher_text(), "launcher 1.3.0\n")
        self.assertEqual(os.readlink(os.path.join(self.install.dir, "share", "current")), "data.bin")
        with open(os.path.join(self.install.dir, "share", "notes.txt")) as f:
            self.assertEqual(f.read(), "mine\n", "a file that is not the release's stays")
        self.assertFalse(os.path.exists(os.path.join(self.install.dir, "share", "settings.txt")))
        self.assertEqual(self.install.leftovers(), [], "the staging folder is gone")
        self.assertEqual(len(self.archive_requests()), 1)

    def test_later_check_then_install_now_with_a_legacy_signature(self):
        self.start(Release("1.3.0", legacy=True))
        r = self.invoke("updater_check")
        self.assertEqual(r.ok, None)
        self.assertEqual([e["event"] for e in r.events], ["launcher://update-available", "launcher://update-status"])
        self.assertFalse(r.events[0]["payload"]["auto_installing"])
        self.assertEqual(self.archive_requests(), [], "a later check installs nothing by itself")

        r = self.invoke("updater_install_now")
        self.assertEqual(r.ok, None)
        self.assertEqual(r.events[-1]["event"], "harness://restart")
        self.assertTrue(statuses(r.lines)[-1]["finished"])
        self.assertEqual(self.install.launcher_text(), "launcher 1.3.0\n")

    def test_status_at_start(self):
        self.start(Release("1.3.0"))
        r = self.invoke("updater_status")
        self.assertEqual(r.ok, {"current_version": "1.2.0", "available_version": None, "notes": None,
                                "min_version_violation": False, "auto_installing": False, "installing": False,
                                "bytes_done": 0, "bytes_total": None, "finished": False, "error": None,
                                "can_self_update": True})
        self.assertEqual(r.events, [])


class RefusalTest(SelfUpdateCase):
    def install_fails(self, needle):
        r = self.invoke("updater_install_now")
        self.assertTrue(r.err.startswith("install: "), r.err)
        self.assertIn(needle, r.err)
        last = statuses(r.lines)[-1]
        self.assertTrue(last["error"].startswith("install failed: "), last)
        self.assertEqual((last["installing"], last["auto_installing"], last["finished"]), (False, False, False))
        self.assertNotIn("harness://restart", [e["event"] for e in r.events])
        self.assert_nothing_installed()
        return r

    def test_a_tampered_archive_installs_nothing(self):
        release = Release("1.3.0")
        release.tamper()
        self.start(release)
        self.install_fails("the signature does not match the file")

    def test_another_key_installs_nothing(self):
        self.start(Release("1.3.0", key=new_key(self.home.dir)))
        self.install_fails("another key")

    def test_a_changed_trusted_comment_installs_nothing(self):
        release = Release("1.3.0")
        sig = release.feed["platforms"]["macos-x86_64"]["signature"].replace("trusted comment: ", "trusted comment: x")
        release.feed["platforms"]["macos-x86_64"]["signature"] = sig
        release.write_feed()
        self.start(release)
        self.install_fails("trusted comment")

    def test_a_signed_but_hostile_archive_writes_nothing_outside(self):
        for name, members, needle in [
                ("escape", [("Lunvar/", "dir", b""), ("Lunvar/../../escaped", "file", b"x")], "\"..\" part"),
                ("link out", [("Lunvar/", "dir", b""), ("Lunvar/etc", ("link", "/etc"), b"")], "absolute path"),
                ("link up", [("Lunvar/", "dir", b""), ("Lunvar/up", ("link", "../.."), b"")], "outside"),
                ("two folders", release_members("1.3.0") + [("Other/", "dir", b"")], "one application folder")]:
            with self.subTest(name):
                self.start(Release("1.3.0", members=members))
                self.install_fails(needle)
                self.assertFalse(os.path.exists(os.path.join(self.home.dir, "escaped")))

    def test_a_feed_above_its_signed_archive_installs_nothing(self):
        # A genuine 1.3.0 archive, signed as such, announced as 9.9.9; and one signed with
        # minisign's own trusted comment, which names no version.
        for release, needle in [(Release("9.9.9", signed_version="1.3.0", members=release_members("1.3.0")),
                                 "the feed announces version 9.9.9 but its archive is signed as version 1.3.0"),
                                (Release("1.3.0", signed_version=None), "names no version")]:
            with self.subTest(needle):
                self.start(release)
                self.install_fails(needle)
                self.assertEqual(self.archive_requests(), [], "refused before the download")

    def test_a_folder_that_is_not_the_launchers_is_left_alone(self):
        os.remove(os.path.join(self.install.dir, FILE_LIST))
        self.start(Release("1.3.0"))
        r = self.invoke("updater_install_now")
        self.assertIn("is not the launcher's own application folder (it holds no release-files.txt); "
                      "nothing was changed", r.err)
        self.assertEqual(statuses(r.lines)[-1]["error"], "install failed: " + r.err[len("install: "):])
        self.assertEqual(self.archive_requests(), [])
        self.assertEqual(self.install.launcher_text(), "launcher 1.2.0\n")
        self.assertEqual(self.install.leftovers(), [])

    def test_an_older_or_equal_version_is_not_offered(self):
        for version in ("1.1.0", "1.2.0", "1.2.0-rc.1"):
            with self.subTest(version):
                self.start(Release(version))
                r = self.invoke("updater_check")
                self.assertEqual(r.ok, None)
                self.assertEqual([e["event"] for e in r.events], ["launcher://update-status"])
                self.assertIsNone(r.events[0]["payload"]["available_version"])
                r = self.invoke("updater_install_now")
                self.assertEqual(r.err, "no update available")
                self.assertEqual(statuses(r.lines)[-1]["error"], "install failed: no update available")
                self.assertEqual(self.archive_requests(), [])
                self.assert_nothing_installed()


class MinimumVersionTest(SelfUpdateCase):
    def check(self, version, minimum):
        self.start(Release(version), min_version=minimum)
        r = self.invoke("updater_check")
        self.assertEqual(r.ok, None)
        return statuses(r.lines)[-1]

    def test_below_the_minimum_without_a_release_shows_the_refusal(self):
        st = self.check("1.1.0", "1.5.0")
        self.assertTrue(st["min_version_violation"])
        self.assertEqual(st["error"], REFUSAL)

    def test_below_the_minimum_with_a_release_offered(self):
        st = self.check("1.6.0", "1.5.0")
        self.assertTrue(st["min_version_violation"])
        self.assertIsNone(st["error"])
        self.assertEqual(st["available_version"], "1.6.0")

    def test_a_launcher_outside_its_own_folder_installs_nothing(self):
        # As a package installs it: the program without the list of the release's files.
        os.remove(os.path.join(self.install.dir, FILE_LIST))
        self.start(Release("1.6.0"), min_version="1.0.0")
        s = Session(self.home, setup=True, env=self.env)
        lines = s.until(lambda l: l.get("event") == "launcher://update-status")
        s.close()
        found = statuses(lines)[-1]
        self.assertEqual((found["available_version"], found["can_self_update"], found["auto_installing"]),
                         ("1.6.0", False, False))
        self.assertIsNone(found["error"])
        # Below the minimum the refusal stands, as when nothing is offered.
        self.site.set_route("GET /api/launcher/min-version", {"status": 200, "body": {"minVersion": "1.5.0"}})
        r = self.invoke("updater_check")
        st = statuses(r.lines)[-1]
        self.assertEqual((st["min_version_violation"], st["can_self_update"], st["error"]), (True, False, REFUSAL))

    def test_at_the_minimum_or_without_one(self):
        self.assertFalse(self.check("1.1.0", "1.2.0")["min_version_violation"])
        self.site.set_route("GET /api/launcher/min-version", {"status": 500, "body": "down"})
        r = self.invoke("updater_check")
        self.assertEqual(r.ok, None, "a failed min-version fetch does not stop the check")
        self.assertFalse(statuses(r.lines)[-1]["min_version_violation"])


class OneInstallAtATimeTest(SelfUpdateCase):
    def test_a_second_install_is_refused_without_touching_the_status(self):
        release = Release("1.3.0")
        with open(release.archive, "rb") as f:
            body = base64.b64encode(f.read()).decode()
        # The archive arrives late, so the first install is still downloading.
        self.start(release, script={"GET /launcher-updates/" + release.archive_name:
                                    {"status": 200, "body_base64": body, "delay": 2.0}})
        s = Session(self.home, env=self.env)
        s.send("updater_install_now", id=1)
        first = s.until(lambda l: l.get("event") == "launcher://update-status" and l["payload"]["installing"])
        s.send("updater_install_now", id=2)
        s.send("updater_check", id=3)
        # The two calls run side by side, so either may answer first.
        lines = s.until(lambda l: l.get("id") == 3)
        if not any(l.get("id") == 2 for l in lines):
            lines += s.until(lambda l: l.get("id") == 2)
        second = [l for l in lines if l.get("id") == 2]
        self.assertEqual(second, [{"id": 2, "err": "an update install is already running"}])
        self.assertEqual([l for l in lines if l.get("id") == 3], [{"id": 3, "ok": None}])
        self.assertEqual(statuses(lines), [], "neither the refusal nor the skipped check sends anything")
        rest = s.until(lambda l: l.get("id") == 1)
        self.assertEqual(rest[-1], {"id": 1, "ok": None})
        s.close()
        starts = [x for x in statuses(first + lines + rest) if x["installing"] and x["bytes_done"] == 0]
        self.assertEqual(len(starts), 1, "one install started")
        self.assertEqual(self.install.launcher_text(), "launcher 1.3.0\n")


class FeedAddressTest(SelfUpdateCase):
    def test_override_invalid_rejected_or_blank(self):
        self.start(Release("1.3.0"))
        r = self.invoke("updater_check", BRIVANE_UPDATER_URL="not a url")
        self.assertTrue(r.err.startswith("BRIVANE_UPDATER_URL invalid: "), r.err)
        self.assertEqual(r.events, [])
        r = self.invoke("updater_check", BRIVANE_UPDATER_URL="http://updates.example/latest.json")
        self.assertTrue(r.err.startswith("BRIVANE_UPDATER_URL rejected: "), r.err)
        self.assertEqual(r.events, [])
        r = self.invoke("updater_install_now", BRIVANE_UPDATER_URL="not a url")
        self.assertTrue(r.err.startswith("BRIVANE_UPDATER_URL invalid: "), r.err)
        self.assertTrue(statuses(r.lines)[-1]["error"].startswith("install failed: BRIVANE_UPDATER_URL invalid: "))
        # Blank: the configured feed (the built-in website's, unreachable here) is used.
        r = self.invoke("updater_check", BRIVANE_UPDATER_URL="   ")
        self.assertTrue(r.err.startswith("update check: "), r.err)
        self.assertTrue(statuses(r.lines)[-1]["error"].startswith("update check failed: "))
        self.assertIn("lunvar.fr", r.err)

    def test_an_unreachable_feed_fails_the_check_and_keeps_what_was_found(self):
        self.start(Release("1.3.0"))
        s = Session(self.home, env=self.env)
        _, answer = s.call("updater_check")
        self.assertEqual(answer, {"ok": None})
        self.site.set_route("GET /launcher-updates/latest.json", {"status": 503, "body": "busy"})
        events, answer = s.call("updater_check")
        self.assertTrue(answer["err"].startswith("update check: "), answer)
        st = statuses(events)[-1]
        self.assertEqual(st["available_version"], "1.3.0", "only the error changes")
        self.assertIn("503", st["error"])
        s.close()


if __name__ == "__main__":
    unittest.main()
