// The start of the pages' texts, called once by the page shell's entry module before it draws
// anything: the first paint of the marked elements, then the language follows the launcher's
// setting (its first answer and every later change). The stored language painted the first
// frame; the setting wins as soon as it is read.
import { call, onEvent } from './bridge.js';
import { t, getLanguage, intlLocale, onChange, applyTranslations, setLanguage, normalizeLanguage } from './i18n.js';

function languageOf(settings) {
  return normalizeLanguage(settings?.general?.language);
}

function paintWhenParsed() {
  const doc = globalThis.document;
  if (!doc) return;
  if (doc.readyState === 'loading') {
    doc.addEventListener('DOMContentLoaded', () => applyTranslations(), { once: true });
  } else {
    applyTranslations();
  }
}

function followSetting() {
  onEvent('launcher://settings-changed', (settings) => {
    const code = languageOf(settings);
    if (code) setLanguage(code);
  });
  call('settings_get').then((settings) => {
    const code = languageOf(settings);
    if (code && code !== getLanguage()) setLanguage(code);
  }).catch(() => {});
}

/** Paints the texts, follows the setting, and offers the lookup as `window.i18n` to code that
 *  is not a module. */
export function startI18n() {
  paintWhenParsed();
  followSetting();
  if (globalThis.window) {
    globalThis.window.i18n = { t, getLanguage, intlLocale, onChange, applyTranslations, setLanguage };
  }
}
