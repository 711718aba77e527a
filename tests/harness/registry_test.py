"""The command registry through brivane-harness: refusals, argument errors, answers, and the
harness's own interface."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness_util import HARNESS, Home, Serve, invoke  # noqa: E402


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def test_unknown_names_are_refused(self):
        for name in ["About_info", "about_info_", "settings_get ", "SETTINGS_GET", "nope"]:
            with self.subTest(name=name):
                r = invoke(self.home, name, {})
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.lines, [{"err": f"command {name} not found"}])

    def test_web_base_url_follows_the_environment(self):
        r = invoke(self.home, "web_base_url", {}, env=self.home.env(BRIVANE_WEBSITE_BASE="http://127.0.0.1:9/x/"))
        self.assertEqual(r.lines, [{"ok": "http://127.0.0.1:9/x/"}])
        r = invoke(self.home, "web_base_url", {}, env=self.home.env(BRIVANE_WEBSITE_BASE=""))
        self.assertEqual(r.ok, "")
        r = invoke(self.home, "web_base_url")
        self.assertTrue(r.ok.startswith("https://"), r.ok)

    def test_log_commands_are_wired(self):
        r = invoke(self.home, "log_set_level", {"level": 5})
        self.assertEqual(r.err, "invalid args `level` for command `log_set_level`: "
                                "invalid type: integer `5`, expected a string")
        r = invoke(self.home, "log_from_webview", {"payload": {"level": "warn", "message": "hello", "fields": {}}})
        self.assertEqual(r.lines, [{"ok": None}])
        # Deeply nested fields: logged with a marker below 64 levels, refused by the bridge past
        # 512, and never a crash (60,000 levels used to overflow the stack).
        nested = lambda n: "[" * n + "]" * n
        r = invoke(self.home, "log_from_webview",
                   '{"payload":{"level":"info","message":"deep","fields":%s}}' % nested(100))
        self.assertEqual(r.lines, [{"ok": None}])
        for n in (600, 4000):
            r = invoke(self.home, "log_from_webview",
                       '{"payload":{"level":"info","message":"deeper","fields":%s}}' % nested(n))
            self.assertEqual(r.err, "invalid args `payload` for command `log_from_webview`: "
                                    "nested deeper than 512 levels")
        s = Serve(self.home)
        for n, answer in ((600, {"err": "invalid args `next` for command `settings_save`: "
                                        "nested deeper than 512 levels", "id": 1}),
                          (60000, {"err": "harness: request nests deeper than 4096 levels"})):
            s.proc.stdin.write('{"invoke":"settings_save","args":{"next":%s},"id":1}\n' % nested(n))
            s.proc.stdin.flush()
            self.assertEqual(s.read_line(), answer)
        self.assertEqual(s.close()[0], 0)
        r = invoke(self.home, "log_recent", {})
        self.assertIn("missing required key args", r.err)
        r = invoke(self.home, "log_recent", {"args": {}})
        self.assertIsInstance(r.ok, list)
        r = invoke(self.home, "log_open_folder", {})
        self.assertEqual(r.ok, None)
        self.assertEqual(r.events[0]["event"], "harness://open-url")

    def test_usage_errors(self):
        for argv in [[], ["invoke"], ["serve", "--nope"], ["bogus"], ["invoke", "settings_get", "{not json"]]:
            with self.subTest(argv=argv):
                p = subprocess.run([HARNESS] + argv, capture_output=True, text=True, env=self.home.env(),
                                   cwd=self.home.dir, timeout=60)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")

    def test_serve_answers_each_line_and_echoes_ids(self):
        s = Serve(self.home)
        reqs = [{"invoke": "web_base_url", "id": 1}, {"invoke": "About_info", "args": {}, "id": "b"},
                {"invoke": "settings_save", "args": {"next": 1}, "id": 3}]
        s.proc.stdin.write("".join(json.dumps(r) + "\n" for r in reqs) + "not json\n")
        s.proc.stdin.flush()
        lines = [s.read_line() for _ in range(4)]
        self.assertEqual(lines[0]["id"], 1)
        self.assertIn("ok", lines[0])
        self.assertEqual(lines[1], {"id": "b", "err": "command About_info not found"})
        self.assertEqual(lines[2]["id"], 3)
        self.assertTrue(lines[2]["err"].startswith("invalid args `next` for command `settings_save`: "))
        self.assertTrue(lines[3]["err"].startswith("harness: request is not JSON"))
        code, rest, _ = s.close()
        self.assertEqual(code, 0)
        self.assertEqual(rest, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
