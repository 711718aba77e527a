// The window tests' probe: drives the page-side API from inside the real window and reports
// every finding as a log record ("probe: NAME" with the fields ok and detail) through
// log_from_webview, where the test reads them back from the launcher's log file.
const api = window.__BRIVANE__;
const list = document.getElementById("results");

function show(name, ok, detail) {
  const li = document.createElement("li");
  li.className = ok ? "ok" : "bad";
  li.textContent = `${name}: ${typeof detail === "string" ? detail : JSON.stringify(detail)}`;
  list.appendChild(li);
}

async function report(name, ok, detail) {
  show(name, ok, detail);
  if (!api) return;
  await api.invoke("log_from_webview", {
    payload: { level: "info", message: `probe: ${name}`, fields: { ok, detail: JSON.stringify(detail) } },
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function check(name, fn) {
  try {
    const detail = await fn();
    await report(name, true, detail);
  } catch (e) {
    await report(name, false, typeof e === "string" ? e : `${e && e.name}: ${e && e.message}`);
  }
}

async function main() {
  if (!api) {
    show("api", false, "window.__BRIVANE__ is missing");
    return;
  }
  const violations = [];
  const focus = [];
  await api.window.onFocusChanged((e) => focus.push(e.payload));
  let drag = null;
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    api.window.startDragging().then(
      () => (drag = "started"),
      (err) => (drag = `refused: ${err}`),
    );
  });
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

  await check("inline-script", async () => window.probeInlineRan === true);
  await check("charset", async () => document.characterSet);
  await check("about_info", async () => {
    // The support link is an e-mail address, which the log hides: reported on its own.
    const about = await api.invoke("about_info");
    const { support, ...links } = about.links;
    return { ...about, links, support: support.replace("@", " at ") };
  });
  await check("auth_status", async () => api.invoke("auth_status"));
  await check("unknown-command", async () => {
    try {
      await api.invoke("no_such_command", {});
      return { rejected: false };
    } catch (e) {
      return { rejected: true, type: typeof e, text: e };
    }
  });
  await check("bad-args", async () => {
    try {
      await api.invoke("log_set_level", { level: 5 });
      return { rejected: false };
    } catch (e) {
      return { rejected: true, type: typeof e, text: e };
    }
  });
  await check("deep-arguments", async () => {
    const nest = (n) => {
      let v = 0;
      for (let i = 0; i < n; i++) v = [v];
      return v;
    };
    const out = [];
    for (const depth of [550, 5000]) {
      try {
        await api.invoke("log_recent", { args: nest(depth) });
        out.push("answered");
      } catch (e) {
        out.push(e);
      }
    }
    return out;
  });
  await check("policy-header", async () => {
    const r = await fetch("/index.html");
    return { status: r.status, policy: r.headers.get("Content-Security-Policy"), type: r.headers.get("Content-Type") };
  });
  await check("missing-page", async () => (await fetch("/no/such/page.js")).status);
  await check("frozen-api", async () => {
    try {
      api.invoke = () => "replaced";
    } catch (e) {
      /* strict-mode modules throw on a frozen object */
    }
    return Object.isFrozen(api) && api.invoke !== undefined && typeof api.invoke("about_info").then === "function";
  });
  await check("events", async () => {
    const got = [];
    const stop = await api.listen("launcher://settings-changed", (e) => got.push(e));
    const current = await api.invoke("settings_get");
    await api.invoke("settings_save", { next: current });
    for (let i = 0; i < 50 && got.length === 0; i++) await sleep(50);
    stop();
    return { count: got.length, event: got[0] && got[0].event, hasPayload: !!(got[0] && got[0].payload) };
  });

  const base = await api.invoke("web_base_url");
  await check("outside-fetch", async () => {
    try {
      await fetch(`${base}/probe-fetch`);
      return { refused: false };
    } catch (e) {
      await sleep(100);
      return { refused: true, violations };
    }
  });
  await check("opener-scope", async () => {
    try {
      await api.opener.openUrl("file:///etc/passwd");
      return { refused: false };
    } catch (e) {
      return { refused: true, type: typeof e, text: e };
    }
  });
  await check("notification-permission", async () => ({
    granted: await api.notification.isPermissionGranted(),
    request: await api.notification.requestPermission(),
  }));

  await check("notification-send", async () => {
    await api.notification.send({ title: "Sonde", body: "Rappel de vote" });
    return "sent";
  });
  // The test answers the dialogs as they appear: choose the folder shown, accept, cancel.
  await check("choose-folder", async () =>
    api.dialog.chooseFolder({ title: "Sonde dossier", defaultPath: (await api.invoke("game_install_root")).root }),
  );
  await check("confirm-accepted", async () => api.dialog.confirm("Accepter la sonde ?", { title: "Sonde oui" }));
  await check("confirm-cancelled", async () => api.dialog.confirm("Refuser la sonde ?", { title: "Sonde non" }));

  await check("drag-without-press", async () => {
    try {
      await api.window.startDragging();
      return { refused: false };
    } catch (e) {
      return { refused: true, type: typeof e, text: e };
    }
  });
  await check("focus-changes", async () => focus);

  document.getElementById("status").textContent = "sonde terminée";
  await report("done", true, location.href);

  // Last: a navigation away from the launcher's page. The window must cancel it and hand the
  // address to the browser; the page stays and says so a moment later.
  const here = Date.now();
  location.href = `${base}/probe-navigation`;
  await sleep(1500);
  await report("still-here", true, { href: location.href, waited: Date.now() - here });

  // A press on the page lets it move the window; the test presses the mouse button.
  for (let i = 0; i < 200 && drag === null; i++) await sleep(50);
  await report("drag-with-press", drag === "started", drag);

  // Hidden from the page, as after a game launch; the test brings it back through the tray.
  await api.window.hide();
  await report("hidden", true, "hidden");
}

main();
