// The pages' texts: the choice of language, the lookup of a key's text and the marked elements
// rewritten in the current language. The texts themselves are the tables in locales/; the
// language follows the launcher's setting once the page shell starts it (i18n-start.js).
//
// The language is the launcher's setting general.language; the page keeps a copy of the last
// language in local storage ("brivane.lang") only so that the first frame is already in the
// right language. French is the default and the first fallback.
import fr from './locales/fr.js';
import en from './locales/en.js';
import es from './locales/es.js';

const STORAGE_KEY = 'brivane.lang';
const DEFAULT_LANGUAGE = 'fr';
const LOCALES = { fr: 'fr-FR', en: 'en-US', es: 'es-ES' };
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const ATTR_PREFIX = 'data-i18n-attr-';

export const TABLES = Object.freeze({ fr: Object.freeze(fr), en: Object.freeze(en), es: Object.freeze(es) });

const subscribers = new Set();
let current = initialLanguage();

/** "fr", "en" or "es" from a language code or tag such as "EN_us" or "es-MX"; null otherwise. */
export function normalizeLanguage(value) {
  if (typeof value !== 'string') return null;
  const primary = value.toLowerCase().split(/[-_]/, 1)[0];
  return Object.hasOwn(LOCALES, primary) ? primary : null;
}

function readStoredLanguage() {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

function storeLanguage(code) {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, code);
  } catch {
    // The switch still happens; the next start may paint its first frame in the former language.
  }
}

function initialLanguage() {
  return normalizeLanguage(readStoredLanguage())
    ?? normalizeLanguage(globalThis.navigator?.language)
    ?? DEFAULT_LANGUAGE;
}

function lookup(key) {
  for (const table of [TABLES[current], TABLES.fr, TABLES.en]) {
    if (table && Object.hasOwn(table, key)) return table[key];
  }
  return key;
}

function fill(text, vars, convert) {
  if (vars === undefined || vars === null) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    (Object.hasOwn(Object(vars), name) ? convert(vars[name]) : whole));
}

function escapeMarkup(value) {
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

/** The text of `key` in the current language with its placeholders filled from `vars`. */
export function t(key, vars) {
  return fill(lookup(key), vars, String);
}

export function getLanguage() {
  return current;
}

export function intlLocale() {
  return LOCALES[current] ?? LOCALES.fr;
}

/** Calls `fn(code)` after every language change; answers a function that unsubscribes. */
export function onChange(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

function elementVars(el) {
  const raw = el.getAttribute('data-i18n-vars');
  if (!raw) return undefined;
  try {
    const vars = JSON.parse(raw);
    return vars !== null && typeof vars === 'object' ? vars : undefined;
  } catch {
    return undefined;
  }
}

/** The elements under `root` (the root itself included) that match `selector`. */
function marked(root, selector) {
  const found = [...root.querySelectorAll(selector)];
  if (root.nodeType === 1 && root.matches(selector)) found.unshift(root);
  return found;
}

/** Rewrites the marked elements under `root` (the whole document by default). */
export function applyTranslations(root = globalThis.document) {
  if (!root) return;
  for (const el of marked(root, '[data-i18n]')) {
    const key = el.getAttribute('data-i18n');
    if (key) el.textContent = t(key, elementVars(el));
  }
  for (const el of marked(root, '[data-i18n-html]')) {
    const key = el.getAttribute('data-i18n-html');
    // The markup is the table's own; placeholder values are escaped, never taken as markup.
    if (key) el.innerHTML = fill(lookup(key), elementVars(el), escapeMarkup);
  }
  for (const el of marked(root, '*')) {
    for (const attr of Array.from(el.attributes)) {
      if (!attr.name.startsWith(ATTR_PREFIX) || attr.name.length === ATTR_PREFIX.length) continue;
      if (attr.value) el.setAttribute(attr.name.slice(ATTR_PREFIX.length), t(attr.value, elementVars(el)));
    }
  }
  if (root === globalThis.document) root.documentElement.lang = current;
}

/** Switches the language; a code that is not one of ours, or the current one, does nothing. */
export function setLanguage(value) {
  const code = normalizeLanguage(value);
  if (!code || code === current) return;
  current = code;
  storeLanguage(code);
  applyTranslations();
  for (const fn of [...subscribers]) {
    try {
      fn(code);
    } catch {
      // One failing subscriber does not stop the others.
    }
  }
}
