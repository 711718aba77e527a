// The window's page-side API, taken once: `window.__BRIVANE__` as the window installs it
// before any page script runs, or stand-ins when the page runs outside the window. This module
// imports nothing, so that every page module (the texts' module too) takes the API from here.
// ui/README.md lists the members.

const api = globalThis.__BRIVANE__ ?? null;
if (!api && globalThis.document) console.warn('launcher page-side API missing: the page runs without the back end');

/** Calls a back-end command; resolves with its reply, rejects with its error string. */
export const invoke = api && typeof api.invoke === 'function'
  ? (name, args) => counted(api.invoke(name, args))
  : async () => undefined;

/** Subscribes to a back-end event; the handler gets { event, payload }. */
export const listen = api && typeof api.listen === 'function'
  ? (event, handler) => api.listen(event, (delivery) => {
    counts.events += 1;
    settle();
    return handler(delivery);
  })
  : async () => () => {};

/** The current window's handle, or null outside the window. */
export const pageWindow = api && api.window ? api.window : null;

/** The desktop notifications add-on, or null outside the window. */
export const pageNotification = api && api.notification ? api.notification : null;

/** The default browser's opener, or null outside the window. */
export const pageOpener = api && api.opener && typeof api.opener.openUrl === 'function' ? api.opener : null;

/** The desktop's own dialogs (folder chooser, confirmation box), or null outside the window. */
export const pageDialog = api && api.dialog ? api.dialog : null;

// ---- Settling ---------------------------------------------------------------------------------
// After each input, back-end event, call or other change (a transition, an image), once every
// finite animation and transition has ended and two more frames have been drawn, the page sends
// a debug record "page settled" with its counts up to the first of those frames: a driver of
// the real window, which cannot look into the page, waits for it before each photograph. The
// default log filter drops it.

const counts = { inputs: 0, moves: 0, events: 0, calls: 0, replies: 0 };
let settling = false;
let again = false;

// A long animation (the launch overlay's five-second bar) shows progress, as an endless one
// does: neither keeps the page from having settled.
const LONGEST_CHANGE_MS = 2000;
const changing = () => document.getAnimations().filter((a) => a.playState === 'running'
  && (a.effect ? a.effect.getComputedTiming().endTime : Infinity) <= LONGEST_CHANGE_MS);
const twoFrames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));

/** A call's promise, its start and its end counted. */
function counted(reply) {
  counts.calls += 1;
  settle();
  const done = () => {
    counts.replies += 1;
    settle();
  };
  return Promise.resolve(reply).then((value) => { done(); return value; }, (error) => { done(); throw error; });
}

async function settle() {
  if (!api || !globalThis.document || typeof requestAnimationFrame !== 'function') return;
  if (settling) {
    again = true;
    return;
  }
  settling = true;
  let seen;
  const began = performance.now();
  do {
    // Frame by frame: an animation paused meanwhile (the window left the front) never finishes,
    // and one that never reports its end must not hold the records back for good: past twice
    // the longest change, what still runs is not waited for.
    while (changing().length > 0 && performance.now() - began < 2 * LONGEST_CHANGE_MS) await twoFrames();
    again = false;
    seen = { ...counts, calls: counts.calls - counts.replies };
    await twoFrames();
  } while (changing().length > 0 && performance.now() - began < 2 * LONGEST_CHANGE_MS);
  settling = false;
  Promise.resolve()
    .then(() => api.invoke('log_from_webview', { payload: { level: 'debug', message: 'page settled', fields: seen } }))
    .catch(() => {});
  // What came during the last two frames is in the next record: a stream of events (a
  // download's progress) still gets records, each with the counts it has painted.
  if (again) settle();
}

if (api && globalThis.document) {
  const on = (types, counter) => {
    for (const type of types) {
      document.addEventListener(type, () => {
        if (counter) counts[counter] += 1;
        settle();
      }, { capture: true, passive: true });
    }
  };
  on(['click', 'keydown', 'change'], 'inputs');
  on(['mouseover', 'wheel'], 'moves');
  on(['input', 'scroll', 'load', 'error', 'transitionrun', 'animationstart', 'visibilitychange']);
}
