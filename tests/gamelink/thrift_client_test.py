"""The game link as a client built on Apache Thrift's own Python library sees it: binary
protocol, strict reads and writes, no framing, argument and result structs declared the way
generated code declares them. Only the methods that answer without a game session."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "install"))
import install_util as u  # noqa: E402

try:
    import thrift  # noqa: F401
except ImportError:  # Debian's package, when the python on PATH is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.protocol.TBase import TBase  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402


def struct(name, *fields):
    """A struct class as the Thrift compiler writes one: fields are (id, type, name[, type args])."""
    spec = [None] * (max([f[0] for f in fields], default=0) + 1)
    for f in fields:
        args = f[3] if len(f) > 3 else ("UTF8" if f[1] == TType.STRING else None)
        spec[f[0]] = (f[0], f[1], f[2], args, None)
    slots = tuple(f[2] for f in fields)

    def __init__(self, **kw):
        for s in slots:
            setattr(self, s, kw.get(s))

    return type(name, (TBase,), {"__slots__": slots, "thrift_spec": tuple(spec), "__init__": __init__})


S, I32, BOOL = TType.STRING, TType.I32, TType.BOOL
GameTokenError = struct("GameTokenError", (1, I32, "code"), (2, S, "message"))
STRING_RESULT = struct("string_result", (0, S, "success"))
BOOL_RESULT = struct("bool_result", (0, BOOL, "success"))
VOID_RESULT = struct("void_result")
TOKEN_RESULT = struct("token_result", (0, S, "success"), (1, TType.STRUCT, "error", (GameTokenError, GameTokenError.thrift_spec)))

ARGS = {
    "connect": struct("connect_args", (1, S, "a"), (2, S, "b"), (3, I32, "instanceId"), (4, S, "d")),
    "settings_get": struct("settings_get_args", (1, S, "session"), (2, S, "key")),
    "settings_set": struct("settings_set_args", (1, S, "session"), (2, S, "key"), (3, S, "value")),
    "userInfo_get": struct("userInfo_get_args", (1, S, "session")),
    "launcherVersion_get": struct("launcherVersion_get_args", (1, S, "session")),
    "launcherMustUpdate_get": struct("launcherMustUpdate_get_args", (1, S, "session")),
    "updater_isUpdateAvailable": struct("updater_isUpdateAvailable_args", (1, S, "session")),
    "release_restartOnExit": struct("release_restartOnExit_args", (1, S, "session")),
    "release_exitAndRepair": struct("release_exitAndRepair_args", (1, S, "session")),
    "auth_getGameToken": struct("auth_getGameToken_args", (1, S, "session"), (2, I32, "unused")),
    "auth_getGameTokenWithWindowId": struct("auth_getGameTokenWithWindowId_args", (1, S, "session"), (2, I32, "a"),
                                            (3, I32, "b")),
    "foo": struct("foo_args"),
}


class Client:
    def __init__(self, port):
        self.trans = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
        self.proto = TBinaryProtocol.TBinaryProtocol(self.trans, strictRead=True, strictWrite=True)
        self.trans.open()
        self.seq = 0

    def call(self, name, result, oneway=False, **args):
        self.seq += 1
        p = self.proto
        p.writeMessageBegin(name, TMessageType.ONEWAY if oneway else TMessageType.CALL, self.seq)
        ARGS[name](**args).write(p)
        p.writeMessageEnd()
        self.trans.flush()
        fname, mtype, seq = p.readMessageBegin()
        assert (fname, seq) == (name, self.seq), (fname, seq)
        if mtype == TMessageType.EXCEPTION:
            x = TApplicationException()
            x.read(p)
            p.readMessageEnd()
            raise x
        assert mtype == TMessageType.REPLY, mtype
        r = result()
        r.read(p)
        p.readMessageEnd()
        return r

    def close(self):
        self.trans.close()


class ThriftClient(unittest.TestCase):
    def setUp(self):
        self.home = u.Home()
        self.srv = u.Serve(self.home, setup=True, env=self.home.env(BRIVANE_HEALTH_PING_URL=""))
        self.port = self.srv.read_line()["ready"]["game_link_port"]
        self.client = Client(self.port)

    def tearDown(self):
        self.client.close()
        self.srv.close()
        self.home.close()

    def test_answers(self):
        c = self.client
        self.assertEqual(c.call("connect", STRING_RESULT, a="x", b="y", instanceId=0, d="z").success, "no-account")
        self.assertEqual(c.call("connect", STRING_RESULT).success, "no-account")
        self.assertEqual(c.call("settings_get", STRING_RESULT, session="s", key="connectionPort").success, "448")
        self.assertEqual(c.call("settings_get", STRING_RESULT, session="s", key="language").success, "fr")
        self.assertEqual(c.call("settings_get", STRING_RESULT, session="s", key="autoConnectType").success, "1")
        self.assertEqual(c.call("settings_get", STRING_RESULT, session="s", key="[SHOP]|gold|42").success, "ignore")
        self.assertEqual(c.call("settings_get", STRING_RESULT, key="").success, "ignore")
        c.call("settings_set", VOID_RESULT, session="s", key="k", value="v")
        self.assertEqual(c.call("userInfo_get", STRING_RESULT, session="s").success, "no-account")
        self.assertEqual(c.call("launcherVersion_get", STRING_RESULT).success, "1.2.0")
        self.assertEqual(c.call("launcherVersion_get", STRING_RESULT, oneway=True, session="s").success, "1.2.0")
        self.assertIs(c.call("launcherMustUpdate_get", BOOL_RESULT).success, False)
        self.assertIs(c.call("updater_isUpdateAvailable", BOOL_RESULT, session="s").success, False)
        c.call("release_restartOnExit", VOID_RESULT)
        c.call("release_exitAndRepair", VOID_RESULT, session="s")
        for name in ("auth_getGameToken", "auth_getGameTokenWithWindowId"):
            r = c.call(name, TOKEN_RESULT, session="not-a-session")
            self.assertIsNone(r.success)
            self.assertEqual((r.error.code, r.error.message), (3, "unknown game session"))

    def test_unknown_method_is_an_application_exception_and_the_connection_goes_on(self):
        with self.assertRaises(TApplicationException) as raised:
            self.client.call("foo", VOID_RESULT)
        self.assertEqual(raised.exception.message, "unknown method: foo")
        self.assertEqual(raised.exception.type, TApplicationException.INTERNAL_ERROR)
        self.assertEqual(self.client.call("launcherVersion_get", STRING_RESULT).success, "1.2.0")

    def test_auto_connect_type_follows_the_setting(self):
        _, got = self.srv.call("settings_get")
        settings = got["ok"]
        settings["game"]["autoConnect"] = "lastCharacter"
        _, saved = self.srv.call("settings_save", {"next": settings})
        self.assertIn("ok", saved, saved)
        self.assertEqual(self.client.call("settings_get", STRING_RESULT, key="autoConnectType").success, "2")


if __name__ == "__main__":
    unittest.main()
