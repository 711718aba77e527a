"""Helpers for the session's integration tests: raw loopback requests and the stand-in
website's token replies (the harness driver is harness_util.Serve)."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from harness_util import HARNESS, Home, Serve, Site  # noqa: E402,F401

USER = {"id": 7, "login": "zoe", "nickname": "<Zoé & 'co'>", "role": 1, "betaAccess": True}


def token_reply(access, refresh, expires="@now+3600", delay=0):
    reply = {"status": 200, "body": {"accessToken": access, "refreshToken": refresh,
                                      "accessExpiresAt": expires, "user": USER}}
    if delay:
        reply["delay"] = delay
    return reply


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
