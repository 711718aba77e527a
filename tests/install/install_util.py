"""Helpers for the install tests: a small generated game build packed by trovel, served by the
stand-in site, the test case every install test starts from, a small volume to fill, and the
launcher's log records read back from the temporary HOME."""
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness_util import FIXTURES, Home, Site, invoke, Serve, wait_for  # noqa: E402,F401

TROVEL = os.environ.get("TROVEL")
SIGN_KEY = os.path.join(FIXTURES, "keys", "dev-manifest.seed.hex")

def make_build(root, version_salt="1", big_size=3 * 1024 * 1024, extra=None):
    """A small game build: shared/, windows/ and macos/ trees. Answers the three paths."""
    rnd = random.Random("brivane-" + version_salt)
    shared = os.path.join(root, "shared")
    win = os.path.join(root, "windows")
    mac = os.path.join(root, "macos")
    files = {
        os.path.join(shared, "DofusInvoker.swf"): rnd.randbytes(200_000),
        os.path.join(shared, "ui", "theme.xml"): b"<theme v='" + version_salt.encode() + b"'/>",
        os.path.join(shared, "ui", "icons", "a.png"): rnd.randbytes(5000),
        os.path.join(shared, "ui", "fonts.css"): b"body{}",
        os.path.join(shared, "data", "big.d2p"): rnd.randbytes(big_size),
        os.path.join(shared, "data", "small.txt"): b"hello " + version_salt.encode(),
        os.path.join(shared, "content", "maps.d2p"): rnd.randbytes(70_000),
        os.path.join(win, "Dofus.exe"): b"MZ windows only " + version_salt.encode(),
        os.path.join(win, "Adobe AIR", "air.dll"): rnd.randbytes(3000),
        os.path.join(mac, "Contents", "MacOS", "Dofus"): b"\xcf\xfa\xed\xfe mac " + version_salt.encode(),
        os.path.join(mac, "Contents", "Info.plist"): b"<plist/>",
    }
    for rel, data in (extra or {}).items():  # paths below the build root: "macos/Contents/..."
        files[os.path.join(root, rel)] = data
    for path, data in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return shared, win, mac


def pack(build_root, out, version, base, **kw):
    """Packs a generated build with trovel into `out` (store/ and the signed manifest)."""
    shared, win, mac = make_build(build_root, **kw)
    cmd = [TROVEL, "--shared", shared, "--windows-overlay", win, "--macos-overlay", mac, "--output", out,
           "--version", version, "--chunk-store-base", base, "--sign-key", SIGN_KEY]
    p = subprocess.run(cmd, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return os.path.join(out, f"manifest-{version}.json")


class Release:
    """A site serving a folder with trovel releases; the manifest address points at one."""

    def __init__(self, script=None):
        self.tmp = tempfile.mkdtemp(prefix="brv-rel-")
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(self.www)
        self.site = Site(script=script, root=self.www)
        self.base = self.site.base + "/store/"

    def publish(self, version, salt=None, **kw):
        build = tempfile.mkdtemp(prefix="build-", dir=self.tmp)
        path = pack(build, self.www, version, self.base, version_salt=salt or version, **kw)
        with open(path, "rb") as f:
            self.manifest_bytes = f.read()
        self.manifest = json.loads(self.manifest_bytes)
        self.manifest_url = self.site.base + "/" + os.path.basename(path)
        return self.manifest

    def object_path(self, h):
        hexd = h[3:] if h.startswith("b3:") else h
        return os.path.join(self.www, "store", hexd[:2], hexd)

    def requests(self):
        return self.site.requests()

    def reset_log(self):
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(self.site.base + "/__control/reset", method="POST")).read()

    def release_held(self, name):
        """Lets the site's replies held under `name` go on."""
        import urllib.request
        req = urllib.request.Request(self.site.base + "/__control/release", method="POST",
                                     data=json.dumps({"name": name}).encode())
        urllib.request.urlopen(req).read()

    def serve_signed(self, manifest, name):
        """Serves `manifest` under `name` with its signature beside it; answers its address."""
        data = json.dumps(manifest, indent=2).encode()
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(data)
        with open(os.path.join(self.www, name + ".sig"), "w") as f:
            f.write(sign(data))
        return self.site.base + "/" + name

    def env(self, home, **extra):
        return home.env(BRIVANE_GAME_MANIFEST_URL=self.manifest_url, **extra)

    def close(self):
        self.site.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class InstallCase(unittest.TestCase):
    """A test with a stand-in site for releases (`rel`) and a temporary HOME (`home`); each
    clean-up is registered before the next step can fail."""

    def setUp(self):
        self.rel = Release()
        self.addCleanup(self.rel.close)
        self.home = Home()
        self.addCleanup(self.home.close)


def small_volume(case, options):
    """A tmpfs mounted with `options` for the test `case`, unmounted and removed when it ends;
    the test is skipped where it may not mount one."""
    mnt = tempfile.mkdtemp(prefix="brv-tmpfs-")
    case.addCleanup(os.rmdir, mnt)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", mnt], capture_output=True, text=True)
    if p.returncode != 0:
        case.skipTest("cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN): " + p.stderr.strip())
    case.addCleanup(subprocess.run, ["umount", "-l", mnt], check=False)
    return mnt


def macos_destinations(manifest):
    for blob in manifest["blobs"]:
        for d in blob["destinations"]:
            if d["platform"] == "macos":
                yield d["path"], blob


def windows_only_paths(manifest):
    mac = {p for p, _ in macos_destinations(manifest)}
    out = set()
    for blob in manifest["blobs"]:
        for d in blob["destinations"]:
            if d["platform"] == "windows" and d["path"] not in mac:
                out.add(d["path"])
    return out


def log_records(home):
    """Every JSON log record written under the temporary HOME."""
    out = []
    for path in sorted(glob.glob(os.path.join(home.dir, "Library", "Logs", "Brivane", "launcher.log.*"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    return out


def records(home, message):
    return [r for r in log_records(home) if r.get("fields", {}).get("message") == message]


def status_events(result_lines):
    return [l["payload"] for l in result_lines if l.get("event") == "game://status"]


def all_files(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def sign(data: bytes) -> str:
    """128 lowercase hex digits: the development key's Ed25519 signature of `data`."""
    with open(SIGN_KEY) as f:
        seed = bytes.fromhex(f.read().strip())
    tmp = tempfile.mkdtemp(prefix="brv-sign-")
    try:
        key = os.path.join(tmp, "key.der")
        msg = os.path.join(tmp, "msg")
        with open(key, "wb") as f:
            f.write(bytes.fromhex("302e020100300506032b657004220420") + seed)
        with open(msg, "wb") as f:
            f.write(data)
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-keyform", "DER", "-rawin", "-in", msg],
                             capture_output=True, check=True).stdout
        return out.hex()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def b3(path):
    out = subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout
    return "b3:" + out.strip()
