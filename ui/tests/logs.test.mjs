// Log viewer: first load, polling with "after" on a fake clock, chips, search, follow, copy,
// clear, delete files and the debug switch.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, flush, settingsWith } from './support/harness.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const rec = (i, extra = {}) => ({
  t: `2026-05-18T17:25:${String(i % 60).padStart(2, '0')}.${String(i).padStart(6, '0')}Z`,
  level: 'info', src: 'launcher', msg: `message ${i}`, fields: {}, ...extra,
});

const FIXTURE = [
  rec(1, { msg: 'Démarrage du launcher', src: 'launcher' }),
  rec(2, { level: 'warn', src: 'network', msg: 'slow answer', fields: { url: 'https://lunvar.test/api', ms: 5001 } }),
  rec(3, { level: 'error', src: 'updater', msg: 'feed failed', fields: { error: 'timeout' } }),
  rec(4, { level: 'debug', src: 'auth', msg: 'token refreshed' }),
  rec(5, { level: 'trace', src: 'auth', msg: 'tick' }),
  rec(6, { src: 'hyper::client', msg: 'connection pooled' }),
];

async function openLogs(options = {}) {
  const s = await openShell(browser, {
    clock: true,
    viewport: options.viewport,
    storage: options.storage,
    answers: {
      game_install_root: { ok: { root: '/g', installed: false } },
      log_recent: { pending: true },
      log_set_level: { ok: null },
      log_open_folder: { ok: null },
      log_wipe: { ok: 3 },
      'dialog.confirm': { ok: true },
      ...(options.answers ?? {}),
    },
  });
  await waitForBoot(s);
  // A clipboard stand-in that records what is written.
  await s.page.evaluate(() => {
    window.__clip = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text) => { window.__clip.push(text); } } });
  });
  await s.page.$eval('#settings-btn', (b) => b.click());
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  await s.page.$eval('.settings__tab[data-tab="logs"]', (b) => b.click());
  return s;
}

const recentCalls = async (s) => (await s.invoked('log_recent')).map((c) => c.args);
const shown = (page) => page.evaluate(() => ({
  count: document.getElementById('logs-count').textContent,
  rows: [...document.querySelectorAll('#logs-list .logrow')].map((r) => [...r.children].slice(0, 4).map((c) => c.textContent).join(' ')),
  empty: document.querySelector('#logs-list .logs__empty')?.textContent ?? null,
}));
const chipNamed = (page, label) => page.evaluate((text) => {
  [...document.querySelectorAll('.chip')].find((c) => c.textContent === text).click();
}, label);
/** Clicks the button showing `label` (the boot splash stays up on the paused clock). */
const press = (page, label) => page.evaluate((text) => {
  [...document.querySelectorAll('#settings-content button')].find((b) => b.textContent === text).click();
}, label);
const tick = async (s, ms = 1500) => { await s.page.clock.runFor(ms); await flush(s.page); };

