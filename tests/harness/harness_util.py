"""Helpers for the integration tests: run brivane-harness in a temporary HOME, and start the
stand-in website."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HARNESS = os.environ.get("BRIVANE_HARNESS")
FIXTURES = os.environ.get("BRIVANE_FIXTURES") or os.path.join(os.path.dirname(__file__), "..", "fixtures")
SITE = os.path.join(FIXTURES, "site", "server.py")

# Variables that would make a run depend on the machine it runs on.
_SCRUB = ("BRIVANE_", "XDG_CONFIG_HOME", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE",
          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
          "all_proxy", "no_proxy")


class Home:
    """A temporary HOME with the launcher's paths."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brv-home-")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def settings_dir(self):
        return os.path.join(self.dir, "Library", "Application Support", "com.brivane.launcher")

    @property
    def settings_file(self):
        return os.path.join(self.settings_dir, "launcher-settings.json")

    def live_root(self):
        return os.path.join(self.dir, "Library", "Application Support", "Brivane", "game")

    @staticmethod
    def content_root(root):
        return os.path.join(root, "Dofus.app", "Contents", "Resources")

    def autostart_entry(self):
        return os.path.join(self.dir, ".config", "autostart", "com.brivane.launcher.desktop")

    def write_settings(self, data: bytes):
        os.makedirs(self.settings_dir, exist_ok=True)
        with open(self.settings_file, "wb") as f:
            f.write(data)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not any(k.startswith(p) for p in _SCRUB)}
        env["HOME"] = self.dir
        env["NO_COLOR"] = "1"
        env["LANG"] = "fr_FR.UTF-8"
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env


class Result:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stderr = proc.stderr
        self.lines = [json.loads(l) for l in proc.stdout.splitlines() if l.strip()]

    @property
    def events(self):
        return [l for l in self.lines if "event" in l]

    def events_named(self, name):
        return [l["payload"] for l in self.events if l["event"] == name]

    @property
    def answer(self):
        last = self.lines[-1]
        assert "ok" in last or "err" in last, self.lines
        return last

    @property
    def ok(self):
        return self.answer["ok"]

    @property
    def err(self):
        return self.answer["err"]


def invoke(home, name, args=None, env=None, timeout=60):
    cmd = [HARNESS, "invoke", name]
    if args is not None:
        cmd.append(args if isinstance(args, str) else json.dumps(args))
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env or home.env(), cwd=home.dir,
                          timeout=timeout)
    return Result(proc)


class Serve:
    """brivane-harness serve, the one driver of every test that talks to it: a thread reads its
    answer lines and another drains its standard error all along, so that the harness never
    blocks on a full pipe. Lines can be read in order (read_line, call) or found by the id of
    the call they answer (send, answer), with several calls in flight."""

    def __init__(self, home, setup=False, env=None):
        cmd = [HARNESS, "serve"] + (["--setup"] if setup else [])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env or home.env(),
                                     cwd=home.dir)
        self._raw = []      # every line of standard output, as read
        self.lines = []     # the JSON ones, parsed
        self._next = 0      # the next raw line read_line hands out
        self._ended = False
        self.cond = threading.Condition()
        self.next_id = 0
        self._err_chunks = []
        self.stderr = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=lambda: self._err_chunks.extend(self.proc.stderr), daemon=True)
        self.err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self._raw.append(line)
                if line.strip():
                    try:
                        self.lines.append(json.loads(line))
                    except ValueError:
                        pass
                self.cond.notify_all()
        with self.cond:
            self._ended = True
            self.cond.notify_all()

    def read_line(self, timeout=60):
        """The next line of standard output that is not blank, parsed."""
        end = time.time() + timeout
        with self.cond:
            while True:
                while self._next < len(self._raw):
                    line = self._raw[self._next]
                    self._next += 1
                    if line.strip():
                        return json.loads(line)
                left = end - time.time()
                assert not self._ended, "harness ended: " + "".join(self._err_chunks)
                assert left > 0, "no line from the harness within %ss" % timeout
                self.cond.wait(left)

    def call(self, name, args=None):
        """Sends one call without an id; answers (events before the answer, the answer line)."""
        self.proc.stdin.write(json.dumps({"invoke": name, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        events = []
        while True:
            line = self.read_line()
            if "event" in line:
                events.append(line)
            else:
                return events, line

    def send(self, name, args=None):
        """Sends one call with an id of its own; answers that id."""
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"invoke": name, "args": args or {}, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, call_id, timeout=30):
        line = self.wait(lambda l: l.get("id") == call_id and ("ok" in l or "err" in l), timeout=timeout)
        assert line is not None, f"no answer to call {call_id}: {self.lines}"
        return line

    def call_with_id(self, name, args=None, timeout=30):
        return self.answer(self.send(name, args), timeout)

    def wait(self, pred, timeout=10):
        """The first line so far or to come that `pred` accepts, or None after `timeout`."""
        end = time.time() + timeout
        with self.cond:
            while True:
                for l in self.lines:
                    if pred(l):
                        return l
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def events(self, name):
        with self.cond:
            return [l["payload"] for l in self.lines if l.get("event") == name]

    def wait_events(self, name, count, timeout=10):
        end = time.time() + timeout
        while time.time() < end and len(self.events(name)) < count:
            time.sleep(0.05)
        return self.events(name)

    def close(self):
        """Ends the input and waits for the harness; safe to call twice. Answers its exit code,
        the standard output that read_line had not handed out, and its standard error."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(10)
            self.err_reader.join(10)
            self.stderr = "".join(self._err_chunks)
            self.proc.stdout.close()
            self.proc.stderr.close()
        with self.cond:
            rest = "".join(self._raw[self._next:])
        return self.proc.returncode, rest, self.stderr


class Site:
    """The stand-in website on a loopback port chosen by the system."""

    def __init__(self, script=None, root=None, args=()):
        self.tmp = tempfile.mkdtemp(prefix="brv-site-")
        self.log_path = os.path.join(self.tmp, "requests.log")
        cmd = [sys.executable, SITE, "--port", "0", "--log", self.log_path]
        if script is not None:
            path = os.path.join(self.tmp, "script.json")
            with open(path, "w") as f:
                json.dump(script, f)
            cmd += ["--script", path]
        if root:
            cmd += ["--root", root]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def requests(self):
        with urllib.request.urlopen(self.base + "/__control/log") as r:
            return json.loads(r.read())

    def set_route(self, key, reply):
        req = urllib.request.Request(self.base + "/__control/route", method="POST",
                                     data=json.dumps({"key": key, "reply": reply}).encode())
        urllib.request.urlopen(req).read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def wait_for(pred, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()
