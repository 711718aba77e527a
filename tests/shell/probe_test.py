"""The page side of the window, driven from inside it by the probe pages (tests/shell/pages):
the page-side API, command calls and their errors, events, the policy header and what it
refuses, the URL opener for a navigation away, notifications and the native dialogs."""
import base64
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from window_support import (SOURCE, Bus, Display, Home, Launcher, is_viewable, screenshot,  # noqa: E402
                            wait_for, windows)

PROBE = os.environ["BRIVANE_LAUNCHER_PROBE"]

POLICY = ("default-src 'self'; img-src 'self' data: blob: https: http://localhost:3000 http://localhost "
          "http://127.0.0.1; media-src 'self' https: http://localhost:3000 http://localhost http://127.0.0.1; "
          "style-src 'self' 'unsafe-inline'; script-src 'self' '{hash}'; connect-src 'self' ipc: "
          "http://ipc.localhost http://localhost:3000 http://localhost http://127.0.0.1; font-src 'self' data:")


def inline_script_hash():
    with open(os.path.join(SOURCE, "tests/shell/pages/index.html"), encoding="utf-8") as f:
        scripts = re.findall(r"<script>(.*?)</script>", f.read(), re.S)
    assert len(scripts) == 1
    return "sha256-" + base64.b64encode(hashlib.sha256(scripts[0].encode()).digest()).decode()


