// The window's page-side API, taken once: `window.__BRIVANE__` as the window installs it
// before any page script runs, or stand-ins when the page runs outside the window. This module
// imports nothing, so that every page module (the texts' module too) takes the API from here.
// ui/README.md lists the members.

const api = globalThis.__BRIVANE__ ?? null;
if (!api && globalThis.document) console.warn('launcher page-side API missing: the page runs without the back end');

/** Calls a back-end command; resolves with its reply, rejects with its error string. */
export const invoke = api && typeof api.invoke === 'function'
  ? (name, args) => api.invoke(name, args)
  : async () => undefined;

/** Subscribes to a back-end event; the handler gets { event, payload }. */
export const listen = api && typeof api.listen === 'function'
  ? (event, handler) => api.listen(event, handler)
  : async () => () => {};

/** The current window's handle, or null outside the window. */
export const pageWindow = api && api.window ? api.window : null;

/** The desktop notifications add-on, or null outside the window. */
export const pageNotification = api && api.notification ? api.notification : null;

/** The default browser's opener, or null outside the window. */
export const pageOpener = api && api.opener && typeof api.opener.openUrl === 'function' ? api.opener : null;

/** The desktop's own dialogs (folder chooser, confirmation box), or null outside the window. */
export const pageDialog = api && api.dialog ? api.dialog : null;
