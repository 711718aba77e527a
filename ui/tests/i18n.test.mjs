// The texts module outside the page: tables, lookup, placeholders, language codes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { TABLES, t, normalizeLanguage, getLanguage, intlLocale } from '../app/i18n.js';

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('the three tables hold the same keys in the same order, with the same placeholders', () => {
  const frKeys = Object.keys(TABLES.fr);
  assert.equal(frKeys.length, 232);
  for (const lang of ['en', 'es']) {
    assert.deepEqual(Object.keys(TABLES[lang]), frKeys, `${lang} keys`);
    for (const key of frKeys) {
      assert.deepEqual(placeholders(TABLES[lang][key]), placeholders(TABLES.fr[key]), `${lang} ${key}`);
    }
  }
});

test('keys follow the naming rule and every text is non-empty', () => {
  for (const [lang, table] of Object.entries(TABLES)) {
    for (const [key, text] of Object.entries(table)) {
      assert.match(key, /^[a-z]+(\.[a-z][a-zA-Z0-9]*(_[a-z0-9]+)*)+$/, key);
      assert.ok(text.length > 0, `${lang} ${key} is empty`);
      assert.ok(!text.includes('...'), `${lang} ${key} uses three dots instead of …`);
    }
  }
});

test('typography the texts carry', () => {
  assert.equal(TABLES.fr['login.foot.forgot'], 'Mot de passe oublié\u00a0?');
  assert.equal(TABLES.fr['launch.sub'].slice(0, 9), 'Bon jeu\u00a0!');
  assert.equal(TABLES.fr['login.error.generic'], 'Erreur : {error}');
  assert.equal(TABLES.fr['settings.game.choose.warn'].split('\n').length, 4);
  assert.equal(TABLES.fr['settings.game.choose.warn'].split('\n')[1], '');
  assert.equal(TABLES.es['settings.game.choose.warn'].split('\n')[3], '{folder}?');
});

test('language codes are normalised to fr, en or es', () => {
  const cases = [
    ['fr-CA', 'fr'], ['EN_us', 'en'], ['es', 'es'], ['es-MX', 'es'], ['EN-gb', 'en'],
    ['de-DE', null], ['', null], ['french', null], [null, null], [42, null], [undefined, null],
  ];
  for (const [input, want] of cases) assert.equal(normalizeLanguage(input), want, String(input));
});

test('lookup and placeholders', () => {
  // Outside a page there is no storage and no navigator language: French.
  assert.equal(getLanguage(), 'fr');
  assert.equal(intlLocale(), 'fr-FR');
  assert.equal(t('no.such.key'), 'no.such.key');
  assert.equal(t('login.error.failed'), 'Connexion échouée : {message}');
  assert.equal(t('login.error.failed', {}), 'Connexion échouée : {message}');
  assert.equal(t('server.players.many', { count: 0 }), '0 joueurs en ligne');
  assert.equal(t('server.players.one'), '1 joueur en ligne');
  // Values go in unchanged, and only own properties count.
  assert.equal(t('login.error.generic', { error: '<b>x</b> {error}' }), 'Erreur : <b>x</b> {error}');
  assert.equal(t('login.error.generic', Object.create({ error: 'inherited' })), 'Erreur : {error}');
  assert.equal(t('play.disk_full.sub', { needed: '2 GB' }), 'Espace disque insuffisant : 2 GB requis, {available} disponibles.');
});

test('dates of the notices: day first in French and Spanish, month first in English', () => {
  const order = (text) => text.indexOf('{day}') < text.indexOf('{month}') ? 'day' : 'month';
  assert.equal(order(TABLES.fr['notices.at']), 'day');
  assert.equal(order(TABLES.es['notices.at']), 'day');
  assert.equal(order(TABLES.en['notices.at']), 'month');
  assert.equal(order(TABLES.en['notices.until']), 'month');
});