test('first load, polling with "after", no overlapping polls, answers of an earlier drawing dropped', async () => {
  const s = await openLogs();
  assert.deepEqual(await recentCalls(s), [{ args: { limit: 2000 } }], 'the back end reads the record under "args"');
  assert.equal((await shown(s.page)).count, '', 'blank until the first painting');
  await tick(s);
  assert.equal((await recentCalls(s)).length, 1, 'a tick is skipped while the first load is in flight');

  await s.settle('log_recent', { ok: FIXTURE.slice(0, 3) });
  await flush(s.page);
  assert.deepEqual(await shown(s.page), {
    count: '3 ligne(s) · 3 chargée(s)',
    rows: ['17:25:01.000 info launcher Démarrage du launcher', '17:25:02.000 warn network slow answer', '17:25:03.000 error updater feed failed'],
    empty: null,
  });

  await tick(s);
  assert.deepEqual((await recentCalls(s)).at(-1), { args: { limit: 500, after: FIXTURE[2].t } });
  await tick(s);
  await tick(s);
  assert.equal((await recentCalls(s)).length, 2, 'no second poll while one is in flight');
  await s.settle('log_recent', { ok: [FIXTURE[5]] });
  await flush(s.page);
  assert.equal((await shown(s.page)).count, '4 ligne(s) · 4 chargée(s)');
  await tick(s);
  assert.deepEqual((await recentCalls(s)).at(-1), { args: { limit: 500, after: FIXTURE[5].t } });

  // Leaving the tab stops polling; the poll still in flight answers into nothing.
  await s.page.$eval('.settings__tab[data-tab="about"]', (b) => b.click());
  await s.settle('log_recent', { ok: [rec(7)] });
  await s.page.$eval('.settings__tab[data-tab="logs"]', (b) => b.click());
  assert.deepEqual((await recentCalls(s)).at(-1), { args: { limit: 2000 } }, 'each drawing starts with a fresh first load');
  await s.settle('log_recent', { ok: FIXTURE.slice(0, 3) });
  await flush(s.page);
  assert.equal((await shown(s.page)).count, '3 ligne(s) · 3 chargée(s)', 'the stale poll appended nothing');
  const before = (await recentCalls(s)).length;
  await s.page.keyboard.press('Escape');
  await tick(s, 4500);
  assert.equal((await recentCalls(s)).length, before, 'closing stops the polling');
  await s.close();
});

test('a failed first load shows its own message; a failed poll retries with the same "after"', async () => {
  const s = await openLogs();
  await s.settle('log_recent', { err: 'log folder unreadable' });
  await flush(s.page);
  assert.equal(await s.page.$eval('#settings-foot-status', (e) => e.textContent), 'Erreur logs : log folder unreadable');
  assert.ok(await s.page.$eval('#settings-foot-status', (e) => e.classList.contains('is-error')));
  await tick(s);
  await s.settle('log_recent', { err: 'busy' });
  await flush(s.page);
  await tick(s);
  assert.deepEqual((await recentCalls(s)).slice(1), [{ args: { limit: 500, after: null } }, { args: { limit: 500, after: null } }]);
  await s.close();
});

test('source and level chips, the accent-insensitive search, the count and the empty line', async () => {
  const s = await openLogs();
  await s.settle('log_recent', { ok: FIXTURE });
  await flush(s.page);
  // Default levels: info, warn, error; trace never shows; another library shows under its path.
  assert.equal((await shown(s.page)).count, '4 ligne(s) · 6 chargée(s)');
  assert.deepEqual(await s.page.$$eval('.chip.is-on', (c) => c.map((e) => e.textContent)).then((l) => l.length), 13);

  await chipNamed(s.page, 'Tous');
  assert.deepEqual((await shown(s.page)).rows, ['17:25:06.000 info hyper::client connection pooled'], 'an unknown source shows with every chip off');
  assert.equal(await s.page.$$eval('.logs__chips:first-child .chip.is-on', (c) => c.length), 0);
  await chipNamed(s.page, 'network');
  assert.equal((await shown(s.page)).count, '2 ligne(s) · 6 chargée(s)');
  await chipNamed(s.page, 'Tous');
  assert.equal(await s.page.$$eval('.logs__chips:first-child .chip.is-on', (c) => c.length), 10, 'all nine selected again');

  const search = async (text) => { await s.page.fill('.logs__search', text); return shown(s.page); };
  for (const [text, count] of [['demarrage', 1], ['DÉMARRAGE', 1], ['  Demarráge ', 1], ['5001', 1], ['lunvar.test/api', 1], ['zzz', 0]]) {
    assert.equal((await search(text)).count, `${count} ligne(s) · 6 chargée(s)`, `search ${JSON.stringify(text)}`);
  }
  assert.equal((await shown(s.page)).empty, 'Aucune entrée pour les filtres actuels.');
  await search('');

  await chipNamed(s.page, 'debug');
  assert.equal((await shown(s.page)).count, '5 ligne(s) · 6 chargée(s)');
  await chipNamed(s.page, 'debug');
  assert.deepEqual((await s.invoked('log_set_level')).map((c) => c.args), [{ level: 'debug' }, { level: 'info' }]);

  // The filters carry over a new drawing of the tab.
  await chipNamed(s.page, 'error');
  await s.page.$eval('.settings__tab[data-tab="general"]', (b) => b.click());
  await s.page.$eval('.settings__tab[data-tab="logs"]', (b) => b.click());
  await s.settle('log_recent', { ok: FIXTURE });
  await flush(s.page);
  assert.equal((await shown(s.page)).count, '3 ligne(s) · 6 chargée(s)');
  assert.equal(await s.page.$eval('.chip--lvl-error', (c) => c.classList.contains('is-on')), false);
  await s.close();
});

