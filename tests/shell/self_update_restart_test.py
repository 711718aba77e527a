"""The self-update of the real brivane-launcher in a window on a private X display: installed
in an application folder of its own, with a ".env" beside it that points it at the stand-in
site, it finds a release signed with the minisign tool at its first check, installs it and
restarts into the new program (a stand-in that writes down how it was started); the player's
files in the folder survive. A feed announcing a version above the one its archive is signed
as installs nothing."""
import hashlib
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "updater"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from window_support import Bus, Display, Home, Launcher, wait_for  # noqa: E402
from harness_util import Site  # noqa: E402
from updater_util import Release, release_members  # noqa: E402

LAUNCHER = os.environ["BRIVANE_LAUNCHER"]
# A loaded machine may take long to start a window and its pages; the check runs after that.
SLOW = 240

NEW_PROGRAM = """#!/bin/sh
printf 'started 1.3.0 as %s with %s arguments\\n' "$0" "$#" > "{marker}"
"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SelfUpdateRestartTest(unittest.TestCase):
    def setUp(self):
        # The ".env" beside the program sets these; one already set would win over it.
        for name in ("BRIVANE_UPDATER_URL", "BRIVANE_WEBSITE_BASE"):
            os.environ.pop(name, None)
        self.display = Display()
        self.home = Home()
        self.bus = Bus()
        self.launcher = None
        self.app = os.path.join(self.home.root, "apps", "Lunvar")
        self.program = os.path.join(self.app, "brivane-launcher")
        self.marker = os.path.join(self.home.root, "restarted.txt")

    def tearDown(self):
        if self.launcher:
            self.launcher.stop()
        if getattr(self, "site", None):
            self.site.close()
        if getattr(self, "release", None):
            self.release.close()
        self.bus.close()
        self.display.close()
        self.home.close()

    def install_launcher(self):
        """The real program in an application folder of its own, with the player's files."""
        os.makedirs(self.app)
        shutil.copy2(LAUNCHER, self.program)
        with open(os.path.join(self.app, "release-files.txt"), "w") as f:
            f.write("brivane-launcher\n")
        with open(os.path.join(self.app, "notes.txt"), "w") as f:
            f.write("the player's\n")
        env_file = os.path.join(self.app, ".env")
        with open(env_file, "w") as f:
            f.write(f"BRIVANE_WEBSITE_BASE={self.site.base}\n"
                    f"BRIVANE_UPDATER_URL={self.site.base}/launcher-updates/latest.json\n")
        os.chmod(env_file, 0o600)

    def serve(self, release):
        self.release = release
        self.site = Site(args=["--updates", release.dir, "--min-version", "1.0.0"])
        self.install_launcher()

    def start(self):
        self.launcher = Launcher(self.program, self.home, self.display)
        return self.launcher

    def archive_requests(self):
        return [r for r in self.site.requests() if r["path"].endswith(".tar.gz")]

    def test_an_update_restarts_into_the_new_program_and_keeps_the_players_files(self):
        self.serve(Release("1.3.0", launcher=NEW_PROGRAM.format(marker=self.marker).encode()))
        launcher = self.start()
        wait_for("the restart into the new program", lambda: os.path.exists(self.marker), timeout=SLOW, step=0.2)
        self.assertEqual(launcher.wait(60), 0, launcher.stderr_text())
        with open(self.marker) as f:
            self.assertEqual(f.read(), f"started 1.3.0 as {self.program} with 0 arguments\n")

        with open(os.path.join(self.app, "release-files.txt")) as f:
            self.assertEqual(sorted(f.read().split()), ["brivane-launcher", "share/", "share/current", "share/data.bin"])
        with open(os.path.join(self.app, "notes.txt")) as f:
            self.assertEqual(f.read(), "the player's\n")
        self.assertTrue(os.path.exists(os.path.join(self.app, ".env")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app))), ["Lunvar"], "no staging folder is left")
        messages = self.home.messages()
        self.assertIn("update installed; restarting", messages)
        self.assertIn("restarting", messages)
        self.assertNotIn("restart failed", messages)

    def test_a_feed_above_its_signed_archive_installs_nothing(self):
        # A genuine 1.3.0 archive, signed as 1.3.0, announced as 9.9.9.
        self.serve(Release("9.9.9", signed_version="1.3.0",
                           members=release_members("1.3.0", NEW_PROGRAM.format(marker=self.marker).encode())))
        before = {name: digest(os.path.join(self.app, name)) for name in os.listdir(self.app)}
        launcher = self.start()

        def refused():
            return [r for r in self.home.log_records() if r["fields"].get("message") == "auto-install failed"]
        record = wait_for("the refused install", refused, timeout=SLOW, step=0.2)[0]
        self.assertIn("the feed announces version 9.9.9 but its archive is signed as version 1.3.0",
                      record["fields"]["error"])
        self.assertIsNone(launcher.proc.poll(), "the launcher goes on running")
        self.assertEqual(self.archive_requests(), [])
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual({name: digest(os.path.join(self.app, name)) for name in os.listdir(self.app)}, before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app))), ["Lunvar"])


if __name__ == "__main__":
    unittest.main()
