#!/usr/bin/python3
"""A stand-in for the game client, installed by the tests as Dofus.app/Contents/MacOS/Dofus.

It records how it was started (arguments, working folder, session, open descriptors, one
marker variable of its environment), connects to the game link named by --port, calls connect
with its --instanceId and auth_getGameToken with the session it got (twice, then once with a
session that no instance has), and writes all of it to $BRIVANE_STUB_DIR/instance-ID.json.
Then it waits for $BRIVANE_STUB_DIR/quit-ID: its text is the exit code, or "crash" to end by
SIGKILL. After 120 s without it, it exits 0."""
import json
import os
import signal
import socket
import struct
import sys
import time


def text(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


def call(sock, name, fields, seq):
    sock.sendall(struct.pack(">I", 0x80010001) + text(name) + struct.pack(">I", seq) + fields + b"\x00")
    return read_reply(sock)


def exact(sock, n):
    out = b""
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise EOFError("link closed")
        out += got
    return out


def read_string(sock):
    (n,) = struct.unpack(">I", exact(sock, 4))
    return exact(sock, n).decode()


def read_reply(sock):
    """The result struct of a reply: {0: text} or {1: {"code", "message"}}."""
    (word,) = struct.unpack(">I", exact(sock, 4))
    assert word == 0x80010002, hex(word)
    read_string(sock)
    exact(sock, 4)
    out = {}
    while True:
        ftype = exact(sock, 1)[0]
        if ftype == 0:
            return out
        (fid,) = struct.unpack(">H", exact(sock, 2))
        if ftype == 11:
            out[fid] = read_string(sock)
        elif ftype == 12:
            err = {}
            while True:
                t = exact(sock, 1)[0]
                if t == 0:
                    break
                (i,) = struct.unpack(">H", exact(sock, 2))
                if t == 8:
                    (err["code"],) = struct.unpack(">i", exact(sock, 4))
                else:
                    err["message"] = read_string(sock)
            out[fid] = err
        else:
            raise ValueError(f"unexpected type {ftype}")


def token_call(sock, session, seq):
    r = call(sock, "auth_getGameToken", b"\x0b\x00\x01" + text(session) + b"\x08\x00\x02" + struct.pack(">i", 0), seq)
    return {"token": r[0]} if 0 in r else r[1]


def main():
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    instance = int(opts["instanceId"])
    out_dir = os.environ["BRIVANE_STUB_DIR"]
    record = {
        "argv": sys.argv[1:],
        "cwd": os.getcwd(),
        "own_session": os.getsid(0) == os.getpid(),
        "fds": sorted(int(f) for f in os.listdir("/proc/self/fd")),
        "marker": os.environ.get("BRIVANE_STUB_MARKER"),
    }
    try:
        sock = socket.create_connection(("127.0.0.1", int(opts["port"])), timeout=30)
        session = call(sock, "connect", b"\x08\x00\x03" + struct.pack(">i", instance), 1)[0]
        record["session"] = session
        record["tokens"] = [token_call(sock, session, 2), token_call(sock, session, 3)]
        record["unknown"] = token_call(sock, "not-a-session", 4)
        sock.close()
    except Exception as e:  # noqa: BLE001 - the test reads what went wrong
        record["error"] = repr(e)
    tmp = os.path.join(out_dir, f".instance-{instance}.json")
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.rename(tmp, os.path.join(out_dir, f"instance-{instance}.json"))

    quit_path = os.path.join(out_dir, f"quit-{instance}")
    deadline = time.time() + 120
    while time.time() < deadline:
        if os.path.exists(quit_path):
            with open(quit_path) as f:
                how = f.read().strip()
            if how == "crash":
                os.kill(os.getpid(), signal.SIGKILL)
            sys.exit(int(how or "0"))
        time.sleep(0.05)
    sys.exit(0)


if __name__ == "__main__":
    main()