test('log_set_level failing is only logged; the chip stays as clicked', async () => {
  const s = await openLogs({ answers: { log_set_level: { err: 'no reload handle' } } });
  await chipNamed(s.page, 'debug');
  await flush(s.page);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'log_set_level failed'), { level: 'warn', message: 'log_set_level failed', fields: { error: 'no reload handle' } });
  assert.equal(await s.page.$eval('.chip--lvl-debug', (c) => c.classList.contains('is-on')), true);
  await s.close();
});

test('rows open to show their fields; copy writes every passing record as a line; the notice shows once', async () => {
  const s = await openLogs();
  await s.settle('log_recent', { ok: [...FIXTURE, rec(8, { t: 'yesterday' }), rec(9, { t: undefined })] });
  await flush(s.page);
  const times = await s.page.$$eval('.logrow__time', (c) => c.map((e) => e.textContent));
  assert.deepEqual(times.slice(-2), ['yesterday', '']);
  await s.page.$eval('.logrow__level--warn', (l) => l.parentElement.click());
  assert.equal(await s.page.$eval('.logrow.is-expanded .logrow__fields', (f) => f.textContent), '{\n  "url": "https://lunvar.test/api",\n  "ms": 5001\n}');

  await press(s.page, 'Copier');
  await flush(s.page);
  const lines = (await s.page.evaluate(() => window.__clip[0])).split('\n');
  assert.deepEqual(lines.slice(0, 3), [
    '2026-05-18T17:25:01.000001Z INFO  [launcher] Démarrage du launcher',
    '2026-05-18T17:25:02.000002Z WARN  [network] slow answer {"url":"https://lunvar.test/api","ms":5001}',
    '2026-05-18T17:25:03.000003Z ERROR [updater] feed failed {"error":"timeout"}',
  ]);
  assert.equal(lines.length, 6);
  assert.equal(await s.page.$eval('#settings-foot-status', (e) => e.textContent), 'Lignes copiées dans le presse-papier.');
  assert.equal(await s.page.$$eval('.logs-toast', (t) => t.length), 1);
  await s.page.clock.runFor(100);
  assert.equal(await s.page.$eval('.logs-toast', (t) => t.classList.contains('is-in')), true, 'slides in once laid out');
  await s.page.clock.runFor(5500 - 100 + 350);
  assert.equal(await s.page.$$eval('.logs-toast', (t) => t.length), 0);

  // With filters that hide everything the copy is empty and still succeeds; no second notice.
  await s.page.$eval('.logs__search', (i) => { i.value = 'zzz'; i.dispatchEvent(new Event('input')); });
  await press(s.page, 'Copier');
  await press(s.page, 'Dossier');
  await flush(s.page);
  assert.equal(await s.page.evaluate(() => window.__clip[1]), '');
  assert.equal((await s.invoked('log_open_folder')).length, 1);
  assert.equal(await s.page.$$eval('.logs-toast', (t) => t.length), 0);
  await s.close();
});

