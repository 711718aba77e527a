"""Settings through brivane-harness: get, save, reset, the load fallbacks, the file's exact
bytes, config-custom.xml and the launch-at-login entry."""
import copy
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness_util import Home, Serve, invoke  # noqa: E402

DEFAULT_FR_FILE = """{
  "schemaVersion": 1,
  "general": {
    "language": "fr",
    "theme": "dark",
    "startWithSystem": false,
    "minimizeToTray": false,
    "minimizeOnGameStart": true,
    "hardwareAcceleration": true,
    "voteReminder": true
  },
  "game": {
    "installLocation": null,
    "launchArgs": "",
    "multiInstance": false,
    "autoConnect": "characterSelection"
  },
  "updates": {
    "autoUpdateGame": true,
    "channel": "stable"
  },
  "network": {
    "bandwidthMbps": 0,
    "proxyMode": "auto",
    "proxyHost": "",
    "proxyPort": 0,
    "proxyUser": ""
  },
  "logs": {
    "showDebug": false,
    "followTail": true
  }
}"""

DEFAULT_FR = json.loads(DEFAULT_FR_FILE)
KEY_ORDER = ["schemaVersion", "general", "game", "updates", "network", "logs"]


def config_custom(lang, binds):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            "<LangFile>\n"
            f'    <entry key="lang.current">{lang}</entry>\n'
            f'    <entry key="binds.current">{binds}</entry>\n'
            "</LangFile>\n").encode()


