// A stand-in of the window's page-side API object (window.__BRIVANE__), exactly the members
// that ui/README.md lists, installed before the page's scripts run. It records every call,
// answers commands from a script (by name, or by name and path: "api_get /api/news?limit=3")
// and lets the test emit events and focus changes through window.__fake.
//
// This function is serialised into the page by Playwright: it must stay self-contained.
export function installFakeApi(config) {
  const answers = Object.assign({}, config.answers || {});
  const calls = [];
  const listeners = new Map();
  const focusHandlers = [];
  const waiting = new Map();
  const violations = [];
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  if (config.storage) {
    for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
  }

  // An answer may be given for one path of a command ("api_get /api/news?limit=3"); it wins
  // over the answer for the command's name.
  function answerKey(name, args) {
    const key = args && typeof args.path === 'string' ? `${name} ${args.path}` : null;
    return key !== null && Object.hasOwn(answers, key) ? key : name;
  }

  function record(kind, name, args) {
    calls.push({ kind, name, args: copy(args) });
  }

  // A standing list of log records answers a poll as the back end does, with the records after
  // its "after" alone: the whole list at every poll would grow the log viewer without end, as
  // fast as a slow machine lets the polls come.
  function newerRecords(name, args, value) {
    const after = args && args.args ? args.args.after : null;
    if (name !== 'log_recent' || after == null || !Array.isArray(value)) return value;
    return value.filter((r) => r && typeof r.t === 'string' && r.t > after);
  }

  function answer(name, args) {
    const a = Object.hasOwn(answers, name) ? answers[name] : undefined;
    if (a === undefined) return Promise.reject(`command ${name} not found`);
    if (a.pending) {
      return new Promise((resolve, reject) => {
        if (!waiting.has(name)) waiting.set(name, []);
        waiting.get(name).push({ resolve, reject });
      });
    }
    if (Object.hasOwn(a, 'err')) return Promise.reject(a.err);
    return Promise.resolve(newerRecords(name, args, copy(a.ok)));
  }

  function unlistenFor(set, handler) {
    return () => {
      const i = set.indexOf(handler);
      if (i >= 0) set.splice(i, 1);
    };
  }

  function windowOp(method) {
    return () => {
      record('window', method);
      const a = answers[`window.${method}`];
      return a && Object.hasOwn(a, 'err') ? Promise.reject(a.err) : Promise.resolve();
    };
  }

  window.__BRIVANE__ = {
    invoke(name, args) {
      record('invoke', name, args);
      return answer(answerKey(name, args), args);
    },
    listen(event, handler) {
      record('listen', event);
      if (!listeners.has(event)) listeners.set(event, []);
      const set = listeners.get(event);
      set.push(handler);
      return Promise.resolve(unlistenFor(set, handler));
    },
    window: {
      minimize: windowOp('minimize'),
      toggleMaximize: windowOp('toggleMaximize'),
      close: windowOp('close'),
      hide: windowOp('hide'),
      startDragging: windowOp('startDragging'),
      onFocusChanged(handler) {
        record('window', 'onFocusChanged');
        focusHandlers.push(handler);
        return Promise.resolve(unlistenFor(focusHandlers, handler));
      },
    },
    opener: {
      openUrl(url) {
        record('opener', 'openUrl', url);
        if (!/^(https?|mailto|tel):/i.test(String(url))) return Promise.reject(`url not allowed: ${url}`);
        const a = answers['opener.openUrl'];
        return a && Object.hasOwn(a, 'err') ? Promise.reject(a.err) : Promise.resolve();
      },
    },
    dialog: {
      chooseFolder(options) {
        record('dialog', 'chooseFolder', options);
        return answer('dialog.chooseFolder');
      },
      confirm(message, options) {
        record('dialog', 'confirm', { message, options });
        return answer('dialog.confirm');
      },
    },
    notification: {
      isPermissionGranted() {
        record('notification', 'isPermissionGranted');
        return answer('notification.isPermissionGranted');
      },
      requestPermission() {
        record('notification', 'requestPermission');
        return answer('notification.requestPermission');
      },
      send(note) {
        record('notification', 'send', note);
        return Promise.resolve();
      },
    },
  };

  window.__fake = {
    calls: () => copy(calls),
    invoked: (name) => copy(calls.filter((c) => c.kind === 'invoke' && c.name === name)),
    logs: () => copy(calls.filter((c) => c.kind === 'invoke' && c.name === 'log_from_webview').map((c) => c.args.payload)),
    violations: () => copy(violations),
    setAnswer(name, a) { answers[name] = a; },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload: copy(payload) });
    },
    focus(focused) {
      for (const handler of [...focusHandlers]) handler({ payload: focused });
    },
    settle(name, outcome) {
      const queue = waiting.get(name) || [];
      const next = queue.shift();
      if (!next) throw new Error(`no pending call of ${name}`);
      if (Object.hasOwn(outcome, 'err')) next.reject(outcome.err);
      else next.resolve(copy(outcome.ok));
    },
  };
}