test('follow: new records keep the list at its end; scrolling up turns following off', async () => {
  const s = await openLogs();
  const many = Array.from({ length: 80 }, (_, i) => rec(i + 10));
  await s.settle('log_recent', { ok: many });
  await flush(s.page);
  const gap = () => s.page.$eval('#logs-list', (l) => l.scrollHeight - l.scrollTop - l.clientHeight);
  assert.ok((await gap()) < 2, 'at the end after painting');
  await s.page.$eval('#logs-list', (l) => { l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); });
  assert.equal(await s.page.$eval('.logs__follow input', (c) => c.checked), false);
  await tick(s);
  await s.settle('log_recent', { ok: [rec(200)] });
  await flush(s.page);
  assert.equal(await s.page.$eval('#logs-list', (l) => l.scrollTop), 0, 'not following: stays put');
  await s.page.$eval('.logs__follow input', (c) => c.click());
  assert.ok((await gap()) < 2);
  await s.close();
});

test('clear empties the screen and asks again without "after"; delete files only after a yes', async () => {
  const s = await openLogs({ answers: { 'dialog.confirm': { ok: false } } });
  await s.settle('log_recent', { ok: FIXTURE });
  await flush(s.page);
  await press(s.page, "Vider l'écran");
  assert.equal((await shown(s.page)).count, '0 ligne(s) · 0 chargée(s)');
  await tick(s);
  assert.deepEqual((await recentCalls(s)).at(-1), { args: { limit: 500, after: null } });
  await s.settle('log_recent', { ok: FIXTURE.slice(0, 2) });
  await flush(s.page);
  assert.equal((await shown(s.page)).count, '2 ligne(s) · 2 chargée(s)');

  await press(s.page, 'Supprimer les fichiers');
  await flush(s.page);
  assert.deepEqual(await s.invoked('log_wipe'), [], 'no: nothing deleted');
  assert.equal((await shown(s.page)).count, '2 ligne(s) · 2 chargée(s)');
  await s.page.evaluate(() => window.__fake.setAnswer('dialog.confirm', { ok: true }));
  await press(s.page, 'Supprimer les fichiers');
  await flush(s.page);
  await flush(s.page);
  assert.equal(await s.page.$eval('#settings-foot-status', (e) => e.textContent), '3 fichier(s) supprimé(s).');
  assert.equal((await shown(s.page)).count, '0 ligne(s) · 0 chargée(s)');
  const question = (await s.calls()).filter((c) => c.name === 'confirm').at(-1).args.message;
  assert.equal(question, 'Supprimer tous les fichiers de journaux ? Les évènements en cours seront conservés.');
  await s.close();
});

// WebKitGTK, the window's engine, draws each chip a little wider than chromium (some 4% over a
// row): a chip row that only just fits here wraps in the window, and every control below it
// moves down a line there. Each row keeps more than that to spare, at both window sizes and in
// every language of the interface.
test('the chip rows keep room to spare at 900 x 600 and 1100 x 700 in every language', async () => {
  for (const [width, height] of [[900, 600], [1100, 700]]) {
    for (const lang of ['fr', 'en', 'es']) {
      const s = await openLogs({ viewport: { width, height }, storage: { 'brivane.lang': lang }, answers: { settings_get: { ok: settingsWith(lang) } } });
      await s.page.evaluate(() => document.fonts.ready);
      const rows = await s.page.$$eval('.logs__chips', (all) => all.map((row) => {
        const items = [...row.children];
        const used = items.reduce((sum, el) => sum + el.getBoundingClientRect().width + parseFloat(getComputedStyle(el).marginLeft) + parseFloat(getComputedStyle(el).marginRight), 0)
          + parseFloat(getComputedStyle(row).columnGap) * (items.length - 1);
        return { label: items[0].textContent, spare: 1 - used / row.getBoundingClientRect().width };
      }));
      for (const { label, spare } of rows) assert.ok(spare >= 0.05, `${lang} ${width} x ${height}, ${label}: ${(spare * 100).toFixed(1)}% to spare`);
      await s.close();
    }
  }
});
