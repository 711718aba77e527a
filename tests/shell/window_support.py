"""What the window tests share: a private X display, a private home with a stand-in browser,
stand-ins of the desktop's D-Bus services (a StatusNotifierWatcher and a notification
server), the launcher as a process with its log, screenshots, and a few X requests.

The tests run under dbus-run-session (their own session bus) with Debian's python3 and its
GObject bindings."""
import ctypes
import ctypes.util
import datetime
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gio, GLib  # noqa: E402

BUILD = os.environ.get("BRIVANE_BUILD_DIR", "build")
SOURCE = os.environ.get("BRIVANE_SOURCE_DIR", ".")
SCREENSHOTS = os.path.join(BUILD, "test-screenshots")


def wait_for(what, predicate, timeout=20.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = predicate()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


# ---- the display ----------------------------------------------------------------------------

class Display:
    """An Xvfb server on a free display number (-displayfd, so parallel tests never race)."""

    def __init__(self, size="1920x1080x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


# ---- the home -------------------------------------------------------------------------------

RECORDER = """#!/bin/sh
printf '%s\\n' "$1" >> "{log}"
"""


class Home:
    """A private HOME and XDG folders. Its default handler for http, https, mailto and folders
    is a recorder that writes each address it is given to `opened` (the URL opener's
    stand-in browser)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brivane-window-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.data = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "runtime")
        for d in (self.home, self.config, self.data, self.runtime, os.path.join(self.data, "applications")):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.opened_log = os.path.join(self.root, "opened.txt")
        recorder = os.path.join(self.root, "record-url")
        with open(recorder, "w") as f:
            f.write(RECORDER.format(log=self.opened_log))
        os.chmod(recorder, 0o755)
        with open(os.path.join(self.data, "applications", "brivane-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                    f"Exec={recorder} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for t in ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"):
                f.write(f"{t}=brivane-test-browser.desktop\n")

    @property
    def data_dir(self):
        return os.path.join(self.home, "Library", "Application Support", "com.brivane.launcher")

    @property
    def log_dir(self):
        return os.path.join(self.home, "Library", "Logs", "Brivane")

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def write_settings(self, **general):
        """Writes a settings file: the defaults (as brivane-harness reads them) with the given
        general.* members changed."""
        harness = os.environ["BRIVANE_HARNESS"]
        env = dict(os.environ, HOME=self.home, NO_COLOR="1")
        out = subprocess.run([harness, "invoke", "settings_get"], env=env, capture_output=True, text=True, check=True)
        settings = json.loads(out.stdout.strip().splitlines()[-1])["ok"]
        settings["general"].update(general)
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "launcher-settings.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def log_records(self):
        records = []
        for path in sorted(glob.glob(os.path.join(self.log_dir, "launcher.log.*"))):
            with open(path) as f:
                for line in f:
                    line = line.strip()
                    if line:
                        records.append(json.loads(line))
        return records

    def messages(self):
        return [r["fields"].get("message") for r in self.log_records()]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- the launcher ---------------------------------------------------------------------------

class Launcher:
    def __init__(self, program, home, display, **env):
        self.home = home
        e = dict(os.environ)
        e.update(HOME=home.home, XDG_CONFIG_HOME=home.config, XDG_DATA_HOME=home.data,
                 XDG_RUNTIME_DIR=home.runtime, XDG_CACHE_HOME=os.path.join(home.root, "cache"),
                 DISPLAY=display.name, NO_COLOR="1", GTK_A11Y="none", NO_AT_BRIDGE="1",
                 # Xvfb has no GPU: WebKit's DMA-BUF presentation then paints nothing now and then.
                 WEBKIT_DISABLE_DMABUF_RENDERER="1")
        e.pop("BRIVANE_GAME_INSTALL_DIR", None)
        e.update(env)
        self.env = e
        self.stderr_path = os.path.join(home.root, f"stderr-{time.monotonic_ns()}.txt")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([program], env=e, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def stderr_text(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


# ---- X requests -----------------------------------------------------------------------------

def windows(display, title="Lunvar"):
    """The top-level windows named `title`: [(id, width, height, x, y)]."""
    out = subprocess.run(["xwininfo", "-root", "-children", "-display", display.name],
                         capture_output=True, text=True).stdout
    found = []
    for m in re.finditer(r'(0x[0-9a-f]+) "([^"]*)".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
        if m.group(2) == title:
            found.append((int(m.group(1), 16), int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6))))
    return found


def is_viewable(display, window_id):
    out = subprocess.run(["xwininfo", "-id", hex(window_id), "-display", display.name],
                         capture_output=True, text=True).stdout
    return "IsViewable" in out


def send_close_request(display, window_id):
    """What a window manager sends when the player closes a window: WM_DELETE_WINDOW."""
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    d = x.XOpenDisplay(display.name.encode())
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window_id
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", False)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", False)
    ev.xclient.data[1] = 0
    x.XSendEvent(d, window_id, False, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def screenshot(display, name):
    """Saves the whole screen as build/test-screenshots/NAME.png and answers the path."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    path = os.path.join(SCREENSHOTS, f"{name}.png")
    code = ("import sys, gi\n"
            "gi.require_version('Gdk', '3.0')\n"
            "from gi.repository import Gdk\n"
            "Gdk.init([])\n"
            "w = Gdk.get_default_root_window()\n"
            "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])\n")
    subprocess.run([sys.executable, "-c", code, path], env=dict(os.environ, DISPLAY=display.name), check=True)
    return path


# ---- desktop services on the session bus ----------------------------------------------------

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class Bus:
    """The test's own desktop services, served from a GLib main loop on a thread."""

    def __init__(self):
        # A connection of the test's own, not the process's shared one: what one test serves
        # goes with it, and the next test of the file serves its own afresh.
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.items = []          # (service, sender) registered with the watcher
        self.notifications = []  # (summary, body)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        self.context.push_thread_default()
        self.ready.set()
        self.loop.run()

    def _on_main(self, fn):
        done = threading.Event()
        result = {}

        def job(*_):
            result["v"] = fn()
            done.set()
            return False
        src = GLib.idle_source_new()
        src.set_callback(job)
        src.attach(self.context)
        done.wait(10)
        return result.get("v")

    def _serve(self, name, path, xml, method):
        def setup():
            info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
            self.bus.register_object(path, info, method, self._property, None)
            Gio.bus_own_name_on_connection(self.bus, name, Gio.BusNameOwnerFlags.NONE, None, None)
        self._on_main(setup)
        wait_for(f"{name} on the bus", lambda: self.has_owner(name))

    def has_owner(self, name):
        r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def _property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for s, _ in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def serve_watcher(self):
        def method(conn, sender, path, iface, name, params, invocation):
            if name == "RegisterStatusNotifierItem":
                self.items.append((params.unpack()[0], sender))
            invocation.return_value(None)
        self._serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML, method)

    def serve_notifications(self):
        def method(conn, sender, path, iface, name, params, invocation):
            if name == "Notify":
                args = params.unpack()
                self.notifications.append((args[3], args[4]))
                invocation.return_value(GLib.Variant("(u)", (len(self.notifications),)))
            elif name == "GetCapabilities":
                invocation.return_value(GLib.Variant("(as)", (["body"],)))
            elif name == "GetServerInformation":
                invocation.return_value(GLib.Variant("(ssss)", ("test", "brivane", "1", "1.2")))
            else:
                invocation.return_value(None)
        self._serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", NOTIFICATIONS_XML, method)

    def call(self, service, path, iface, method, args=None, signature=None):
        params = GLib.Variant(signature, args) if signature else None
        r = self.bus.call_sync(service, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack() if r is not None else None

    def get_property(self, service, path, iface, name):
        return self.call(service, path, "org.freedesktop.DBus.Properties", "Get", (iface, name), "(ss)")[0]

    def close(self):
        self.loop.quit()
        self.bus.close_sync(None)


def today_log_name():
    return "launcher.log." + datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


class Keyring:
    """A Secret Service on the test's session bus: an empty keyring, unlocked, kept in `home`."""

    SCHEMA_NAME = "com.brivane.launcher.Credential"

    def __init__(self, home, bus):
        env = dict(os.environ, HOME=home.home, XDG_DATA_HOME=home.data, XDG_RUNTIME_DIR=home.runtime)
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdin.write(b"\n")
        self.proc.stdin.close()
        wait_for("the keyring on the session bus", lambda: bus.has_owner("org.freedesktop.secrets"), 30)

    def store(self, service, account, secret):
        """Stores an item as the launcher's credential store writes it."""
        gi.require_version("Secret", "1")
        from gi.repository import Secret
        schema = Secret.Schema.new(self.SCHEMA_NAME, Secret.SchemaFlags.NONE,
                                   {"service": Secret.SchemaAttributeType.STRING,
                                    "account": Secret.SchemaAttributeType.STRING})
        ok = Secret.password_store_sync(schema, {"service": service, "account": account}, Secret.COLLECTION_DEFAULT,
                                        "stored by the test", secret, None)
        if not ok:
            raise RuntimeError("the keyring refused the item")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def closed_port():
    """A loopback port that nothing listens on: connections to it are refused."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
