#!/usr/bin/python3
"""Shows the pages in a WebKitGTK view, as the launcher's window does, and photographs it.

The pages are served from a URL scheme of their own (secure, CORS-enabled) with the pages'
content-security policy on HTML, the page-side API stand-in of fake-api.js and the hold of
the endless animations of still.js are injected into the top frame before the page's scripts run, and a short script of steps drives the page:

    webkit_view.py CONFIG.json
    CONFIG: {"ui": DIR, "csp": TEXT, "fake": JS SOURCE, "still": JS SOURCE, "answers": {...}, "overrides": {PATH: FILE},
             "width": W, "height": H, "out": DIR, "prefix": TEXT, "hardwareAcceleration": BOOL,
             "start": SOURCE, "steps": [{"js": SOURCE, "until": SOURCE, "wait": MS, "shot": NAME, "collect": KEY}, ...]}
    (once the page has loaded and "start" is true: run, wait until the "until" expression is
    true, wait, photograph once the page and the window have drawn that state; with "collect",
    the script's JSON text lands in "collected"[KEY]). A step waits for the state it expects:
    an "until" (or "start") that stays false for UNTIL_LIMIT_S is an error, so a slow machine
    only takes longer.

Run it under Xvfb with a screen of exactly W x H: each "shot" is the whole screen. Prints one
JSON line: {"errors": [...], "violations": [...], "shots": [...]}.
"""
import json
import mimetypes
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

SCHEME = "brivane"
PAGE_FOLDERS = ("app/", "styles/", "assets/")
UNTIL_POLL_MS = 50
UNTIL_LIMIT_S = 120
# No step is cut short by a slow machine; this only ends a run that hangs.
RUN_LIMIT_S = 280
MIME = {".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".html": "text/html",
        ".webp": "image/webp", ".png": "image/png", ".woff2": "font/woff2", ".md": "text/markdown"}


def serve(config):
    root = os.path.realpath(config["ui"])
    overrides = config.get("overrides", {})

    def on_request(request):
        rel = request.get_path().lstrip("/") or "index.html"
        path = os.path.realpath(overrides.get("/" + rel) or os.path.join(root, rel))
        allowed = rel == "index.html" or rel.startswith(PAGE_FOLDERS)
        if not allowed or not path.startswith(root + os.sep) or not os.path.isfile(path):
            # Files the pages name but that do not exist yet get the window's not-found answer.
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        with open(path, "rb") as f:
            data = f.read()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        response = WebKit2.URISchemeResponse.new(stream, len(data))
        ext = os.path.splitext(path)[1]
        response.set_content_type(MIME.get(ext) or mimetypes.guess_type(path)[0] or "application/octet-stream")
        if ext == ".html":
            headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
            headers.append("Content-Security-Policy", config["csp"])
            response.set_http_headers(headers)
        response.set_status(200, None)
        request.finish_with_response(response)

    return on_request


def main(config_path):
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    context = WebKit2.WebContext.get_default()
    context.register_uri_scheme(SCHEME, serve(config))
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure(SCHEME)
    security.register_uri_scheme_as_cors_enabled(SCHEME)

    manager = WebKit2.UserContentManager()
    fake = config["fake"].replace("export function installFakeApi", "function installFakeApi")
    still = config["still"].replace("export function holdEndlessAnimations", "function holdEndlessAnimations")
    boot = ("window.__errors = [];"
            "window.addEventListener('error', (e) => window.__errors.push(String(e.message)));"
            "window.addEventListener('unhandledrejection', (e) => window.__errors.push('rejection: ' + String(e.reason)));"
            f"{still}\nholdEndlessAnimations();\n"
            f"{fake}\ninstallFakeApi({json.dumps({'answers': config['answers'], 'storage': None})});")
    manager.add_script(WebKit2.UserScript.new(boot, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    if config.get("hardwareAcceleration") is False:
        # The player's switch, applied as the launcher's window applies it.
        view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)

    window = Gtk.Window()
    window.set_decorated(False)
    window.set_default_size(config["width"], config["height"])
    window.move(0, 0)
    window.add(view)
    window.show_all()

    shots = []
    result = {}
    errors = []
    steps = list(config["steps"])

    def finish():
        def done(webview, task):
            value = webview.evaluate_javascript_finish(task)
            result.update(json.loads(value.to_string()))
            result["errors"] = errors + result["errors"]
            Gtk.main_quit()
        view.evaluate_javascript("JSON.stringify({errors: window.__errors, violations: window.__fake.violations()})",
                                 -1, None, None, None, done)

    def until(condition, then):
        """Calls `then` once the page source `condition` is true (an error if it never is)."""
        deadline = GLib.get_monotonic_time() + UNTIL_LIMIT_S * 1_000_000

        def ask():
            view.evaluate_javascript(f"Boolean({condition})", -1, None, None, None, answered)
            return False

        def answered(webview, task):
            try:
                held = webview.evaluate_javascript_finish(task).to_boolean()
            except GLib.Error:
                held = False
            if held:
                then()
            elif GLib.get_monotonic_time() > deadline:
                errors.append(f"never held: {condition}")
                then()
            else:
                GLib.timeout_add(UNTIL_POLL_MS, ask)
        ask()

    def drawn(then):
        """Calls `then` once the state the page is in has reached the screen: the page has
        begun two animation frames since (the first one drew it), and then the window two of
        its own (the second one shows what the page drew)."""
        def window_frames():
            ticks = []

            def tick(_widget, _clock):
                ticks.append(1)
                if len(ticks) < 2:
                    return GLib.SOURCE_CONTINUE
                GLib.idle_add(lambda: (then(), False)[1])
                return GLib.SOURCE_REMOVE
            view.add_tick_callback(tick)
        view.evaluate_javascript("window.__framesDrawn = false; requestAnimationFrame(() => requestAnimationFrame(() => {"
                                 " window.__framesDrawn = true; })); 0", -1, None, None, None,
                                 lambda *_: until("window.__framesDrawn", window_frames))

    def run_step():
        if not steps:
            finish()
            return False
        step = steps.pop(0)

        def photograph():
            path = os.path.join(config["out"], f"{config['prefix']}{step['shot']}.png")
            # The whole screen, as the X server holds it: what the player would see.
            screen = Gdk.get_default_root_window()
            Gdk.pixbuf_get_from_window(screen, 0, 0, screen.get_width(), screen.get_height()).savev(path, "png", [], [])
            shots.append(path)
            run_step()

        def shoot():
            if step.get("shot"):
                drawn(photograph)
            else:
                run_step()
            return False

        def then_wait():
            GLib.timeout_add(step.get("wait", 0), shoot)

        def after_js(webview=None, task=None, *_):
            if step.get("collect") and task is not None:
                value = webview.evaluate_javascript_finish(task)
                result.setdefault("collected", {})[step["collect"]] = json.loads(value.to_string())
            if step.get("until"):
                until(step["until"], then_wait)
            else:
                then_wait()

        if step.get("js"):
            view.evaluate_javascript(step["js"], -1, None, None, None, after_js)
        else:
            after_js()
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            until(config.get("start", "true"), run_step)

    view.connect("load-changed", on_load)
    view.load_uri(f"{SCHEME}://localhost/index.html")
    def cut_off():
        errors.append(f"the run was cut off after {RUN_LIMIT_S} s, with {len(steps)} steps still to take")
        Gtk.main_quit()

    GLib.timeout_add_seconds(RUN_LIMIT_S, cut_off)
    Gtk.main()
    result.setdefault("errors", errors)
    result.setdefault("violations", [])
    result["shots"] = shots
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
