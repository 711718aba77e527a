"""brivane-launcher started while the website is down, in a real window: whether or not a session
is stored, the pages raise the outage overlay, however late they subscribe to the session
events (the boot session probe is over long before the page has loaded)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from window_support import (Bus, Display, Home, Keyring, Launcher, closed_port, is_viewable,  # noqa: E402
                            screenshot, wait_for, windows)

LAUNCHER = os.environ["BRIVANE_LAUNCHER"]


class StartUpOutageTest(unittest.TestCase):
    def setUp(self):
        self.display = Display("1280x800x24")
        self.bus = Bus()

    def tearDown(self):
        self.bus.close()
        self.display.close()

    def test_the_pages_learn_of_an_outage_found_before_they_listened(self):
        cases = [
            # (stored session, the boot probe's own record)
            (False, "boot health probe failed — surfacing server-down"),
            (True, "silent refresh failed — surfacing server-down"),
        ]
        for stored, probe_record in cases:
            with self.subTest(stored=stored):
                home = Home()
                keyring = Keyring(home, self.bus)
                if stored:
                    keyring.store("com.brivane.launcher", "refresh-token", "RT-stored")
                # The page's debug records pass too, its "page settled" among them.
                launcher = Launcher(LAUNCHER, home, self.display,
                                    BRIVANE_WEBSITE_BASE=f"http://127.0.0.1:{closed_port()}",
                                    BRIVANE_LAUNCHER_LOG="info,brivane_launcher_lib::commands=debug")
                try:
                    messages = home.messages
                    wait_for("the boot probe's outcome", lambda: probe_record in messages(), 30)
                    wait_for("the page's outage record", lambda: "auth:server-down" in messages(), 90)
                    wait_for("the outage overlay drawn", lambda: "page settled" in
                             messages()[messages().index("auth:server-down"):], 60)
                    wid = wait_for("the main window", lambda: windows(self.display), 10)[0][0]
                    self.assertTrue(is_viewable(self.display, wid))
                    print("screenshot:", screenshot(self.display, f"window-outage-{'stored' if stored else 'none'}"))
                    self.assertIsNone(launcher.proc.poll())
                finally:
                    launcher.stop()
                    keyring.close()
                    home.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