class Outside(http.server.BaseHTTPRequestHandler):
    """An outside website on a loopback address the policy does not list. It is the launcher's
    website too, reachable at start-up: the pages show no outage."""
    requests = []

    def do_GET(self):
        Outside.requests.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'{"minVersion": null}' if self.path == "/api/launcher/min-version" else b"outside")

    def log_message(self, *args):
        pass


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.home = Home()
        self.bus = Bus()
        self.bus.serve_watcher()
        self.bus.serve_notifications()
        self.outside = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Outside)
        threading.Thread(target=self.outside.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.2:{self.outside.server_address[1]}"
        self.launcher = Launcher(PROBE, self.home, self.display, BRIVANE_WEBSITE_BASE=self.base)

    def tearDown(self):
        self.launcher.stop()
        self.outside.shutdown()
        self.outside.server_close()
        self.bus.close()
        self.display.close()
        self.home.close()

    def results(self):
        out = {}
        for r in self.home.log_records():
            m = r["fields"].get("message", "")
            if m.startswith("probe: "):
                # log_from_webview keeps the page's fields as one JSON text
                fields = json.loads(r["fields"]["fields"])
                out[m[len("probe: "):]] = (fields["ok"], json.loads(fields["detail"]))
        return out

    def answer_dialog(self, title, key):
        """Presses `key` in the dialog titled `title` once it shows."""
        env = dict(os.environ, DISPLAY=self.display.name)

        def press():
            if self.launcher.proc.poll() is not None:
                raise AssertionError(f"launcher ended: {self.launcher.stderr_text()}")
            shown = [w for w in windows(self.display, title) if is_viewable(self.display, w[0])]
            if not shown:
                return False
            wid = str(shown[0][0])
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, capture_output=True)
            # (the key's release may find the dialog already gone: that is an answer too)
            subprocess.run(["xdotool", "key", "--window", wid, key], env=env, capture_output=True)
            try:
                wait_for("the dialog to close", lambda: not any(
                    is_viewable(self.display, w[0]) for w in windows(self.display, title)), timeout=2)
                return True
            except AssertionError:
                return False
        wait_for(f"the dialog {title!r} to take its answer", press, timeout=30, step=0.2)

    def test_probe(self):
        self.answer_dialog("Sonde dossier", "alt+s")
        self.answer_dialog("Sonde oui", "Return")
        self.answer_dialog("Sonde non", "Escape")
        wait_for("the probe's navigation record", lambda: "still-here" in self.results(), timeout=30)
        print("screenshot:", screenshot(self.display, "window-probe"))
        env = dict(os.environ, DISPLAY=self.display.name)
        subprocess.run(["xdotool", "mousemove", "600", "400", "mousedown", "1"], env=env, check=True)
        wait_for("the probe's drag record", lambda: "drag-with-press" in self.results(), timeout=15)
        subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)

        wait_for("the probe to hide the window", lambda: "hidden" in self.results(), timeout=15)
        wid = windows(self.display)[0][0]
        wait_for("main hidden", lambda: not is_viewable(self.display, wid), timeout=10)
        service = wait_for("the tray item", lambda: self.bus.items, timeout=10)[0][0]
        self.bus.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", (1, 1), "(ii)")
        wait_for("main shown again by a click on the tray icon", lambda: is_viewable(self.display, wid), timeout=10)
        r = self.results()
        failed = {k: v for k, v in r.items() if not v[0]}
        self.assertEqual(failed, {})

        self.assertTrue(r["inline-script"][1], "the page's inline script ran under its hash")
        self.assertEqual(r["charset"][1], "UTF-8")

        about = r["about_info"][1]
        self.assertEqual(list(about), ["name", "launcher_version", "shell_version", "os", "arch", "pubkey_fingerprint",
                                       "links", "support"])
        self.assertEqual((about["name"], about["launcher_version"], about["os"], about["arch"]),
                         ("Lunvar", "1.2.0", "macos", "x86_64"))
        key = os.environ.get("BRIVANE_TEST_UPDATER_PUBKEY")
        if key is not None:
            self.assertEqual(about["pubkey_fingerprint"], hashlib.sha256(key.encode()).hexdigest()[:16] if key else "")
        self.assertEqual(about["links"], {"website": self.base, "discord": self.base + "/discord",
                                          "privacy": self.base + "/privacy"})
        self.assertTrue(about["support"].startswith("mailto:"))
        self.assertEqual(r["auth_status"][1], {"signed_in": False, "user": None, "server_down": None})

        self.assertEqual(r["unknown-command"][1], {"rejected": True, "type": "string",
                                                   "text": "command no_such_command not found"})
        self.assertEqual(r["bad-args"][1]["type"], "string")
        self.assertIn("invalid args `level` for command `log_set_level`", r["bad-args"][1]["text"])

        # Arguments nested too deep are refused before anything copies them: by the registry,
        # and beyond its bound already by the bridge, before the message is parsed.
        self.assertEqual(r["deep-arguments"][1], ["invalid args `args` for command `log_recent`: nested deeper than 512 levels",
                                                  "message nested deeper than 600 levels"])

        header = r["policy-header"][1]
        self.assertEqual(header["status"], 200)
        self.assertEqual(header["policy"], POLICY.format(hash=inline_script_hash()))
        self.assertEqual(header["type"], "text/html; charset=utf-8")
        self.assertEqual(r["missing-page"][1], 404)
        self.assertTrue(r["frozen-api"][1])
        self.assertEqual(r["events"][1], {"count": 1, "event": "launcher://settings-changed", "hasPayload": True})

        # The policy refused the fetch before it left the webview.
        self.assertEqual(r["outside-fetch"][1], {"refused": True, "violations": ["connect-src"]})
        self.assertNotIn("/probe-fetch", Outside.requests)

        self.assertEqual(r["opener-scope"][1]["type"], "string")
        self.assertTrue(r["opener-scope"][1]["refused"])
        self.assertEqual(r["notification-permission"][1], {"granted": True, "request": "granted"})
        self.assertEqual(self.bus.notifications, [("Sonde", "Rappel de vote")])

        self.assertEqual(r["drag-without-press"][1], {"refused": True, "type": "string",
                                                      "text": "no primary-button press to move the window with"})
        self.assertEqual(r["drag-with-press"][1], "started")
        # The dialogs took the focus from "main" and gave it back.
        self.assertIn(False, r["focus-changes"][1])
        self.assertTrue(all(isinstance(v, bool) for v in r["focus-changes"][1]))
        self.assertIs(r["confirm-accepted"][1], True)
        self.assertIs(r["confirm-cancelled"][1], False)
        install_root = os.path.join(self.home.home, "Library/Application Support/Brivane/game")
        self.assertEqual(r["choose-folder"][1], install_root)

        # The navigation away: the page stayed, the address went to the browser, not the webview.
        self.assertEqual(r["still-here"][1]["href"], "brivane://localhost/index.html")
        wait_for("the browser to get the address", lambda: self.home.opened(), timeout=10)
        self.assertEqual(self.home.opened(), [self.base + "/probe-navigation"])
        self.assertNotIn("/probe-navigation", Outside.requests)


if __name__ == "__main__":
    unittest.main(verbosity=2)
