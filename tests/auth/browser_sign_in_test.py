"""The browser sign-in through brivane-harness and the stand-in website: the address, the
loopback callback answered by curl, the code exchange, the session events, the stored refresh
token, and the callbacks that are refused."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from auth_util import Serve, Home, Site, raw_request, refuses, site_requests, token_reply  # noqa: E402

CODE = "code-5f1e9a77c2"
ACCESS = "access-token-0b9d41e6"
REFRESH = "refresh-token-73c2aa10"


def curl(url, method="GET"):
    """(status, body) of one request made by curl."""
    r = subprocess.run(["curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}", url],
                       capture_output=True, timeout=60)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body


class BrowserSignInTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.site = Site(script={
            "POST /api/launcher/exchange": token_reply(ACCESS, REFRESH),
            "GET /api/launcher/me": {"status": 200, "body": {"id": 7, "login": "zoe"}},
        })
        self.h = Serve(self.home, env=self.home.env(BRIVANE_WEBSITE_BASE=self.site.base))

    def tearDown(self):
        try:
            self.h.close()
        finally:
            self.site.close()
            self.home.close()

    def start(self):
        line = self.h.call_with_id("auth_start_login")
        url = line["ok"]["auth_url"]
        m = re.fullmatch(re.escape(self.site.base) + r"/launcher-auth\?state=([A-Za-z0-9_-]{43})&port=(\d+)", url)
        self.assertIsNotNone(m, url)
        return m.group(1), int(m.group(2))

    def test_full_sign_in(self):
        state, port = self.start()
        status, body = curl(f"http://127.0.0.1:{port}/callback?code={CODE}&state={state}")
        self.assertEqual(status, 200)
        self.assertIn("Bienvenue, &lt;Zoé &amp; &#39;co&#39;&gt;".encode(), body)

        exchanges = site_requests(self.site, "POST", "/api/launcher/exchange")
        self.assertEqual(len(exchanges), 1)
        self.assertEqual(json.loads(exchanges[0]["body"]), {"code": CODE, "state": state})
        self.assertEqual(list(json.loads(exchanges[0]["body"])), ["code", "state"])

        ready = self.h.wait_events("auth:ready", 1)
        self.assertTrue(refuses(port), "the port must close once the sign-in ended")
        self.assertEqual(self.h.events("auth:ready"), [{"user": {
            "id": 7, "login": "zoe", "nickname": "<Zoé & 'co'>", "role": 1, "betaAccess": True}}], ready)
        self.assertEqual(self.h.events("auth:error"), [])
        self.assertIn({"op": "show"}, self.h.events("harness://window"))
        self.assertEqual(self.h.call_with_id("harness_stored_refresh_token")["ok"], REFRESH)

        self.assertEqual(self.h.call_with_id("auth_me")["ok"], {"id": 7, "login": "zoe"})
        me = site_requests(self.site, "GET", "/api/launcher/me")
        self.assertEqual(me[0]["authorization"], "Bearer " + ACCESS)

        # Nothing secret in the log file or on standard error.
        self.h.close()
        logs = ""
        for path in glob.glob(os.path.join(self.home.dir, "Library", "Logs", "Brivane", "*")):
            with open(path, encoding="utf-8") as f:
                logs += f.read()
        self.assertIn("auth complete", logs)
        for secret in (CODE, state, ACCESS, REFRESH):
            self.assertNotIn(secret, logs)
            self.assertNotIn(secret, self.h.stderr)

    def assert_refused(self, error, exchanged=False):
        errors = self.h.wait_events("auth:error", 2)
        self.assertEqual(errors, [{"message": error}] * 2)
        self.assertEqual(len(site_requests(self.site, "POST", "/api/launcher/exchange")), 1 if exchanged else 0)
        self.h.lines.clear()

    def test_refused_callbacks(self):
        state, port = self.start()
        status, body = curl(f"http://127.0.0.1:{port}/?code={CODE}&state=not-the-state")
        self.assertEqual(status, 400)
        self.assertIn("État non vérifié. Réessaie la connexion depuis le launcher.".encode(), body)
        self.assert_refused("state mismatch")
        self.assertTrue(refuses(port))

        state, port = self.start()
        status, body = curl(f"http://127.0.0.1:{port}/?code={CODE}&state={state}", method="POST")
        self.assertEqual((status, body), (404, b"Not found"))
        self.assert_refused("non-GET callback")

        state, port = self.start()
        status, head, body = raw_request(port, f"GET /?state={state} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual((status, body), (500, b""))
        self.assert_refused("missing code")

        # An idle connection opened first (a browser's spare socket, a local process) does not
        # hold the real callback back.
        state, port = self.start()
        idle = socket.create_connection(("127.0.0.1", port))
        status, body = curl(f"http://127.0.0.1:{port}/?code={CODE}&state={state}")
        idle.close()
        self.assertEqual(status, 200)
        self.assertEqual(len(self.h.wait_events("auth:ready", 1)), 1)

    def test_failed_exchange_keeps_the_session_out(self):
        self.site.set_route("POST /api/launcher/exchange", {"status": 400, "body": "invalid code"})
        state, port = self.start()
        status, body = curl(f"http://127.0.0.1:{port}/?code={CODE}&state={state}")
        self.assertEqual((status, body), (500, b""))
        self.assert_refused("exchange failed: server returned 400: invalid code", exchanged=True)
        self.assertIsNone(self.h.call_with_id("harness_stored_refresh_token")["ok"])
        self.assertEqual(self.h.call_with_id("auth_me")["err"], "not signed in")


if __name__ == "__main__":
    if not shutil.which("curl"):
        print("SKIP: curl is not installed (scripts/setup-deps installs it)")
        sys.exit(0)
    unittest.main(verbosity=2)
