"""The session's upkeep through brivane-harness and the stand-in website: the single-flight
refresh, the freshness margin, refused and failed refreshes, the boot session probe, and a
sign-out while a refresh is on its way."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from auth_util import Serve, Home, Site, closed_port, site_requests, token_reply  # noqa: E402

REFRESH = "POST /api/launcher/refresh"


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.site = Site(script={"POST /api/launcher/revoke": {"status": 204},
                                 "GET /api/launcher/min-version": {"status": 200, "body": {"minVersion": None}}})
        self.h = None

    def tearDown(self):
        try:
            if self.h:
                self.h.close()
        finally:
            self.site.close()
            self.home.close()

    def harness(self, setup=False, base=None):
        self.h = Serve(self.home, setup=setup, env=self.home.env(BRIVANE_WEBSITE_BASE=base or self.site.base))
        return self.h

    def stored(self, token):
        self.assertEqual(self.h.call_with_id("harness_store_refresh_token", {"token": token})["ok"], None)

    def refreshes(self):
        return site_requests(self.site, "POST", "/api/launcher/refresh")

    def test_concurrent_callers_share_one_refresh(self):
        self.site.set_route(REFRESH, token_reply("AT-2", "RT-2", delay=0.5))
        self.harness()
        self.stored("RT-1")
        ids = [self.h.send("harness_fresh_access_token") for _ in range(6)]
        answers = [self.h.answer(i)["ok"] for i in ids]
        self.assertEqual(answers, ["AT-2"] * 6)
        self.assertEqual([json.loads(r["body"]) for r in self.refreshes()], [{"refresh_token": "RT-1"}])
        self.assertIsNone(self.refreshes()[0]["authorization"])
        self.assertEqual(self.h.call_with_id("harness_stored_refresh_token")["ok"], "RT-2")

    def test_fresh_means_more_than_300_seconds_left(self):
        self.site.set_route(REFRESH, {"sequence": [token_reply("AT-2", "RT-2", expires="@now+300"),
                                                   token_reply("AT-3", "RT-3", expires="@now+302")]})
        self.harness()
        self.stored("RT-1")
        self.assertEqual(self.h.call_with_id("harness_fresh_access_token")["ok"], "AT-2")
        self.assertEqual(self.h.call_with_id("harness_fresh_access_token")["ok"], "AT-3", "300 s left is stale")
        self.assertEqual(self.h.call_with_id("harness_fresh_access_token")["ok"], "AT-3", "302 s left is fresh")
        self.assertEqual(len(self.refreshes()), 2)

    def test_refused_refresh_clears_the_store_and_asks_for_a_sign_in(self):
        self.site.set_route(REFRESH, {"status": 401, "body": "expired"})
        self.harness()
        self.stored("RT-1")
        self.assertIsNone(self.h.call_with_id("harness_fresh_access_token")["ok"])
        self.assertEqual(self.h.events("auth:needs-login"), [{"reason": "session-expired"}])
        self.assertIn({"op": "show"}, self.h.events("harness://window"))
        self.assertIsNone(self.h.call_with_id("harness_stored_refresh_token")["ok"])

    def test_failed_refresh_keeps_the_store(self):
        self.site.set_route(REFRESH, {"status": 500, "body": "boom"})
        self.harness()
        self.stored("RT-1")
        self.assertEqual(self.h.call_with_id("harness_fresh_access_token")["err"], "server returned 500: boom")
        self.assertEqual(self.h.call_with_id("harness_stored_refresh_token")["ok"], "RT-1")
        self.assertEqual(self.h.events("auth:needs-login"), [])

    def test_boot_probe_with_the_site_down(self):
        self.harness(setup=True, base=f"http://127.0.0.1:{closed_port()}")
        self.assertIsNotNone(self.h.wait(lambda l: "ready" in l))
        down = self.h.wait_events("auth:server-down", 1)
        time.sleep(0.5)
        self.assertEqual(len(self.h.events("auth:server-down")), 1, down)
        self.assertEqual(down[0]["source"], "health-probe")
        self.assertTrue(down[0]["message"].startswith("network error: "), down)
        self.assertEqual(self.h.events("auth:needs-login"), [])

    def test_boot_probe_with_the_site_up_and_no_token(self):
        self.harness(setup=True)
        self.assertEqual(self.h.wait_events("auth:needs-login", 1), [{}])
        self.assertEqual(len(site_requests(self.site, "GET", "/api/launcher/min-version")), 1)
        self.assertEqual(self.refreshes(), [], "no stored token: no refresh request")

    def test_sign_out_during_a_slow_refresh(self):
        self.site.set_route(REFRESH, token_reply("AT-2", "RT-2", delay=1.5))
        self.harness()
        self.stored("RT-1")
        pending = self.h.send("harness_fresh_access_token")
        end = time.time() + 10
        while not self.refreshes() and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(self.h.call_with_id("auth_logout")["ok"], None)
        self.assertIsNone(self.h.answer(pending)["ok"])

        self.assertIsNone(self.h.call_with_id("harness_stored_refresh_token")["ok"])
        self.assertEqual(self.h.call_with_id("auth_me")["err"], "not signed in")
        self.assertEqual(self.h.events("auth:ready") + self.h.events("auth:needs-login"), [])
        end = time.time() + 10
        while len(site_requests(self.site, "POST", "/api/launcher/revoke")) < 2 and time.time() < end:
            time.sleep(0.05)
        revoked = sorted(json.loads(r["body"])["refresh_token"]
                         for r in site_requests(self.site, "POST", "/api/launcher/revoke"))
        self.assertEqual(revoked, ["RT-1", "RT-2"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
