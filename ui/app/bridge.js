// The pages' side of the command bridge: the page-side API taken once, with stand-ins when the
// page runs outside the window, the log records every module sends, the text of a failure,
// and the one check an address passes before the page may open it or show it.

export const api = globalThis.__BRIVANE__ ?? null;
if (!api && globalThis.document) console.warn('launcher page-side API missing: the page runs without the back end');

export const invoke = api && typeof api.invoke === 'function'
  ? (name, args) => api.invoke(name, args)
  : async () => undefined;

export const listen = api && typeof api.listen === 'function'
  ? (event, handler) => api.listen(event, handler)
  : async () => () => {};

// The website base until `web_base_url` answers: a site run locally during development.
export const DEV_WEBSITE_BASE = 'http://localhost:3000';

/** The website base from a `web_base_url` answer (trailing "/" removed), or null when it gives none. */
export function websiteBaseFrom(answer) {
  if (typeof answer !== 'string' || answer === '') return null;
  let end = answer.length;
  while (end > 0 && answer[end - 1] === '/') end -= 1;
  return answer.slice(0, end);
}

/** The plain text of a failure: command rejections are strings already. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/** Runs `fn` and answers its result as a promise, turning a synchronous throw into a rejection. */
export function attempt(fn) {
  try {
    return Promise.resolve(fn());
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Sends one log record to the back end; never awaited, failures dropped. */
export function forwardLog(level, message, fields = {}) {
  attempt(() => invoke('log_from_webview', { payload: { level, message, fields } })).catch(() => {});
}

// The address parser quietly drops tabs and line breaks and trims spaces, so a text carrying
// them would be checked in one form and opened in another: such texts are refused outright.
const SPACE_OR_CONTROL = /[\s\u0000-\u001f\u007f]/;

function parsedWithScheme(text, schemes) {
  if (typeof text !== 'string' || !/^[a-z][a-z0-9+.-]*:\/\//i.test(text) || SPACE_OR_CONTROL.test(text)) return null;
  try {
    const url = new URL(text);
    return schemes.includes(url.protocol) ? url : null;
  } catch {
    return null;
  }
}

/** The text itself when it is an absolute http or https address, else null. */
export function safeHref(text) {
  return parsedWithScheme(text, ['http:', 'https:']) ? text : null;
}

/** The text itself when it is an absolute https address (images and videos load only from those), else null. */
export function safeHttpsSrc(text) {
  return parsedWithScheme(text, ['https:']) ? text : null;
}
