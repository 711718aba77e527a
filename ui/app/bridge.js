// What every page module shares: the window's page-side API (taken once in page-api.js, with
// stand-ins when the page runs outside the window), log records to the back end, the text of a
// failure, texts written by key, and the one check an address passes before the page may open
// it or show it. ui/README.md lists the API's members.
import { t } from './i18n.js';
import { invoke, listen, pageWindow, pageNotification, pageOpener, pageDialog } from './page-api.js';

export { invoke, listen, pageWindow, pageNotification };

export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const textOf = (value) => (typeof value === 'string' ? value : '');

// The website base until `web_base_url` answers: a site run locally during development.
export const DEV_WEBSITE_BASE = 'http://localhost:3000';

/** The website base from a `web_base_url` answer (trailing "/" removed), or null when it gives none. */
export function websiteBaseFrom(answer) {
  if (typeof answer !== 'string' || answer === '') return null;
  let end = answer.length;
  while (end > 0 && answer[end - 1] === '/') end -= 1;
  return answer.slice(0, end);
}

/** Runs `fn` and answers its result as a promise, turning a synchronous throw into a rejection. */
export function attempt(fn) {
  try {
    return Promise.resolve(fn());
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Calls a back-end command (no arguments by default); a synchronous throw becomes a rejection. */
export const call = (name, args = {}) => attempt(() => invoke(name, args));

/** Writes a text to the clipboard; a refusal becomes a rejection. */
export const writeClipboard = (text) => attempt(() => navigator.clipboard.writeText(text));

/** The plain text of a failure: command rejections are strings already. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/** Sends one log record to the back end; never awaited, failures dropped. */
export function forwardLog(level, message, fields = {}) {
  attempt(() => invoke('log_from_webview', { payload: { level, message, fields } })).catch(() => {});
}

/** Subscribes `handler` to a back-end event; the handler gets the event's payload. */
export function onEvent(event, handler) {
  attempt(() => listen(event, (delivery) => handler(delivery ? delivery.payload : undefined))).catch(() => {});
}

/** Opens an address in the default browser; does nothing outside the window. */
export function openUrl(url) {
  if (!pageOpener) return Promise.resolve();
  return attempt(() => pageOpener.openUrl(url));
}

/** The desktop's folder chooser: the chosen path, or null when cancelled or outside the window. */
export function chooseFolder(options) {
  return attempt(() => (pageDialog ? pageDialog.chooseFolder(options) : null));
}

/** The desktop's confirmation box; a box that cannot open counts as a no. */
export function ask(message) {
  return attempt(() => (pageDialog ? pageDialog.confirm(message, {}) : false))
    .then((answer) => answer === true, () => false);
}

/** Writes a text by key and keeps the key on the element so a language change retranslates it. */
export function setKeyText(el, key, vars) {
  el.setAttribute('data-i18n', key);
  if (vars) el.setAttribute('data-i18n-vars', JSON.stringify(vars));
  else el.removeAttribute('data-i18n-vars');
  el.textContent = t(key, vars);
}

/** Writes a text that no key holds (figures, the back end's own words); a language change leaves it. */
export function setPlainText(el, text) {
  el.removeAttribute('data-i18n');
  el.removeAttribute('data-i18n-vars');
  el.textContent = text;
}

export function clearKeyText(el) {
  setPlainText(el, '');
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
