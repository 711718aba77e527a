"""trovel as a release pipeline runs it: command line, progress lines, store and signature."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

TROVEL = os.environ.get("TROVEL", "")
FIXTURES = Path(os.environ.get("BRIVANE_FIXTURES", Path(__file__).resolve().parents[1] / "fixtures"))
SEED = FIXTURES / "keys" / "dev-manifest.seed.hex"
PUB = FIXTURES / "keys" / "dev-manifest.pub.hex"
OPTIONS = ["--shared", "--windows-overlay", "--macos-overlay", "--output", "--version",
           "--chunk-store-base", "--sign-key", "--upstream-store", "--hash-cache"]


def run(*args, cwd=None):
    return subprocess.run([TROVEL, *map(str, args)], capture_output=True, text=True, cwd=cwd)


def write(path: Path, data: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def noise(seed: int, n: int) -> bytes:
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha512(block).digest()
        out += block
    return bytes(out[:n])


def b3sum(path: Path) -> str:
    return subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


def verify_signature(manifest: Path, sig_hex: str, workdir: Path) -> bool:
    pub = bytes.fromhex(PUB.read_text().strip())
    der = bytes.fromhex("302a300506032b6570032100") + pub
    pem = workdir / "pub.pem"
    pem.write_text("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PUBLIC KEY-----\n")
    sig = workdir / "sig.bin"
    sig.write_bytes(bytes.fromhex(sig_hex))
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(pem), "-rawin",
                        "-in", str(manifest), "-sigfile", str(sig)], capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(TROVEL, "TROVEL is not set")
class Trovel(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="trovel-py-"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def release(self, out="out", **extra):
        args = ["--shared", self.dir / "shared", "--windows-overlay", self.dir / "win",
                "--macos-overlay", self.dir / "mac", "--output", self.dir / out, "--version", "1.0.0",
                "--chunk-store-base", extra.pop("chunk_store_base", "https://cdn.example/store/"),
                "--sign-key", extra.pop("key", SEED)]
        for k, v in extra.items():
            args += ["--" + k.replace("_", "-"), v]
        return run(*args)

    def small_tree(self):
        write(self.dir / "shared/ui/x.xml", b"<ui/>")
        write(self.dir / "shared/.git/config", b"[core]")
        write(self.dir / "shared/cache.tmp", b"scratch")
        write(self.dir / "shared/DofusInvoker.swf", b"FWS")
        write(self.dir / "win/Dofus.exe", b"MZ")
        write(self.dir / "mac/Contents/MacOS/Dofus", b"\x7fELF")
        write(self.dir / "mac/Contents/Info.plist", b"<plist/>")

    def test_help(self):
        for args in (["--help"], ["--shared", "x", "-h"]):
            r = run(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            positions = [r.stdout.find("  " + o + " ") for o in OPTIONS]
            self.assertNotIn(-1, positions, r.stdout)
            self.assertEqual(positions, sorted(positions))
            self.assertIn("Print help", r.stdout)

    def test_usage_errors_exit_2_and_create_nothing(self):
        self.small_tree()
        out = self.dir / "out"
        base = ["--shared", self.dir / "shared", "--windows-overlay", self.dir / "win",
                "--macos-overlay", self.dir / "mac", "--output", out, "--chunk-store-base", "x",
                "--sign-key", SEED, "--hash-cache", out / "cache.json"]
        cases = [
            base + ["--version"],
            base,
            base + ["--version", "1", "--output", out],
            base + ["--version", "1", "--nope", "v"],
            base + ["--version", "1", "extra"],
            base + ["--version=1", "--upstream-store="],
            ["--bogus", "--help"],
        ]
        for args in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertEqual(r.stdout, "")
            self.assertIn("Usage: trovel", r.stderr)
            self.assertFalse(out.exists())

    def test_key_file_errors(self):
        self.small_tree()
        good = SEED.read_text().strip()
        key = self.dir / "key.hex"
        cases = [
            (None, f"Error: reading sign key {self.dir / 'missing.hex'}\n\nCaused by:\n"
                   "    No such file or directory (os error 2)\n"),
            (good[:63], f"Error: sign key {key} is not valid hex\n\nCaused by:\n    Odd number of digits\n"),
            (good[:30] + "zz" + good[32:], f"Error: sign key {key} is not valid hex\n\nCaused by:\n"
                                           "    Invalid character 'z' at position 30\n"),
            (good[:62] + "\n", f"Error: sign key {key} must be 32 bytes (64 hex chars)\n"),
        ]
        for content, report in cases:
            used = self.dir / "missing.hex"
            if content is not None:
                used = key
                key.write_text(content)
            r = self.release(key=used)
            self.assertEqual(r.returncode, 1, r.stderr)
            # The key is read before the build: nothing is collected, packed or written.
            self.assertEqual(r.stderr, report)
            self.assertFalse((self.dir / "out").exists())

    def test_bad_options_stop_the_run_before_any_file_is_read(self):
        self.small_tree()
        (self.dir / "file").write_bytes(b"x")
        (self.dir / "folder").mkdir()
        (self.dir / "cache.json").write_bytes(b"")
        d = self.dir
        cases = [
            ({"shared": d / "none"}, f"--shared {d / 'none'} cannot be read\n\nCaused by:\n"
                                     "    No such file or directory (os error 2)"),
            ({"win": d / "file"}, f"--windows-overlay {d / 'file'} is not a folder"),
            ({"output": d / "file"}, f"--output {d / 'file'} is not a folder"),
            ({"output": d / "file/out"}, f"--output {d / 'file/out'} cannot be made\n\nCaused by:\n"
                                         f"    {d / 'file'} is not a folder"),
            ({"version": "1/2"}, '--version 1/2 cannot name the manifest file: it holds "/"'),
            ({"version": "v" * 240}, f"--version {'v' * 240} cannot name the manifest file: it is longer than "
                                     "237 bytes"),
            ({"chunk_store_base": ""}, '--chunk-store-base "" is not an absolute http or https address'),
            ({"chunk_store_base": "cdn.example.com/store"},
             '--chunk-store-base "cdn.example.com/store" is not an absolute http or https address'),
            ({"chunk_store_base": "ftp://x y/"}, '--chunk-store-base "ftp://x y/" is not an absolute http or https '
                                                 'address'),
            ({"chunk_store_base": "https:///store/"},
             '--chunk-store-base "https:///store/" is not an absolute http or https address'),
            ({"chunk_store_base": "https://cdn.example/store/?sig=1"},
             '--chunk-store-base "https://cdn.example/store/?sig=1" is not an absolute http or https address'),
            ({"upstream_store": d / "none"}, f"--upstream-store {d / 'none'} cannot be read\n\nCaused by:\n"
                                             "    No such file or directory (os error 2)"),
            ({"upstream_store": d / "file"}, f"--upstream-store {d / 'file'} is not a folder"),
            ({"hash_cache": d / "folder"}, f"--hash-cache {d / 'folder'} cannot be read\n\nCaused by:\n"
                                           "    Is a directory (os error 21)"),
            ({"hash_cache": d / "cache.json"}, f"--hash-cache {d / 'cache.json'} is not a hash cache\n\n"
                                               "Caused by:\n    EOF while parsing a value at line 1 column 0"),
            ({"hash_cache": d / "file/cache.json"},
             f"--hash-cache {d / 'file/cache.json'} cannot be made\n\nCaused by:\n    {d / 'file'} is not a folder"),
        ]
        for change, report in cases:
            values = {"shared": d / "shared", "win": d / "win", "mac": d / "mac", "output": d / "out",
                      "version": "1.0.0", "chunk_store_base": "https://cdn.example/store/", **change}
            args = ["--shared", values["shared"], "--windows-overlay", values["win"], "--macos-overlay", values["mac"],
                    "--output", values["output"], "--version", values["version"],
                    "--chunk-store-base", values["chunk_store_base"], "--sign-key", SEED]
            for option in ("upstream_store", "hash_cache"):
                if option in values:
                    args += ["--" + option.replace("_", "-"), values[option]]
            r = run(*args)
            self.assertEqual((r.returncode, r.stderr), (1, "Error: " + report + "\n"), change)
            self.assertFalse((d / "out").exists())
        # Addresses that can serve a store are accepted as they are.
        for base in ("http://127.0.0.1:8080/store", "HTTPS://cdn.example/store/"):
            r = self.release(chunk_store_base=base)
            self.assertEqual(r.returncode, 0, r.stderr)
            m = json.loads((d / "out/manifest-1.0.0.json").read_bytes())
            self.assertEqual(m["chunkStoreBase"], base)

    def test_links_fifos_and_sockets_are_named_after_the_progress_lines(self):
        self.small_tree()
        os.symlink("ui", self.dir / "shared/ui-link")
        os.symlink("missing", self.dir / "win/dangling")
        os.mkfifo(self.dir / "mac/Contents/pipe")
        for i in range(20):
            os.symlink("Info.plist", self.dir / f"mac/Contents/link-{i:02}")
        r = self.release()
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 3 + 21)
        self.assertTrue(lines[2].startswith("wrote "))
        self.assertEqual(lines[3:6], [f"warning: {self.dir / 'shared/ui-link'} is a symbolic link: it is not packed",
                                      f"warning: {self.dir / 'win/dangling'} is a symbolic link: it is not packed",
                                      f"warning: {self.dir / 'mac/Contents/link-00'} is a symbolic link: it is not "
                                      "packed"])
        self.assertEqual(lines[-1], "warning: 3 more links, FIFOs, sockets or devices are not packed")
        # The records are those of the regular files alone.
        m = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
        self.assertEqual(sum(len(b["destinations"]) for b in m["blobs"]), 7)

    def test_small_release(self):
        self.small_tree()
        r = self.release()
        self.assertEqual(r.returncode, 0, r.stderr)
        manifest_path = self.dir / "out/manifest-1.0.0.json"
        self.assertEqual(r.stderr, "collected 5 source files\n"
                                   "packed 5 blobs, 1 bundles\n"
                                   f"wrote {manifest_path} (5 blobs, 1 bundles, win 0.00 GB / 3 files) + .sig\n")
        m = json.loads(manifest_path.read_bytes())
        self.assertEqual(list(m), ["version", "createdAt", "platforms", "chunkStoreBase", "totals", "blobs", "bundles"])
        modes = {(d["platform"], d["path"]): d["mode"] for b in m["blobs"] for d in b["destinations"]}
        self.assertEqual(modes, {
            ("windows", "app/DofusInvoker.swf"): 33188,
            ("macos", "Dofus.app/Contents/Resources/DofusInvoker.swf"): 33188,
            ("windows", "app/ui/x.xml"): 33188,
            ("macos", "Dofus.app/Contents/Resources/ui/x.xml"): 33188,
            ("windows", "app/Dofus.exe"): 33261,
            ("macos", "Dofus.app/Contents/Info.plist"): 33188,
            ("macos", "Dofus.app/Contents/MacOS/Dofus"): 33261,
        })
        self.assertEqual([mb["name"] for mb in m["bundles"][0]["members"]],
                         ["DofusInvoker.swf", "ui/x.xml", "Dofus.exe", "Contents/Info.plist", "Contents/MacOS/Dofus"])
        sig = (self.dir / "out/manifest-1.0.0.json.sig").read_text()
        self.assertRegex(sig, r"^[0-9a-f]{128}$")
        if shutil.which("openssl"):
            self.assertTrue(verify_signature(manifest_path, sig, self.dir))

    def test_size_thresholds_and_store(self):
        write(self.dir / "shared/a-bundled", noise(1, 1048575))
        write(self.dir / "shared/b-chunked", noise(2, 1048576))
        write(self.dir / "shared/c-empty", b"")
        write(self.dir / "win/big.dat", noise(3, 9 << 20))
        (self.dir / "mac").mkdir()
        r = self.release()
        self.assertEqual(r.returncode, 0, r.stderr)
        m = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
        blobs = {b["destinations"][0]["path"]: b for b in m["blobs"]}
        self.assertIn("bundle", blobs["app/a-bundled"])
        self.assertNotIn("chunks", blobs["app/a-bundled"])
        chunked = blobs["app/b-chunked"]
        self.assertEqual(chunked["chunks"], [chunked["hash"]])
        self.assertNotIn("bundle", chunked)
        self.assertEqual(blobs["app/c-empty"]["size"], 0)
        members = m["bundles"][0]["members"]
        self.assertEqual(members, [{"name": "a-bundled", "size": 1048575, "offset": 0},
                                   {"name": "c-empty", "size": 0, "offset": 1048575}])
        self.assertGreater(len(blobs["app/big.dat"]["chunks"]), 1)
        store = self.dir / "out/store"
        objects = [p for p in store.rglob("*") if p.is_file()]
        self.assertEqual(len(objects), 1 + 1 + len(blobs["app/big.dat"]["chunks"]))
        for p in objects:
            self.assertFalse(p.name.endswith(".tmp"), p)
            self.assertEqual(p.parent.name, p.name[:2])
            self.assertEqual(b3sum(p), p.name)

    def test_hash_cache(self):
        big = self.dir / "shared/data/big.d2p"
        original = noise(4, 7 << 20)
        write(big, original)
        write(self.dir / "shared/small.txt", b"small")
        (self.dir / "win").mkdir()
        (self.dir / "mac").mkdir()
        cache = self.dir / "cache/hash-cache.json"
        first = self.release(hash_cache=cache)
        self.assertEqual(first.returncode, 0, first.stderr)
        m1 = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
        entry = json.loads(cache.read_text())
        self.assertEqual(len(entry), 1)
        self.assertNotIn(" ", cache.read_text())

        # Other bytes with the same size and time: the entry's key still matches, its file does
        # not, so the file is read again.
        st = big.stat()
        big.write_bytes(noise(5, len(original)))
        os.utime(big, ns=(st.st_atime_ns, st.st_mtime_ns))
        second = self.release(hash_cache=cache)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(len(second.stderr.splitlines()), 3)
        m2 = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
        self.assertEqual(m2["blobs"][0]["hash"], "b3:" + b3sum(big))

        # A deleted chunk makes the entry a miss: the (restored) file is read and the chunk written.
        big.write_bytes(original)
        os.utime(big, ns=(st.st_atime_ns, st.st_mtime_ns))
        restored = self.release(hash_cache=cache)
        self.assertEqual(restored.returncode, 0, restored.stderr)
        lost_hex = m1["blobs"][0]["chunks"][-1][3:]
        lost = self.dir / "out/store" / lost_hex[:2] / lost_hex
        lost.unlink()
        third = self.release(hash_cache=cache)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertTrue(lost.exists())
        self.assertEqual(b3sum(lost), lost_hex)
        m3 = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
        self.assertEqual(m3["blobs"], m1["blobs"])

    def test_killed_run_leaves_only_sound_objects(self):
        # Enough small files for two bundles and a big file: the run is killed while it writes.
        for i in range(45):
            write(self.dir / f"shared/s/{i:02}.bin", noise(100 + i, 1_000_000))
        write(self.dir / "shared/big.d2p", noise(99, 40 << 20))
        (self.dir / "win").mkdir()
        (self.dir / "mac").mkdir()
        args = ["--shared", self.dir / "shared", "--windows-overlay", self.dir / "win",
                "--macos-overlay", self.dir / "mac", "--output", self.dir / "out", "--version", "1.0.0",
                "--chunk-store-base", "https://cdn.example/store/", "--sign-key", SEED]
        store = self.dir / "out/store"
        for delay in (0.05, 0.2):
            shutil.rmtree(self.dir / "out", ignore_errors=True)
            p = subprocess.Popen([TROVEL, *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            p.kill()
            p.wait()
            # Whatever is under an object's name holds that object's bytes (temporaries aside).
            for obj in (o for o in store.rglob("*") if o.is_file() and o.parent != store and o.suffix != ".tmp"):
                self.assertEqual(b3sum(obj), obj.name)
            again = self.release()
            self.assertEqual(again.returncode, 0, again.stderr)
            # The killed run's temporaries went with the next run.
            self.assertEqual([o.name for o in store.glob("bundle-*.tmp")], [])
            m = json.loads((self.dir / "out/manifest-1.0.0.json").read_bytes())
            objects = [b["hash"] for b in m["bundles"]] + [c for b in m["blobs"] for c in b.get("chunks", [])]
            for h in objects:
                self.assertEqual(b3sum(store / h[3:5] / h[3:]), h[3:])

    def test_missing_root_and_empty_trees(self):
        for name in ("shared", "win", "mac"):
            (self.dir / name).mkdir()
        # Nothing collected and no output folder: no store object made it, and the manifest's
        # writing makes it.
        r = self.release(out="new/out")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines()[:2], ["collected 0 source files", "packed 0 blobs, 0 bundles"])
        text = (self.dir / "new/out/manifest-1.0.0.json").read_text()
        self.assertIn('"blobs": [],', text)
        self.assertTrue(text.endswith('"bundles": []\n}'))
        self.assertFalse((self.dir / "new/out/store").exists())
        shutil.rmtree(self.dir / "win")
        r = self.release()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"Error: --windows-overlay {self.dir / 'win'} cannot be read\n\nCaused by:\n"
                                   "    No such file or directory (os error 2)\n")
        self.assertFalse((self.dir / "out").exists())


if __name__ == "__main__":
    unittest.main()