class SettingsTest(unittest.TestCase):
    def assert_ready(self, line):
        """The --setup ready line: the game link listens on a port the system picked."""
        self.assertEqual(list(line), ["ready"])
        self.assertEqual(list(line["ready"]), ["game_link_port"])
        self.assertIsInstance(line["ready"]["game_link_port"], int)
        self.assertGreater(line["ready"]["game_link_port"], 0)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def read_file(self):
        with open(self.home.settings_file, "rb") as f:
            return f.read()

    def test_get_on_fresh_home_gives_defaults_and_writes_nothing(self):
        r = invoke(self.home, "settings_get", {})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.ok, DEFAULT_FR)
        self.assertEqual(list(r.ok.keys()), KEY_ORDER)
        self.assertEqual(r.events, [])
        self.assertFalse(os.path.exists(self.home.settings_file))
        self.assertTrue(os.path.isdir(self.home.settings_dir), "start-up creates the folder")
        self.assertIn("no settings file — starting from defaults", r.stderr)

    def test_default_language_follows_the_system(self):
        cases = [({"LANG": "en_GB.UTF-8"}, "en"), ({"LANG": "es_ES.UTF-8"}, "es"), ({"LANG": "EN"}, "en"),
                 ({"LANG": "pt-BR"}, "fr"), ({"LANG": None}, "fr"), ({"LANG": "C.UTF-8"}, "fr"),
                 ({"LC_ALL": "es_MX.UTF-8", "LANG": "en_US.UTF-8"}, "es"),
                 ({"LANG": None, "LANGUAGE": "en_GB:fr"}, "en")]
        for extra, want in cases:
            with self.subTest(extra=extra):
                r = invoke(self.home, "settings_get", {}, env=self.home.env(**extra))
                self.assertEqual(r.ok["general"]["language"], want)

    def test_save_writes_the_exact_file_and_emits_one_event(self):
        nxt = copy.deepcopy(DEFAULT_FR)
        nxt["schemaVersion"] = 3
        nxt["general"]["theme"] = "light \"quoted\" \\ é"
        nxt["network"]["proxyPort"] = 8080
        nxt["extra"] = {"dropped": True}
        nxt["game"]["unknown"] = 1
        r = invoke(self.home, "settings_save", {"next": nxt})
        self.assertEqual(r.returncode, 0, r.stderr)
        stored = copy.deepcopy(DEFAULT_FR)
        stored["general"]["theme"] = "light \"quoted\" \\ é"
        stored["network"]["proxyPort"] = 8080
        self.assertEqual(r.ok, stored)
        self.assertEqual(r.ok["schemaVersion"], 1)
        self.assertEqual(r.events_named("launcher://settings-changed"), [stored])
        self.assertEqual(len(r.events), 1)
        want = (DEFAULT_FR_FILE.replace('"theme": "dark"', '"theme": "light \\"quoted\\" \\\\ é"')
                .replace('"proxyPort": 0', '"proxyPort": 8080')).encode()
        self.assertEqual(self.read_file(), want)
        self.assertFalse(os.path.exists(self.home.settings_file + ".tmp"))
        # A later start reads it back.
        self.assertEqual(invoke(self.home, "settings_get", {}).ok, stored)

    def test_save_without_install_location_stores_null(self):
        nxt = copy.deepcopy(DEFAULT_FR)
        del nxt["game"]["installLocation"]
        r = invoke(self.home, "settings_save", {"next": nxt})
        self.assertEqual(r.ok["game"]["installLocation"], None)
        self.assertIn(b'"installLocation": null', self.read_file())

    def test_bad_next_is_refused_and_writes_nothing(self):
        bad_port = copy.deepcopy(DEFAULT_FR)
        bad_port["network"]["proxyPort"] = 1.0
        no_launch_args = copy.deepcopy(DEFAULT_FR)
        del no_launch_args["game"]["launchArgs"]
        no_schema = copy.deepcopy(DEFAULT_FR)
        del no_schema["schemaVersion"]
        cases = [
            ('{"next":' + json.dumps(bad_port).replace('"proxyPort": 1.0', '"proxyPort":1.0') + "}", "floating point"),
            ({"next": "a string"}, "invalid type: string"),
            ({"next": no_launch_args}, "missing field `launchArgs`"),
            ({"next": no_schema}, "missing field `schemaVersion`"),
            ({}, "missing required key next"),
        ]
        for args, reason in cases:
            with self.subTest(reason=reason):
                r = invoke(self.home, "settings_save", args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.err.startswith("invalid args `next` for command `settings_save`: "), r.err)
                self.assertIn(reason, r.err)
                self.assertEqual(r.events, [])
                self.assertFalse(os.path.exists(self.home.settings_file))

    def test_refused_save_leaves_an_existing_file_untouched(self):
        original = b'{"general":{"theme":"blue"}}'
        self.home.write_settings(original)
        r = invoke(self.home, "settings_save", '{"next":{"proxyPort":1.0}}')
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.read_file(), original)

    def test_reset_writes_fresh_defaults(self):
        self.home.write_settings(b'{"general":{"language":"en","theme":"blue"}}')
        r = invoke(self.home, "settings_reset", {}, env=self.home.env(LANG="es_ES.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        want = copy.deepcopy(DEFAULT_FR)
        want["general"]["language"] = "es"
        self.assertEqual(r.ok, want)
        self.assertEqual(r.events_named("launcher://settings-changed"), [want])
        self.assertEqual(self.read_file(), DEFAULT_FR_FILE.replace('"language": "fr"', '"language": "es"').encode())
        self.assertIn("settings reset to defaults", r.stderr)

    def test_load_fallbacks_log_and_leave_the_file_untouched(self):
        cases = [
            (b'{"general": {"theme": "x"},}', "settings JSON parse failed — falling back to defaults"),
            (b"", "settings JSON parse failed — falling back to defaults"),
            (b"\xef\xbb\xbf{}", "settings JSON parse failed — falling back to defaults"),
            (b"[" * 200 + b"]" * 200, "settings JSON parse failed — falling back to defaults"),
            (b'{"network": {"proxyPort": 70000}}', "settings JSON malformed — falling back to defaults"),
            (b'{"network": {"bandwidthMbps": -1}}', "settings JSON malformed — falling back to defaults"),
            (b'{"general": null}', "settings JSON malformed — falling back to defaults"),
            (b'{"schemaVersion": "1"}', "settings JSON malformed — falling back to defaults"),
            (b'{"game": {"autoConnect": 5}}', "settings JSON malformed — falling back to defaults"),
            (b'{"general": {"language": "\xff"}}', "settings read failed — falling back to defaults"),
        ]
        for data, line in cases:
            with self.subTest(data=data[:40], line=line):
                self.home.write_settings(data)
                r = invoke(self.home, "settings_get", {})
                self.assertEqual(r.ok, DEFAULT_FR)
                self.assertIn(line, r.stderr)
                self.assertEqual(self.read_file(), data)

    def test_unreadable_file_falls_back(self):
        os.makedirs(self.home.settings_file)  # a folder in its place
        r = invoke(self.home, "settings_get", {})
        self.assertEqual(r.ok, DEFAULT_FR)
        self.assertIn("settings read failed — falling back to defaults", r.stderr)
        self.assertTrue(os.path.isdir(self.home.settings_file))

    def test_partial_and_odd_files_load(self):
        cases = [
            (b"{}", DEFAULT_FR),
            (b'{"general":{"language":"en"}}', {**DEFAULT_FR, "general": {**DEFAULT_FR["general"], "language": "en"}}),
            (b'{"schemaVersion": 3, "zzz": [1]}', {**DEFAULT_FR, "schemaVersion": 3}),
            (b'{"game":{"installLocation":"   "}}', {**DEFAULT_FR, "game": {**DEFAULT_FR["game"], "installLocation": "   "}}),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.home.write_settings(data)
                r = invoke(self.home, "settings_get", {})
                self.assertEqual(r.ok, want)
                self.assertNotIn("WARN", r.stderr)

    def test_start_up_order_and_hardware_acceleration_line(self):
        self.home.write_settings(b'{"general":{"hardwareAcceleration":false}}')
        r = invoke(self.home, "settings_get", {})
        self.assertFalse(r.ok["general"]["hardwareAcceleration"])
        err = r.stderr
        first = err.index("brivane-launcher starting up")
        line = err.index("hardware acceleration OFF — disabling GPU compositing")
        self.assertLess(first, line)
        self.assertEqual(err.count("hardware acceleration OFF"), 1)
        # A save does not set it again (start-up only).
        nxt = copy.deepcopy(DEFAULT_FR)
        r = invoke(self.home, "settings_save", {"next": nxt})
        self.assertEqual(r.stderr.count("hardware acceleration OFF"), 1)

    def test_array_form_of_six_members_loads(self):
        d = DEFAULT_FR
        arr = [2, [*d["general"].values()], [None, "", True, "lastCharacter"], [*d["updates"].values()],
               [*d["network"].values()], [*d["logs"].values()]]
        self.home.write_settings(json.dumps(arr).encode())
        r = invoke(self.home, "settings_get", {})
        self.assertEqual(r.ok["schemaVersion"], 2)
        self.assertEqual(r.ok["game"]["autoConnect"], "lastCharacter")
        self.home.write_settings(json.dumps(arr[:5]).encode())
        r = invoke(self.home, "settings_get", {})
        self.assertEqual(r.ok, DEFAULT_FR)
        self.assertIn("settings JSON malformed — falling back to defaults", r.stderr)

    def test_config_custom_xml_is_exact_per_language(self):
        root = self.home.live_root()
        os.makedirs(root)
        for lang, want in [("fr", config_custom("fr", "frFR")), ("en", config_custom("en", "enUS")),
                           ("es", config_custom("es", "esES")), ("EN", config_custom("fr", "frFR")),
                           ("de", config_custom("fr", "frFR")), ("", config_custom("fr", "frFR"))]:
            with self.subTest(lang=lang):
                with open(os.path.join(root, "config-custom.xml"), "w") as f:
                    f.write("old place")
                nxt = copy.deepcopy(DEFAULT_FR)
                nxt["general"]["language"] = lang
                r = invoke(self.home, "settings_save", {"next": nxt})
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(Home.content_root(root), "config-custom.xml"), "rb") as f:
                    self.assertEqual(f.read(), want)
                self.assertFalse(os.path.exists(os.path.join(root, "config-custom.xml")))
                self.assertFalse(os.path.exists(os.path.join(Home.content_root(root), "config-custom.xml.tmp")))

    def test_install_location_moves_the_live_root(self):
        elsewhere = os.path.join(self.home.dir, "games", "lunvar")
        nxt = copy.deepcopy(DEFAULT_FR)
        nxt["game"]["installLocation"] = "  " + elsewhere + "\u3000"
        nxt["general"]["language"] = "en"
        r = invoke(self.home, "settings_save", {"next": nxt})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(Home.content_root(elsewhere), "config-custom.xml"), "rb") as f:
            self.assertEqual(f.read(), config_custom("en", "enUS"))
        # At the next start the variable comes from the settings file.
        s = Serve(self.home, setup=True)
        self.assert_ready(s.read_line())
        s.close()

    def test_launch_at_login_entry_follows_the_setting(self):
        entry = self.home.autostart_entry()
        on = copy.deepcopy(DEFAULT_FR)
        on["general"]["startWithSystem"] = True
        r = invoke(self.home, "settings_save", {"next": on})
        self.assertIn("autostart updated", r.stderr)
        with open(entry) as f:
            text = f.read()
        self.assertIn("[Desktop Entry]", text)
        self.assertIn("Exec=", text)
        # Already enabled: nothing is called, nothing logged.
        r = invoke(self.home, "settings_save", {"next": on})
        self.assertNotIn("autostart", r.stderr)
        r = invoke(self.home, "settings_save", {"next": DEFAULT_FR})
        self.assertIn("autostart updated", r.stderr)
        self.assertFalse(os.path.exists(entry))

    def test_failed_save_answers_the_system_error_and_keeps_the_record(self):
        # A file where the settings folder should be: the folder cannot be created.
        lib = os.path.join(self.home.dir, "Library", "Application Support")
        os.makedirs(lib)
        with open(os.path.join(lib, "com.brivane.launcher"), "w") as f:
            f.write("in the way")
        s = Serve(self.home)
        events, before = s.call("settings_get")
        nxt = copy.deepcopy(DEFAULT_FR)
        nxt["general"]["theme"] = "light"
        events, answer = s.call("settings_save", {"next": nxt})
        self.assertIn("err", answer)
        self.assertRegex(answer["err"], r"^[A-Z][^:]* \(os error \d+\)$")
        self.assertEqual(events, [])
        _, after = s.call("settings_get")
        self.assertEqual(after, before)
        s.close()

    def test_serve_answers_in_order_and_setup_reports_the_game_link_port(self):
        s = Serve(self.home, setup=True)
        self.assert_ready(s.read_line())
        # The setup hook's runtime effects wrote config-custom.xml.
        self.assertTrue(os.path.exists(os.path.join(Home.content_root(self.home.live_root()), "config-custom.xml")))
        _, a = s.call("web_base_url")
        self.assertIn("ok", a)
        _, a = s.call("About_info")
        self.assertEqual(a, {"err": "command About_info not found"})
        code, _, _ = s.close()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
