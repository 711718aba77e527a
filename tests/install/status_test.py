"""game_status through brivane-harness: the offline rows, an update with its download size,
and the automatic update that follows it when updates.autoUpdateGame is on."""
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/manifest-latest.json"


class Status(u.InstallCase):
    def status(self, url=None):
        env = self.home.env(BRIVANE_GAME_MANIFEST_URL=url or self.rel.manifest_url)
        r = u.invoke(self.home, "game_status", {"channel": None}, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(u.status_events(r.lines), [r.ok])
        return r.ok

    def test_site_down(self):
        url = closed_port_url()
        s = self.status(url)
        self.assertEqual(s, {"state": {"kind": "error", "message": "manifest-unreachable"}, "progress": None,
                             "manifestOffline": True, "channel": "live"})
        warn = u.records(self.home, "manifest fetch failed")
        self.assertEqual(len(warn), 1)
        self.assertTrue(warn[0]["fields"]["error"].startswith("GET " + url), warn[0])

        self.rel.publish("1.0.3")
        r = u.invoke(self.home, "game_install", {}, env=self.rel.env(self.home), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        s = self.status(url)
        self.assertEqual(s, {"state": {"kind": "ready", "version": "1.0.3"}, "progress": None,
                             "manifestOffline": True, "channel": "live"})

    def test_not_installed_then_update_then_auto_update(self):
        self.rel.publish("1.0.3")
        s = self.status()
        self.assertEqual(s["state"], {"kind": "not-installed"})
        self.assertFalse(s["manifestOffline"])
        self.assertGreater(s["progress"]["bytesTotal"], 0)

        r = u.invoke(self.home, "game_install", {}, env=self.rel.env(self.home), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status()["state"], {"kind": "ready", "version": "1.0.3"})

        # A newer release with updates.autoUpdateGame off: an update, and no run follows.
        self.home.write_settings(json.dumps({"updates": {"autoUpdateGame": False}}).encode())
        self.rel.publish("1.0.4")
        self.rel.reset_log()
        s = self.status()
        self.assertEqual(s["state"]["kind"], "update")
        self.assertEqual((s["state"]["from"], s["state"]["to"]), ("1.0.3", "1.0.4"))
        self.assertGreater(s["state"]["deltaBytes"], 0)
        self.assertEqual(s["progress"], {"bytesDone": 0, "bytesTotal": s["state"]["deltaBytes"], "bytesPerSec": 0.0,
                                         "chunksDone": 0, "chunksTotal": s["progress"]["chunksTotal"]})
        self.assertGreater(s["progress"]["chunksTotal"], 0)
        self.assertFalse([q for q in self.rel.requests() if q["path"].startswith("/store/")])

        # On: the status refresh starts the automatic update, which ends ready with 1.0.4.
        self.home.write_settings(json.dumps({"updates": {"autoUpdateGame": True}}).encode())
        srv = u.Serve(self.home, env=self.rel.env(self.home))
        try:
            events, answer = srv.call("game_status", {"channel": "live"})
            self.assertEqual(answer["ok"]["state"]["kind"], "update")
            seen = []
            deadline = time.time() + 60
            while time.time() < deadline:
                line = srv.read_line()
                if line.get("event") == "game://status":
                    seen.append(line["payload"]["state"])
                    if line["payload"]["state"]["kind"] in ("ready", "error"):
                        break
            self.assertEqual(seen[0], {"kind": "downloading", "version": "1.0.4"})
            self.assertEqual(seen[-1], {"kind": "ready", "version": "1.0.4"})
        finally:
            srv.close()
        with open(os.path.join(self.home.live_root(), "installed-manifest.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.0.4")


if __name__ == "__main__":
    unittest.main()
