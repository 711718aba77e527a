"""brivane-launcher in a real window on a private X display and session bus: start-up, the
window "main", the tray over D-Bus, close to the tray, the second start, and the ways out."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from window_support import (Bus, Display, Home, Launcher, is_viewable, screenshot,  # noqa: E402
                            send_close_request, wait_for, windows)
from harness_util import Site  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

LAUNCHER = os.environ["BRIVANE_LAUNCHER"]
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.home = Home()
        self.bus = Bus()
        # The website answers the start-up health probe: the pages show the sign-in screen.
        self.site = Site(script={"GET /api/launcher/min-version": {"status": 200, "body": {"minVersion": None}}})
        self.launchers = []

    def tearDown(self):
        for l in self.launchers:
            l.stop()
        self.site.close()
        self.bus.close()
        self.display.close()
        self.home.close()

    def start(self, **env):
        env.setdefault("BRIVANE_WEBSITE_BASE", self.site.base)
        l = Launcher(LAUNCHER, self.home, self.display, **env)
        self.launchers.append(l)
        return l

    def main_window(self, launcher, visible=True):
        def find():
            if launcher.proc.poll() is not None:
                raise AssertionError(f"launcher ended early ({launcher.proc.returncode}): {launcher.stderr_text()}")
            for w in windows(self.display):
                if is_viewable(self.display, w[0]) == visible:
                    return w
            return None
        return wait_for("the main window", find, timeout=30)

    def tray_item(self):
        wait_for("the tray item's registration", lambda: self.bus.items, timeout=20)
        service, _ = self.bus.items[0]
        return service

    def menu_ids(self, service):
        revision, layout = self.bus.call(service, "/MenuBar", MENU, "GetLayout", (0, -1, []), "(iias)")
        return {child[1]["label"]: child[0] for child in layout[2]}

    def test_start_window_tray_and_quit(self):
        self.home.write_settings(minimizeToTray=True)
        launcher = self.start()
        # The watcher arrives after the launcher: the item registers when it appears.
        wid, *_ = self.main_window(launcher)
        self.bus.serve_watcher()

        # Centred at 1100 x 700 (the X server may report the window an instant before it
        # reaches its place).
        centred = (1100, 700, (1920 - 1100) // 2, (1080 - 700) // 2)
        try:
            wait_for("main at 1100 x 700, centred", lambda: any(tuple(w[1:]) == centred for w in windows(self.display)), 5)
        except AssertionError:
            self.fail(f"main is at {windows(self.display)}, not {centred}")
        # At least 900 x 600, no system decorations.
        props = subprocess.run(["xprop", "-display", self.display.name, "-id", hex(wid), "WM_NORMAL_HINTS",
                                "_MOTIF_WM_HINTS", "WM_NAME"], capture_output=True, text=True).stdout
        self.assertIn("program specified minimum size: 900 by 600", props)
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
        self.assertRegex(props, r'WM_NAME\(\w+\) = "Lunvar"')
        wait_for("the start page to load", lambda: "page loaded" in self.home.messages(), 20)
        # The page says so once the boot splash has faded out and the sign-in screen shows.
        wait_for("the boot splash to be gone", lambda: "splash faded out" in self.home.messages(), 30)
        print("screenshot:", screenshot(self.display, "window-main"))

        first = self.home.log_records()[0]
        self.assertEqual(first["fields"]["message"], "brivane-launcher starting up")
        self.assertEqual(first["level"], "INFO")

        service = self.tray_item()
        self.assertTrue(service.startswith("org.kde.StatusNotifierItem-"), service)
        path = "/StatusNotifierItem"
        self.assertEqual(self.bus.get_property(service, path, ITEM, "Id"), "brivane-tray")
        self.assertEqual(self.bus.get_property(service, path, ITEM, "ToolTip")[2], "Lunvar")
        self.assertFalse(self.bus.get_property(service, path, ITEM, "ItemIsMenu"))
        pixmaps = self.bus.get_property(service, path, ITEM, "IconPixmap")
        self.assertEqual([(w, h, len(p)) for w, h, p in pixmaps], [(32, 32, 4096)])
        ids = self.menu_ids(service)
        self.assertEqual(list(ids), ["Ouvrir", "Quitter"])

        # With minimize-to-tray on, a close hides "main"; "Ouvrir" and a left click (Activate)
        # bring it back.
        send_close_request(self.display, wid)
        self.main_window(launcher, visible=False)
        self.assertIsNone(launcher.proc.poll(), "closing hid the window; the launcher runs on")

        self.bus.call(service, "/MenuBar", MENU, "Event", (ids["Ouvrir"], "clicked", GLibVariantInt(0), 0), "(isvu)")
        self.main_window(launcher, visible=True)

        send_close_request(self.display, wid)
        self.main_window(launcher, visible=False)
        self.bus.call(service, path, ITEM, "Activate", (10, 10), "(ii)")
        self.main_window(launcher, visible=True)

        # "Quitter": status 0, the log flushed to its last line, the window state saved.
        self.bus.call(service, "/MenuBar", MENU, "Event", (ids["Quitter"], "clicked", GLibVariantInt(0), 0), "(isvu)")
        self.assertEqual(launcher.wait(10), 0)
        self.assertEqual(self.home.messages()[-1], "brivane-launcher exiting")
        with open(os.path.join(self.home.data_dir, ".window-state.json")) as f:
            state = json.load(f)["main"]
        self.assertEqual((state["width"], state["height"]), (1100, 700))

    def test_a_screen_smaller_than_the_window_holds_it_whole(self):
        self.display.close()
        self.display = Display("900x600x24")
        launcher = self.start()
        self.main_window(launcher)
        # The work area of a screen without panels is the whole screen.
        fitted = (900, 600, 0, 0)
        try:
            wait_for("main fitted to the screen", lambda: any(tuple(w[1:]) == fitted for w in windows(self.display)), 5)
        except AssertionError:
            self.fail(f"main is at {windows(self.display)}, not {fitted}")
        wait_for("the boot splash to be gone", lambda: "splash faded out" in self.home.messages(), 30)
        print("screenshot:", screenshot(self.display, "window-small-screen"))

    def test_tray_menu_answers_each_method(self):
        launcher = self.start()
        self.main_window(launcher)
        self.bus.serve_watcher()
        service = self.tray_item()
        ids = self.menu_ids(service)
        first, last = ids["Ouvrir"], ids["Quitter"]
        unknown = last + 1
        empty = ([], [])
        cases = [
            ("GetLayout", (first, 0, ["label"]), "(iias)", (1, (first, {"label": "Ouvrir"}, []))),
            ("GetLayout", (0, 0, []), "(iias)", (1, (0, {"children-display": "submenu"}, []))),
            ("GetGroupProperties", ([0, first, unknown], ["label", "visible"]), "(aias)",
             ([(0, {}), (first, {"label": "Ouvrir", "visible": True})],)),
            ("GetProperty", (last, "label"), "(is)", ("Quitter",)),
            ("GetProperty", (first, "enabled"), "(is)", (True,)),
            ("AboutToShow", (0,), "(i)", (False,)),
            ("AboutToShowGroup", ([0, first],), "(ai)", empty),
            ("EventGroup", ([(first, "hovered", GLibVariantInt(0), 0), (unknown, "clicked", GLibVariantInt(0), 0)],),
             "(a(isvu))", ([unknown],)),
            ("Event", (first, "hovered", GLibVariantInt(0), 0), "(isvu)", ()),
        ]
        for method, args, signature, reply in cases:
            with self.subTest(method=method, args=args):
                self.assertEqual(self.bus.call(service, "/MenuBar", MENU, method, args, signature), reply)

        refused = [
            ("GetLayout", (unknown, -1, []), "(iias)", "InvalidArgs"),
            ("GetProperty", (first, "icon-name"), "(is)", "InvalidArgs"),
            ("Event", (unknown, "clicked", GLibVariantInt(0), 0), "(isvu)", "InvalidArgs"),
            ("Unheard", None, None, "UnknownMethod"),
        ]
        for method, args, signature, error in refused:
            with self.subTest(method=method, args=args):
                with self.assertRaises(GLib.Error) as raised:
                    self.bus.call(service, "/MenuBar", MENU, method, args, signature)
                self.assertEqual(Gio.DBusError.get_remote_error(raised.exception), "org.freedesktop.DBus.Error." + error)

        # A click in a group is acted on after the reply: "Quitter" ends the launcher.
        self.assertEqual(self.bus.call(service, "/MenuBar", MENU, "EventGroup",
                                       ([(last, "clicked", GLibVariantInt(0), 0)],), "(a(isvu))"), ([],))
        self.assertEqual(launcher.wait(10), 0)

    def test_second_start_shows_the_running_window(self):
        self.home.write_settings(minimizeToTray=True)
        first = self.start()
        wid, *_ = self.main_window(first)
        send_close_request(self.display, wid)
        self.main_window(first, visible=False)

        began = time.monotonic()
        second = self.start()
        self.assertEqual(second.wait(5), 0, second.stderr_text())
        self.assertLess(time.monotonic() - began, 5)
        self.main_window(first, visible=True)
        self.assertIsNone(first.proc.poll())
        self.assertEqual(len(windows(self.display)), 1, "one window: the second start made none")
        self.assertIn("another launcher is running; it shows its window", self.home.messages())

    def test_closing_without_the_tray_setting_ends_the_launcher(self):
        launcher = self.start()
        wid, *_ = self.main_window(launcher)
        send_close_request(self.display, wid)
        self.assertEqual(launcher.wait(10), 0)
        self.assertEqual(self.home.messages()[-1], "brivane-launcher exiting")

    def test_terminate_ends_cleanly(self):
        launcher = self.start()
        self.main_window(launcher)
        launcher.proc.terminate()
        self.assertEqual(launcher.wait(10), 0)
        self.assertEqual(self.home.messages()[-1], "brivane-launcher exiting")

    def test_no_display_is_a_start_up_failure(self):
        env = dict(DISPLAY="", WAYLAND_DISPLAY="")
        launcher = self.start(**env)
        self.assertEqual(launcher.wait(20), 101)
        self.assertIn("running the application failed", launcher.stderr_text())


def GLibVariantInt(v):
    from gi.repository import GLib
    return GLib.Variant("i", v)


if __name__ == "__main__":
    unittest.main(verbosity=2)
