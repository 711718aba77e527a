// Every character the pages draw as text has a glyph in the bundled font, so that no machine
// shows a missing-glyph box for lack of a system font that has it: the three languages'
// texts, the page shell's own text, the style sheets' generated texts, the texts written in
// the page modules, and what the page's date, time and number formats write in each language.
// Symbols the font does not have are drawn as images instead.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { mappedCodePoints } from './support/font-cmap.mjs';
import { TABLES } from '../app/i18n.js';

const FONT = mappedCodePoints(readFileSync(join(UI_DIR, 'assets', 'fonts', 'inter-latin.woff2')));
const LANGUAGES = { fr: 'fr-FR', en: 'en-US', es: 'es-ES' };
const read = (...path) => readFileSync(join(UI_DIR, ...path), 'utf8');

/** The characters of `texts` that are drawn (no control characters) and the font lacks,
 *  each with where it was found. */
function missing(texts) {
  const out = new Map();
  for (const [where, text] of texts) {
    for (const ch of text) {
      if (/\p{Cc}/u.test(ch) || FONT.has(ch.codePointAt(0))) continue;
      const name = `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${ch}`;
      if (!out.has(name)) out.set(name, where);
    }
  }
  return Object.fromEntries(out);
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const decodeHtml = (s) => s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) => {
  if (e[0] === '#') return String.fromCodePoint(e[1].toLowerCase() === 'x' ? parseInt(e.slice(2), 16) : Number(e.slice(1)));
  return ENTITIES[e] ?? m;
});

/** The page shell's text: what stands between its tags (not its script or its drawings), and
 *  the attributes that show as text. */
function shellTexts() {
  const html = read('index.html')
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<script[\s\S]*?<\/script>/g, '')
    .replace(/<svg[\s\S]*?<\/svg>/g, '');
  const texts = [];
  for (const m of html.matchAll(/>([^<]+)</g)) texts.push(['index.html', decodeHtml(m[1])]);
  for (const m of html.matchAll(/\s(?:alt|placeholder|value)="([^"]*)"/g)) texts.push(['index.html', decodeHtml(m[1])]);
  return texts;
}

/** The style sheets' generated texts (`content`), with their escapes read. */
function styleTexts() {
  const texts = [];
  for (const file of ['styles/launcher.css', 'assets/background/background.css']) {
    for (const m of read(file).matchAll(/content:\s*(["'])((?:\\.|(?!\1).)*)\1/g)) {
      texts.push([file, m[2].replace(/\\([0-9a-f]{1,6}) ?/gi, (w, hex) => String.fromCodePoint(parseInt(hex, 16)))]);
    }
  }
  return texts;
}

/** The page modules with their comments left out and their escapes read: what is left of a
 *  module beyond its ASCII code is the text it writes. */
function moduleTexts() {
  return readdirSync(join(UI_DIR, 'app')).filter((f) => f.endsWith('.js')).map((f) => {
    const code = read('app', f)
      .replace(/\/\*[\s\S]*?\*\//g, '')
      .replace(/(^|\s)\/\/.*$/gm, '$1')
      .replace(/\\u\{([0-9a-f]+)\}|\\u([0-9a-f]{4})/gi, (w, a, b) => String.fromCodePoint(parseInt(a ?? b, 16)));
    return [`app/${f}`, code];
  });
}

/** What the page's formats write: relative times, dates with times, numbers. */
function formatTexts() {
  const texts = [];
  for (const [lang, locale] of Object.entries(LANGUAGES)) {
    const relative = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    const exact = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' });
    for (const unit of ['second', 'minute', 'hour', 'day']) {
      for (const n of [-45, -2, -1, 0, 1, 2, 45]) texts.push([`${lang} relative time`, relative.format(n, unit)]);
    }
    for (let month = 0; month < 12; month += 1) texts.push([`${lang} date`, exact.format(Date.UTC(2026, month, 28, 21, 5))]);
    texts.push([`${lang} number`, new Intl.NumberFormat(locale).format(1234567.5)]);
  }
  return texts;
}

test('the font has every character of the three languages\' texts', () => {
  assert.deepEqual(Object.keys(TABLES).sort(), ['en', 'es', 'fr']);
  const texts = Object.entries(TABLES).flatMap(([lang, table]) => Object.entries(table).map(([key, text]) => [`${lang} ${key}`, String(text)]));
  assert.ok(texts.length > 300);
  assert.deepEqual(missing(texts), {});
});

test('the font has every character of the page shell, the style sheets\' texts, the modules\' texts and the formats', () => {
  const shell = shellTexts();
  assert.ok(shell.some(([, text]) => text.includes('À propos')), 'the page shell\'s texts are read');
  assert.deepEqual(missing(shell), {});
  assert.deepEqual(missing(styleTexts()), {});
  assert.deepEqual(missing(moduleTexts()), {});
  assert.deepEqual(missing(formatTexts()), {});
});

test('the font reader sees what the font has and what it lacks', () => {
  for (const ch of 'Aaàéñ¿€…—→✓●') assert.ok(FONT.has(ch.codePointAt(0)), ch);
  // Symbols Inter has no glyph for: the pages draw these as images.
  for (const ch of 'ⓘ≡⇆▾😀') assert.equal(FONT.has(ch.codePointAt(0)), false, ch);
});
