"""Game link messages written out byte by byte, and a plain socket client for them.

The same messages seed the fuzzer (seeds() below), so every shape the tests send is also where
the fuzzer starts from."""
import socket
import struct

STOP, BOOL, BYTE, DOUBLE, I16, I32, I64, STRING, STRUCT, MAP, SET, LIST = 0, 2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15
CALL, REPLY, EXCEPTION, ONEWAY = 1, 2, 3, 4


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return be32(len(b)) + b


def field(ftype, fid):
    return bytes([ftype]) + struct.pack(">H", fid)


def string_field(fid, s):
    return field(STRING, fid) + text(s)


def i32_field(fid, v):
    return field(I32, fid) + be32(v)


def message(name, body=b"\x00", mtype=CALL, seq=1):
    """A whole message; `body` is the struct with its STOP."""
    return be32(0x80010000 | mtype) + text(name) + be32(seq) + body


def call(name, fields=b"", seq=1, mtype=CALL):
    return message(name, fields + b"\x00", mtype, seq)


def string_reply(name, seq, value):
    return message(name, string_field(0, value) + b"\x00", REPLY, seq)


def bool_reply(name, seq, value):
    return message(name, field(BOOL, 0) + bytes([1 if value else 0]) + b"\x00", REPLY, seq)


def void_reply(name, seq):
    return message(name, b"\x00", REPLY, seq)


def game_token_error_reply(name, seq, code, msg):
    return message(name, field(STRUCT, 1) + i32_field(1, code) + string_field(2, msg) + b"\x00\x00", REPLY, seq)


def exception_reply(name, seq, msg):
    return message(name, string_field(1, msg) + i32_field(2, 6) + b"\x00", EXCEPTION, seq)


class Link:
    """A connection to the game link with exact reads."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            got = self.sock.recv(n - len(out))
            if not got:
                break
            out += got
        return out

    def expect(self, data, reply):
        """Sends `data` and reads as many bytes as `reply` has."""
        self.send(data)
        return self.recv_exact(len(reply))

    def closed(self):
        """True when the server closes the connection without sending anything more."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def seeds():
    """Messages for the fuzzer to start from: every method, the faults the tests send."""
    out = [
        call("connect", string_field(1, "a") + string_field(2, "b") + i32_field(3, 0) + string_field(4, "d")),
        call("settings_get", string_field(1, "ABCDEFGHIJ") + string_field(2, "language")),
        call("settings_get", string_field(1, "s") + string_field(2, "[SHOP]|gold|42")),
        call("settings_set", string_field(1, "s") + string_field(2, "k") + string_field(3, "v")),
        call("userInfo_get", string_field(1, "s") + string_field(1, "t")),
        call("launcherVersion_get", mtype=ONEWAY),
        call("launcherMustUpdate_get", string_field(1, "x")),
        call("updater_isUpdateAvailable"),
        call("release_restartOnExit"),
        call("release_exitAndRepair", string_field(1, "s")),
        call("auth_getGameToken", string_field(1, "s") + i32_field(2, 0)),
        call("auth_getGameTokenWithWindowId", string_field(1, "s") + i32_field(2, 1) + i32_field(3, 2)),
        call("foo", field(LIST, 1) + bytes([I32]) + be32(1) + be32(7)),
        call("connect", field(STRUCT, 9) + field(MAP, 1) + bytes([STRING, I64]) + be32(1) + text("k") + be32(0) * 2 +
             b"\x00" + field(DOUBLE, 2) + b"\x00" * 8),
        message("connect", b"\x00", REPLY),
        be32(0x80020001) + text("connect") + be32(1) + b"\x00",
        be32(0x80010001) + be32(257) + b"n" * 16,
    ]
    return out + [a + b for a, b in zip(out, out[1:])]
