"""The stand-in website itself: scripted replies, sequences, delays, the static folder, the
control endpoints and the request log."""
import calendar
import http.client
import json
import shutil
import os
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness_util import Site  # noqa: E402


def fetch(url, method="GET", data=None, headers=None):
    req = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class SiteTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="brv-cdn-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "store", "ab"))
        with open(os.path.join(self.root, "store", "ab", "obj"), "wb") as f:
            f.write(b"\x00\x01bytes")
        self.site = Site(script={
            "GET /api/json": {"body": {"k": [1, 2]}},
            "GET /api/seq": {"sequence": [{"status": 500, "body": "boom"}, {"status": 204}]},
            "GET /api/prefix/*": {"status": 201, "body": "prefixed"},
            "POST /api/slow": {"status": 200, "body": "late", "delay": 0.3},
        }, root=self.root)
        self.addCleanup(self.site.close)

    def test_scripted_replies(self):
        st, hd, body = fetch(self.site.base + "/api/json?x=1")
        self.assertEqual((st, json.loads(body)), (200, {"k": [1, 2]}))
        self.assertEqual(hd["Content-Type"], "application/json")
        self.assertEqual(fetch(self.site.base + "/api/seq")[:1], (500,))
        self.assertEqual(fetch(self.site.base + "/api/seq")[0], 204)
        self.assertEqual(fetch(self.site.base + "/api/seq")[0], 204, "the last reply repeats")
        self.assertEqual(fetch(self.site.base + "/api/prefix/a/b")[::2], (201, b"prefixed"))
        t = time.time()
        self.assertEqual(fetch(self.site.base + "/api/slow", "POST", b"{}")[0], 200)
        self.assertGreaterEqual(time.time() - t, 0.3)
        self.assertEqual(fetch(self.site.base + "/api/none")[0], 404)

    def test_static_folder_and_head(self):
        st, _, body = fetch(self.site.base + "/store/ab/obj")
        self.assertEqual((st, body), (200, b"\x00\x01bytes"))
        st, hd, body = fetch(self.site.base + "/store/ab/obj", "HEAD")
        self.assertEqual((st, hd["Content-Length"], body), (200, "7", b""))
        self.assertEqual(fetch(self.site.base + "/store/../../etc/passwd")[0], 404)
        self.assertEqual(fetch(self.site.base + "/%2e%2e/%2e%2e/etc/passwd")[0], 404)

    def test_relative_times_are_rendered_when_served(self):
        self.site.set_route("POST /api/token", {"body": {"at": "@now+301", "past": "@now-5", "now": "@now",
                                                         "kept": ["@now+x", "x@now"]}})
        before = int(time.time())
        body = json.loads(fetch(self.site.base + "/api/token", "POST", b"{}")[2])
        after = int(time.time())

        def unix(text):
            return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
        self.assertTrue(before + 301 <= unix(body["at"]) <= after + 301, body)
        self.assertTrue(before - 5 <= unix(body["past"]) <= after - 5, body)
        self.assertTrue(before <= unix(body["now"]) <= after, body)
        self.assertEqual(body["kept"], ["@now+x", "x@now"])

    def test_sign_in_redirects_to_the_loopback_callback(self):
        site = Site(args=["--sign-in"])
        self.addCleanup(site.close)
        conn = http.client.HTTPConnection("127.0.0.1", site.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("GET", "/launcher-auth?state=a%2Bb%2Fc&port=4567")
        r = conn.getresponse()
        r.read()
        location = urllib.parse.urlsplit(r.getheader("Location"))
        self.assertEqual((r.status, location.netloc, location.path), (302, "127.0.0.1:4567", "/callback"))
        self.assertEqual(urllib.parse.parse_qs(location.query)["state"], ["a+b/c"])
        self.assertEqual(fetch(site.base + "/launcher-auth?state=s")[0], 400, "no port")
        st, _, body = fetch(site.base + "/api/launcher/exchange", "POST", b"{}")
        self.assertEqual((st, sorted(json.loads(body))), (200, ["accessExpiresAt", "accessToken", "refreshToken", "user"]))
        self.assertEqual(fetch(self.site.base + "/launcher-auth?state=s&port=1")[0], 404, "only with --sign-in")

    def test_control_and_log(self):
        self.site.set_route("GET /api/new", {"status": 418, "body": "teapot"})
        self.assertEqual(fetch(self.site.base + "/api/new")[::2], (418, b"teapot"))
        fetch(self.site.base + "/api/json?q=1", headers={"Authorization": "Bearer t", "User-Agent": "UA/1"})
        log = self.site.requests()
        self.assertEqual([e["path"] for e in log], ["/api/new", "/api/json"])
        self.assertEqual((log[1]["query"], log[1]["authorization"], log[1]["user_agent"]), ("q=1", "Bearer t", "UA/1"))
        self.assertIsNone(log[0]["authorization"])
        with open(self.site.log_path) as f:
            lines = [json.loads(l) for l in f]
        self.assertEqual([e["path"] for e in lines], ["/api/new", "/api/json"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
