"""The game link of brivane-harness serve --setup, spoken to byte by byte over plain sockets:
replies, the faults that close a connection and what the log says of them, and a client that
runs as another user."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "install"))
sys.path.insert(0, HERE)
import install_util as u  # noqa: E402
from wire import *  # noqa: E402,F401,F403


def start_harness(home):
    srv = u.Serve(home, setup=True, env=home.env(BRIVANE_HEALTH_PING_URL=""))
    ready = srv.read_line()
    port = ready["ready"]["game_link_port"]
    assert port > 0, ready
    return srv, port


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = u.Home()
        cls.srv, cls.port = start_harness(cls.home)
        cls.records = None

    @classmethod
    def tearDownClass(cls):
        cls.home.close()

    @classmethod
    def log(cls, message):
        """Records of the whole run (the harness is stopped on first use, which flushes its log)."""
        if cls.records is None:
            cls.srv.proc.stdin.close()
            cls.srv.proc.wait(timeout=60)
            cls.records = u.log_records(cls.home)
        return [r for r in cls.records if r["fields"].get("message") == message]

    # The socket work runs first (test_1...), the log checks after it (test_9...).

    def test_1_oneway_version_gets_a_reply(self):
        link = Link(self.port)
        self.assertEqual(link.expect(call("launcherVersion_get", mtype=ONEWAY, seq=41), string_reply("launcherVersion_get", 41, "1.2.0")),
                         string_reply("launcherVersion_get", 41, "1.2.0"))
        link.close()

    def test_1_unknown_method_gets_the_exception_and_the_connection_goes_on(self):
        link = Link(self.port)
        want = exception_reply("foo", 7, "unknown method: foo")
        self.assertEqual(link.expect(call("foo", field(LIST, 1) + bytes([I32]) + be32(1) + be32(9), seq=7), want), want)
        want = bool_reply("launcherMustUpdate_get", 8, False)
        self.assertEqual(link.expect(call("launcherMustUpdate_get", seq=8), want), want)
        link.close()

    def test_1_methods_that_need_no_session(self):
        link = Link(self.port)
        cases = [
            (call("connect", i32_field(3, 0), seq=1), string_reply("connect", 1, "no-account")),
            (call("settings_get", string_field(1, "x") + string_field(2, "language"), seq=2), string_reply("settings_get", 2, "fr")),
            (call("settings_get", string_field(2, "connectionPort"), seq=3), string_reply("settings_get", 3, "448")),
            (call("settings_get", string_field(2, "autoConnectType"), seq=4), string_reply("settings_get", 4, "1")),
            (call("settings_get", string_field(2, "anything"), seq=5), string_reply("settings_get", 5, "ignore")),
            (call("settings_set", string_field(1, "x") + string_field(2, "k"), seq=6), void_reply("settings_set", 6)),
            (call("userInfo_get", string_field(1, "x"), seq=7), string_reply("userInfo_get", 7, "no-account")),
            (call("updater_isUpdateAvailable", seq=8), bool_reply("updater_isUpdateAvailable", 8, False)),
            (call("release_restartOnExit", seq=9), void_reply("release_restartOnExit", 9)),
            (call("release_exitAndRepair", string_field(1, "x"), seq=10), void_reply("release_exitAndRepair", 10)),
            (call("auth_getGameToken", string_field(1, "x") + i32_field(2, 1), seq=11),
             game_token_error_reply("auth_getGameToken", 11, 3, "unknown game session")),
            (call("auth_getGameTokenWithWindowId", string_field(1, "x"), seq=12),
             game_token_error_reply("auth_getGameTokenWithWindowId", 12, 3, "unknown game session")),
        ]
        for request, reply in cases:
            self.assertEqual(link.expect(request, reply), reply)
        link.close()

    def test_1_faults_close_the_connection_without_a_reply(self):
        faults = [
            be32(0x80010001) + be32(257) + b"n" * 257,
            be32(0x80020001) + text("launcherVersion_get") + be32(1) + b"\x00",
            message("connect", field(STRING, 1) + be32(16_777_217) + b"abc"),
            message("launcherVersion_get", b"\x00", REPLY),
        ]
        for data in faults:
            link = Link(self.port)
            link.send(data)
            self.assertTrue(link.closed(), data[:40])
            link.close()

    def test_1_a_string_of_16_mib_is_read(self):
        link = Link(self.port, timeout=60)
        want = string_reply("userInfo_get", 3, "no-account")
        self.assertEqual(link.expect(call("userInfo_get", string_field(1, b"s" * 16_777_216), seq=3), want), want)
        link.close()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
    def test_1_a_client_of_another_user_gets_nothing(self):
        # Debian's own python, readable by any user, speaks for the other account.
        client = ("import socket,struct,sys;"
                  "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=10);"
                  "n=b'launcherVersion_get';"
                  "s.sendall(struct.pack('>II',0x80010001,len(n))+n+struct.pack('>I',1)+b'\\0');"
                  "\ntry:\n  got=s.recv(100)\nexcept ConnectionResetError:\n  got=b''\n"
                  "print(repr(got))")
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", client,
                            str(self.port)], capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), "b''")
        # The launcher's own user is still served.
        link = Link(self.port)
        want = string_reply("launcherVersion_get", 2, "1.2.0")
        self.assertEqual(link.expect(call("launcherVersion_get", seq=2), want), want)
        link.close()
        type(self).foreign_user_tried = True

    def test_9_what_the_log_says(self):
        ended = [r["fields"]["error"] for r in self.log("client connection ended")]
        self.assertIn("thrift: method name length absurd: 257", ended)
        self.assertIn("thrift: string too long: 16777217", ended)
        dispatch = [r["fields"]["error"] for r in self.log("dispatch error — closing client")]
        self.assertIn("thrift: bad protocol version: 0x80020001", dispatch)
        self.assertIn("thrift: unexpected msg_type 2", dispatch)
        self.assertEqual([r["fields"]["method"] for r in self.log("unknown Thrift method")], ["foo"])
        self.assertEqual(len(self.log("Thrift server listening")), 1)
        self.assertEqual(self.log("Game link up")[0]["fields"]["port"], self.port)
        for r in self.log("client connected"):
            self.assertTrue(r["fields"]["peer"].startswith("127.0.0.1:"), r)
            self.assertEqual(r["fields"]["target"], "gamelink")
        if getattr(type(self), "foreign_user_tried", False):
            refused = self.log("game link peer runs as another user — closing")
            self.assertEqual([r["fields"]["uid"] for r in refused], [65534])
            self.assertEqual(refused[0]["level"], "WARN")


if __name__ == "__main__":
    unittest.main()
