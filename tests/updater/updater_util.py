"""Helpers of the self-update integration tests: a stand-in application folder, release
archives signed with minisign, the feed folder the stand-in site serves, and a harness
`serve` session read with a deadline."""
import io
import json
import os
import queue
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
import harness_util  # noqa: E402
from harness_util import FIXTURES, HARNESS  # noqa: E402,F401

DEV_KEY = os.path.join(FIXTURES, "keys", "dev-updater.key")
MINISIGN = "/usr/bin/minisign"


def minisign(*args):
    subprocess.run([MINISIGN, *args], check=True, capture_output=True)


def new_key(folder, name="other"):
    """A fresh key pair from `minisign -G`; answers the secret key's path."""
    pub, sec = os.path.join(folder, name + ".pub"), os.path.join(folder, name + ".key")
    minisign("-G", "-W", "-p", pub, "-s", sec)
    return sec


def tar_gz(members):
    """A gzip tar of (name, kind, data) with kind "dir", "file", "exec" or ("link", target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif isinstance(kind, tuple) and kind[0] == "link":
                info.type, info.linkname = tarfile.SYMTYPE, kind[1]
                tar.addfile(info)
            else:
                info.mode = 0o755 if kind == "exec" else 0o644
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


FILE_LIST = "release-files.txt"


def with_file_list(members):
    """The members with the release's list of files added: "release-files.txt" in the first
    member's folder, naming every other member (as `find . -mindepth 1` would)."""
    top = members[0][0].rstrip("/")
    names = [name[len(top) + 1:] for name, _, _ in members[1:]]
    return members + [(f"{top}/{FILE_LIST}", "file", "".join(n + "\n" for n in names).encode())]


def release_members(version, launcher=None):
    """A release's folder; `launcher` is the program's content (a stand-in text by default)."""
    return with_file_list([("Lunvar/", "dir", b""),
                           ("Lunvar/brivane-launcher", "exec", launcher or f"launcher {version}\n".encode()),
                           ("Lunvar/share/", "dir", b""),
                           ("Lunvar/share/data.bin", "file", os.urandom(200_000)),
                           ("Lunvar/share/current", ("link", "data.bin"), b"")])


class Release:
    """A feed folder for the stand-in site (--updates) with one signed archive. The signature's
    trusted comment names `signed_version` (the feed's version by default; None: minisign's
    own comment, which names none)."""

    def __init__(self, version="1.3.0", members=None, key=DEV_KEY, legacy=False, notes="Nouveautés",
                 signed_version="", launcher=None):
        self.dir = tempfile.mkdtemp(prefix="brv-updates-")
        self.archive_name = f"Lunvar-{version}.tar.gz"
        self.archive = os.path.join(self.dir, self.archive_name)
        with open(self.archive, "wb") as f:
            f.write(tar_gz(members if members is not None else release_members(version, launcher)))
        args = ["-S", "-s", key, "-m", self.archive, "-x", self.archive + ".minisig"]
        if signed_version is not None:
            args += ["-t", "version:" + (signed_version or version)]
        if legacy:
            args.append("-l")
        minisign(*args)
        with open(self.archive + ".minisig") as f:
            signature = f.read()
        self.feed = {"version": version, "notes": notes, "pub_date": "2025-05-01T12:00:00Z",
                     "platforms": {"macos-x86_64": {"url": "{base}/launcher-updates/" + self.archive_name,
                                                    "signature": signature}}}
        self.write_feed()

    def write_feed(self):
        with open(os.path.join(self.dir, "latest.json"), "w") as f:
            json.dump(self.feed, f)

    @property
    def size(self):
        return os.path.getsize(self.archive)

    def tamper(self):
        with open(self.archive, "r+b") as f:
            f.seek(self.size // 2)
            b = f.read(1)
            f.seek(self.size // 2)
            f.write(bytes([b[0] ^ 1]))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Install:
    """A stand-in installed application folder inside the test HOME, with its list of files."""

    def __init__(self, home):
        self.parent = os.path.join(home.dir, "Applications")
        self.dir = os.path.join(self.parent, "Lunvar")
        os.makedirs(os.path.join(self.dir, "share"))
        with open(os.path.join(self.dir, "brivane-launcher"), "w") as f:
            f.write("launcher 1.2.0\n")
        with open(os.path.join(self.dir, "share", "settings.txt"), "w") as f:
            f.write("old\n")
        with open(os.path.join(self.dir, FILE_LIST), "w") as f:
            f.write("brivane-launcher\nshare/\nshare/settings.txt\n")

    def launcher_text(self):
        with open(os.path.join(self.dir, "brivane-launcher")) as f:
            return f.read()

    def is_untouched(self):
        return (self.launcher_text() == "launcher 1.2.0\n"
                and os.path.exists(os.path.join(self.dir, "share", "settings.txt")))

    def leftovers(self):
        """Everything beside the application folder (staging folders included)."""
        return sorted(n for n in os.listdir(self.parent) if n != "Lunvar")


def env_for(home, site, install, **extra):
    return home.env(BRIVANE_WEBSITE_BASE=site.base,
                    BRIVANE_UPDATER_URL=site.base + "/launcher-updates/latest.json",
                    BRIVANE_HARNESS_APP_DIR=install.dir, **extra)


class Session(harness_util.Serve):
    """`brivane-harness serve` whose lines are read with a deadline (a reader thread feeds
    them to a queue)."""

    def __init__(self, home, setup=False, env=None):
        super().__init__(home, setup=setup, env=env)
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            if text.strip():
                self.queue.put(json.loads(text))
        self.queue.put(None)

    def line(self, timeout=30.0):
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line from the harness within %.0f s" % timeout)
        assert line is not None, "harness ended: " + self.proc.stderr.read()
        return line

    def until(self, pred, timeout=30.0):
        """Lines up to and including the first one `pred` accepts."""
        seen, end = [], time.time() + timeout
        while True:
            line = self.line(max(0.1, end - time.time()))
            seen.append(line)
            if pred(line):
                return seen

    def send(self, name, args=None, id=None):
        req = {"invoke": name, "args": args or {}}
        if id is not None:
            req["id"] = id
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()

    def call(self, name, args=None):
        """Sends one call; answers (the lines before the answer, the answer line)."""
        self.send(name, args)
        lines = self.until(lambda l: "ok" in l or "err" in l)
        return lines[:-1], lines[-1]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        rest = []
        while True:
            line = self.queue.get(timeout=10)
            if line is None:
                break
            rest.append(line)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, rest


def statuses(lines):
    return [l["payload"] for l in lines if l.get("event") == "launcher://update-status"]


def named(lines, name):
    return [l for l in lines if l.get("event") == name]
