"""A validly signed release whose blob size is one more or one less than its chunks make: the
install is refused with an error naming the file, even when the right bytes already stand in
place, and the installed release still verifies."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_util as u  # noqa: E402

BIG = "Dofus.app/Contents/Resources/data/big.d2p"


class BlobSize(u.InstallCase):
    def call(self, name, url):
        env = self.home.env(BRIVANE_GAME_MANIFEST_URL=url)
        return u.invoke(self.home, name, {"channel": "live"}, env=env, timeout=120)

    def test_a_size_one_off_either_way_is_refused(self):
        good = self.rel.publish("1.0.0")
        good_url = self.rel.manifest_url
        self.assertEqual(self.call("game_install", good_url).returncode, 0)
        n = len(list(u.macos_destinations(good)))
        big_file = os.path.join(self.home.live_root(), BIG)

        for off in (1, -1):
            with self.subTest(size_off=off):
                odd = json.loads(json.dumps(good))
                odd["version"] = "1.0.1"
                blob = next(b for b in odd["blobs"] if any(d["path"] == BIG for d in b["destinations"]))
                self.assertIn("chunks", blob)
                blob["size"] += off
                r = self.call("game_install", self.rel.serve_signed(odd, f"manifest-odd{off:+}.json"))
                self.assertEqual(r.returncode, 1, r.lines)
                self.assertIn(f"{BIG}: {big_file} would hold {blob['size'] - off} bytes", r.err)
                self.assertEqual(self.call("game_verify", good_url).ok, {"checked": n, "mismatches": 0})


if __name__ == "__main__":
    unittest.main()
