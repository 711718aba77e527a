"""Helpers for the session's integration tests: brivane-harness serve with calls in flight at
once, raw loopback requests, and the stand-in website's token replies."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from harness_util import HARNESS, Home, Site  # noqa: E402,F401

USER = {"id": 7, "login": "zoe", "nickname": "<Zoé & 'co'>", "role": 1, "betaAccess": True}


def token_reply(access, refresh, expires="@now+3600", delay=0):
    reply = {"status": 200, "body": {"accessToken": access, "refreshToken": refresh,
                                      "accessExpiresAt": expires, "user": USER}}
    if delay:
        reply["delay"] = delay
    return reply


class Harness:
    """brivane-harness serve: calls carry ids, so several can be in flight; a reader thread
    collects every line."""

    def __init__(self, home, setup=False, env=None):
        cmd = [HARNESS, "serve"] + (["--setup"] if setup else [])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env or home.env(),
                                     cwd=home.dir)
        self.lines = []
        self.cond = threading.Condition()
        self.next_id = 0
        self.err_chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Standard error is drained all along, so that the harness never blocks on it.
        self.err_reader = threading.Thread(target=lambda: self.err_chunks.extend(self.proc.stderr), daemon=True)
        self.err_reader.start()
        self.stderr = ""

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                with self.cond:
                    self.lines.append(json.loads(line))
                    self.cond.notify_all()

    def send(self, name, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"invoke": name, "args": args or {}, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, call_id, timeout=30):
        line = self.wait(lambda l: l.get("id") == call_id and ("ok" in l or "err" in l), timeout=timeout)
        assert line is not None, f"no answer to call {call_id}: {self.lines}"
        return line

    def call(self, name, args=None, timeout=30):
        return self.answer(self.send(name, args), timeout)

    def wait(self, pred, timeout=10):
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
        """Ends the input and waits for the harness; safe to call twice."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(10)
            self.err_reader.join(10)
            self.stderr = "".join(self.err_chunks)
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode


def raw_request(port, data, timeout=10):
    """Sends raw bytes to the loopback port; answers (status or None, head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
    reply = b"".join(chunks)
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        return None, head, body
    return int(head[9:12]), head.decode("latin-1"), body


def refuses(port, within=3.0):
    end = time.time() + within
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except OSError:
            return True
        time.sleep(0.05)
    return False


def closed_port():
    """A loopback port where nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def site_requests(site, method, path):
    return [r for r in site.requests() if r["method"] == method and r["path"] == path]
