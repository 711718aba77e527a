// The page-side API of the launcher's window, placed into the top frame of "main" before any
// page script runs. It creates window.__BRIVANE__ and nothing else.
//
// Every call travels as one JSON text to the window's message handler and comes back as
// {"ok": value} or {"err": "text"} (the text of the reply's message); a failure always rejects
// with a plain string. Events come back through one outstanding "event.next" call that the
// window answers with the events of this page's subscriptions, in the order they were sent.
(() => {
  "use strict";
  const token = "__BRIVANE_TOKEN__";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.brivane;
  if (!channel) return;
  const postMessage = channel.postMessage;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const P = Promise;

  const asText = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  };

  // The envelope in a reply's message text, or null when the text is none.
  const envelopeOf = (text) => {
    let answer;
    try {
      answer = parse(text);
    } catch (e) {
      return null;
    }
    if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) return answer;
    return answer && typeof answer.err === "string" ? answer : null;
  };

  function call(op, fields) {
    let text;
    try {
      text = stringify(Object.assign({ token, op }, fields || {}));
    } catch (e) {
      return P.reject("arguments cannot be sent: " + asText(e));
    }
    let sent;
    try {
      sent = postMessage.call(channel, text);
    } catch (e) {
      return P.reject(asText(e));
    }
    // The window answers through the reply's message text (it makes no script values), so the
    // envelope arrives as the message of a rejection; any other outcome is a failure.
    return P.resolve(sent).then(
      () => {
        throw "unreadable answer from the launcher";
      },
      (e) => {
        const answer = e && typeof e.message === "string" ? envelopeOf(e.message) : null;
        if (!answer) throw asText(e);
        if (Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
        throw answer.err;
      },
    );
  }

  // Subscriptions: id -> handler. One pump per page fetches deliveries while any exist.
  const subscriptions = new Map();
  let pumping = false;
  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (subscriptions.size > 0) {
        let batch;
        try {
          batch = await call("event.next", {});
        } catch (e) {
          console.error("launcher events stopped:", e);
          return;
        }
        for (const d of batch || []) {
          const handler = subscriptions.get(d.id);
          if (!handler) continue;
          try {
            handler({ event: d.event, payload: d.payload });
          } catch (e) {
            console.error("event handler failed:", d.event, e);
          }
        }
      }
    } finally {
      pumping = false;
    }
  }

  function listen(event, handler) {
    if (typeof event !== "string") return P.reject("event name must be a string");
    if (typeof handler !== "function") return P.reject("handler must be a function");
    return call("event.listen", { event }).then((id) => {
      subscriptions.set(id, handler);
      pump();
      return () => {
        if (subscriptions.delete(id)) call("event.unlisten", { id }).catch(() => {});
      };
    });
  }

  const api = {
    invoke(name, args) {
      if (typeof name !== "string") return P.reject("command name must be a string");
      return call("invoke", { name, args: args === undefined ? {} : args });
    },
    listen,
    window: {
      minimize: () => call("window.minimize").then(() => undefined),
      toggleMaximize: () => call("window.toggleMaximize").then(() => undefined),
      close: () => call("window.close").then(() => undefined),
      hide: () => call("window.hide").then(() => undefined),
      startDragging: () => call("window.startDragging").then(() => undefined),
      onFocusChanged: (handler) => {
        if (typeof handler !== "function") return P.reject("handler must be a function");
        return listen("brivane://window-focus", (e) => handler({ payload: e.payload }));
      },
    },
    opener: {
      openUrl: (url) => call("opener.openUrl", { url }).then(() => undefined),
    },
    dialog: {
      chooseFolder: (options) => {
        const o = options || {};
        return call("dialog.chooseFolder", { title: o.title, defaultPath: o.defaultPath });
      },
      confirm: (message, options) => {
        const o = options || {};
        return call("dialog.confirm", { message, title: o.title });
      },
    },
    notification: {
      isPermissionGranted: () => call("notification.isPermissionGranted"),
      requestPermission: () => call("notification.requestPermission"),
      send: (options) => {
        const o = options || {};
        return call("notification.send", { title: o.title, body: o.body }).then(() => undefined);
      },
    },
  };

  const freeze = (o) => {
    for (const v of Object.values(o)) if (v && typeof v === "object") freeze(v);
    return Object.freeze(o);
  };
  Object.defineProperty(window, "__BRIVANE__", { value: freeze(api), enumerable: false, writable: false, configurable: false });
})();
