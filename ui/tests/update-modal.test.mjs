// The update modal: status records to the lock and its texts, the load-time query, the
// install button, language changes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, flush, settingsWith, UPDATER_IDLE } from './support/harness.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const REFUSAL = 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.';
const MB = 1024 * 1024;
const updater = (fields) => ({ ...UPDATER_IDLE, ...fields });

/** Runs in the page: what the modal shows, null while it is hidden. */
function modalView() {
  const el = (id) => document.getElementById(id);
  const locked = document.body.classList.contains('has-forced-update');
  if (el('forced-update').hidden) {
    return { hidden: true, locked, ariaHidden: el('forced-update').getAttribute('aria-hidden'), deckInert: document.querySelector('.app-deck').inert };
  }
  const button = el('forced-update-btn');
  const bar = el('forced-update-progress');
  return {
    locked,
    ariaHidden: el('forced-update').getAttribute('aria-hidden'),
    deckInert: document.querySelector('.app-deck').inert,
    title: el('forced-update-title').textContent,
    lead: el('forced-update-lead').textContent,
    button: button.hidden ? null : `${button.textContent}${button.disabled ? ' (disabled)' : ''}`,
    hint: el('forced-update-hint').hidden ? null : el('forced-update-hint').textContent,
    bar: bar.hidden ? null : `${el('forced-update-progress-fill').style.width} ${el('forced-update-progress-label').textContent}`,
  };
}

const view = (s) => s.page.evaluate(modalView);
const HIDDEN = { hidden: true, locked: false, ariaHidden: 'true', deckInert: false };
const shown = (fields) => ({ locked: true, ariaHidden: 'false', deckInert: true, hint: null, bar: null, ...fields });

test('status records to the modal: found, auto-installing, installing, finished, failed, below the minimum, error only', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  assert.deepEqual(await view(s), HIDDEN);
  const cases = [
    // The first check after start-up found a release and installs it at once.
    [updater({ available_version: '1.3.0', auto_installing: true }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null })],
    [updater({ available_version: '1.3.0', auto_installing: true, installing: true, bytes_done: 0, bytes_total: null }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null })],
    [updater({ available_version: '1.3.0', auto_installing: true, installing: true, bytes_done: 2 * MB, bytes_total: 8 * MB }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null, bar: '25% 2.0 MB / 8.0 MB' })],
    [updater({ available_version: '1.3.0', installing: true, bytes_done: 0, bytes_total: 5 * MB }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null, bar: '0% 0 B / 5.0 MB' })],
    [updater({ available_version: '1.3.0', installing: true, bytes_done: 9 * MB, bytes_total: 5 * MB }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null, bar: '100% 9.0 MB / 5.0 MB' })],
    // No size announced: the bar shows activity with the bytes so far.
    [updater({ available_version: '1.3.0', installing: true, bytes_done: 2048, bytes_total: null }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null, bar: '30% 2 kB téléchargés' })],
    [updater({ available_version: '1.3.0', installing: true, bytes_done: 512, bytes_total: 0 }),
      shown({ title: 'Mise à jour en cours', lead: 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', button: null, bar: '30% 512 B téléchargés' })],
    [updater({ available_version: '1.3.0', finished: true, bytes_done: 8 * MB, bytes_total: 8 * MB }),
      shown({ title: 'Mise à jour installée', lead: 'Redémarrage en cours…', button: null, bar: '100% 8.0 MB / 8.0 MB' })],
    // A later check found a release: the player installs it.
    [updater({ available_version: '1.3.0' }),
      shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant' })],
    // The install failed: the button is back, the error is the hint.
    [updater({ available_version: '1.3.0', error: 'install failed: signature mismatch', bytes_done: 3 * MB, bytes_total: 8 * MB }),
      shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant', hint: 'install failed: signature mismatch', bar: '37.5% 3.0 MB / 8.0 MB' })],
    // An auto-install that failed is no longer in flight.
    [updater({ available_version: '1.3.0', auto_installing: true, error: 'install failed: disk full' }),
      shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant', hint: 'install failed: disk full' })],
    // Below the minimum with no release offered.
    [updater({ min_version_violation: true, error: REFUSAL }),
      shown({ title: 'Mise à jour requise', lead: REFUSAL, button: 'Indisponible (disabled)', hint: 'Réinstalle le launcher depuis le site officiel.' })],
    [updater({ min_version_violation: true }),
      shown({ title: 'Mise à jour requise', lead: 'Cette version du launcher est obsolète. Mets-la à jour pour continuer.', button: 'Indisponible (disabled)' })],
    // Below the minimum and a release offered: as a found release.
    [updater({ min_version_violation: true, available_version: '1.3.0' }),
      shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant' })],
    // A failed periodic check with nothing offered: no lock.
    [updater({ error: 'update check failed: timeout' }), HIDDEN],
    [updater({ available_version: '', bytes_done: 0, bytes_total: 0 }), HIDDEN],
    // A record with no content is ignored.
    [{}, HIDDEN],
    [updater({ available_version: '1.4.0' }),
      shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.4.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant' })],
    [null, shown({ title: 'Mise à jour requise', lead: 'Une nouvelle version (1.4.0) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.', button: 'Mettre à jour maintenant' })],
    // A later check that offers nothing and meets the minimum lifts the lock.
    [updater({}), HIDDEN],
  ];
  for (const [i, [record, want]] of cases.entries()) {
    // Both events carry the record; applying it twice changes nothing.
    await s.emit(i % 2 ? 'launcher://update-status' : 'launcher://update-available', record);
    assert.deepEqual(await view(s), want, JSON.stringify(record));
    await s.emit('launcher://update-status', record);
    assert.deepEqual(await view(s), want, `${JSON.stringify(record)} twice`);
  }
  await s.close();
});

test('a launcher that cannot update itself: a release locks nothing, the minimum still does, with the reinstall hint', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  const outdated = shown({ title: 'Mise à jour requise', lead: REFUSAL, button: 'Indisponible (disabled)', hint: 'Réinstalle le launcher depuis le site officiel.' });
  const cases = [
    [updater({ available_version: '1.3.0', can_self_update: false }), HIDDEN],
    [updater({ min_version_violation: true, available_version: '1.3.0', error: REFUSAL, can_self_update: false }), outdated],
    [updater({ min_version_violation: true, error: REFUSAL, can_self_update: false }), outdated],
    [updater({ available_version: '1.3.0', can_self_update: false }), HIDDEN],
  ];
  for (const [record, want] of cases) {
    await s.emit('launcher://update-status', record);
    assert.deepEqual(await view(s), want, JSON.stringify(record));
  }
  await s.close();
});

test('back-end texts stay text, and the lock keeps the deck and the dialogs out of reach', async () => {
  const s = await openShell(browser, { answers: { auth_status: { ok: { signed_in: true, user: { id: 1, login: 'a', nickname: 'a', role: 1, betaAccess: false } } } } });
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'));
  await s.emit('launcher://update-status', updater({ available_version: '<b>9</b>', error: '<img src=x onerror="window.__hit=1">' }));
  const v = await view(s);
  assert.equal(v.lead, 'Une nouvelle version (<b>9</b>) est disponible. Le launcher se verrouillera jusqu\'à l\'installation.');
  assert.equal(v.hint, '<img src=x onerror="window.__hit=1">');
  assert.equal(await s.page.$$eval('#forced-update b, #forced-update img', (els) => els.length), 0);
  assert.deepEqual(await s.page.evaluate(() => ['.app-deck', '#message-modal', '#settings-modal'].map((sel) => document.querySelector(sel).inert)), [true, true, true]);
  // The modal lies above the other dialogs, the title bar (in front of every layer) above the modal.
  assert.deepEqual(await s.page.evaluate(() => ['#settings-modal', '#forced-update', '#titlebar'].map((sel) => Number(getComputedStyle(document.querySelector(sel)).zIndex))), [100, 101, 10000]);
  // No close control: Escape and clicks outside the panel leave it.
  await s.page.keyboard.press('Escape');
  await s.page.mouse.click(20, 300);
  assert.equal((await view(s)).locked, true);
  await s.emit('launcher://update-status', updater({}));
  assert.deepEqual(await s.page.evaluate(() => ['.app-deck', '#message-modal', '#settings-modal'].map((sel) => document.querySelector(sel).inert)), [false, false, false]);
  await s.close();
});

test('load: both events subscribed, then updater_status once; its answer shows a lock at once, a failure is ignored', async () => {
  const s = await openShell(browser, { answers: { updater_status: { ok: updater({ min_version_violation: true, error: REFUSAL }) } } });
  await s.page.waitForFunction(() => !document.getElementById('forced-update').hidden);
  const calls = await s.calls();
  const ask = calls.findIndex((c) => c.name === 'updater_status');
  for (const event of ['launcher://update-status', 'launcher://update-available']) {
    const at = calls.findIndex((c) => c.kind === 'listen' && c.name === event);
    assert.ok(at >= 0 && at < ask, `${event} before updater_status`);
  }
  assert.deepEqual(calls.filter((c) => c.name === 'updater_status').map((c) => c.args), [{}]);
  assert.equal((await view(s)).lead, REFUSAL);
  await s.close();

  // A load-time answer that arrives after a newer event wins until the next event.
  const late = await openShell(browser, { answers: { updater_status: { pending: true } } });
  await late.page.waitForFunction(() => window.__fake.invoked('updater_status').length === 1);
  await late.emit('launcher://update-available', updater({ available_version: '1.3.0' }));
  await late.settle('updater_status', { ok: updater({}) });
  await late.page.waitForFunction(() => document.getElementById('forced-update').hidden);
  await late.close();

  const failing = await openShell(browser, { answers: { updater_status: { err: 'command updater_status not allowed' } } });
  await waitForBoot(failing);
  await failing.page.waitForFunction(() => window.__fake.invoked('updater_status').length === 1);
  assert.deepEqual(await view(failing), HIDDEN);
  assert.deepEqual(failing.consoleErrors, []);
  await failing.close();
});

test('the install button: disabled at once, one call; a failure is logged and gives the button back', async () => {
  const s = await openShell(browser, { answers: { updater_install_now: { pending: true } } });
  await waitForBoot(s);
  await s.emit('launcher://update-available', updater({ available_version: '1.3.0' }));
  await s.page.click('#forced-update-btn');
  assert.equal((await view(s)).button, 'Mettre à jour maintenant (disabled)');
  assert.deepEqual((await s.invoked('updater_install_now')).map((c) => c.args), [{}]);
  // The same record again, or a language change, keeps the button disabled while the call runs.
  await s.emit('launcher://update-status', updater({ available_version: '1.3.0' }));
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.equal((await view(s)).button, 'Update now (disabled)');
  await s.page.click('#forced-update-btn', { force: true });
  assert.equal((await s.invoked('updater_install_now')).length, 1);

  await s.settle('updater_install_now', { err: 'install: no space left on device' });
  await s.page.waitForFunction(() => !document.getElementById('forced-update-btn').disabled);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'updater_install_now failed'),
    { level: 'warn', message: 'updater_install_now failed', fields: { error: 'install: no space left on device' } });
  // The back end's record then carries the failure, shown as the hint; a retry is possible.
  await s.emit('launcher://update-status', updater({ available_version: '1.3.0', error: 'install failed: install: no space left on device' }));
  assert.deepEqual(await view(s), shown({
    title: 'Update required', lead: 'A new version (1.3.0) is available. The launcher will lock until install.',
    button: 'Update now', hint: 'install failed: install: no space left on device',
  }));
  await s.page.click('#forced-update-btn');
  assert.equal((await s.invoked('updater_install_now')).length, 2);
  // A call that returns without a restart leaves the button disabled ...
  await s.settle('updater_install_now', { ok: null });
  await flush(s.page);
  assert.equal((await view(s)).button, 'Update now (disabled)');
  await s.emit('launcher://update-available', updater({ available_version: '1.3.1' }));
  assert.equal((await view(s)).button, 'Update now (disabled)');
  // ... until the back end reports an install: from then on its records decide, and a failed
  // install offers the button again.
  await s.emit('launcher://update-status', updater({ available_version: '1.3.1', installing: true }));
  assert.equal((await view(s)).button, null);
  await s.emit('launcher://update-status', updater({ available_version: '1.3.1', error: 'install failed: timeout' }));
  assert.equal((await view(s)).button, 'Update now');
  await s.close();
});

test('a language change repaints the shown modal from its last record, and leaves a hidden one hidden', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.deepEqual(await view(s), HIDDEN);
  await s.emit('launcher://update-status', updater({ available_version: '1.3.0', installing: true, bytes_done: 4096 }));
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.deepEqual(await view(s), shown({
    title: 'Updating', lead: "Auto-installing version 1.3.0. Don't close the launcher.", button: null, bar: '30% 4 kB downloaded',
  }));
  // The back end's own texts are not translated.
  await s.emit('launcher://update-status', updater({ min_version_violation: true, error: REFUSAL }));
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.deepEqual(await view(s), shown({
    title: 'Actualización requerida', lead: REFUSAL, button: 'No disponible (disabled)', hint: 'Reinstala el launcher desde el sitio oficial.',
  }));
  await s.close();
});

/** Runs in the page: decodes two PNG shots of the same box (with and without the label's
 *  text) and compares the text's colour with what lies under each pixel of its glyphs. */
async function labelContrast([withText, withoutText, textColour]) {
  const pixels = async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return g.getImageData(0, 0, c.width, c.height).data;
  };
  const [a, b] = [await pixels(withText), await pixels(withoutText)];
  const lum = (r, g, bl) => {
    const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(bl);
  };
  const [tr, tg, tb] = textColour.match(/\d+/g).map(Number);
  const text = lum(tr, tg, tb);
  let glyphs = 0;
  let worst = Infinity;
  for (let i = 0; i < a.length; i += 4) {
    // A glyph's core: drawn in the text's own colour where the shot without text differs.
    const core = Math.abs(a[i] - tr) + Math.abs(a[i + 1] - tg) + Math.abs(a[i + 2] - tb) < 30;
    const differs = Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 30;
    if (!core || !differs) continue;
    glyphs += 1;
    const under = lum(b[i], b[i + 1], b[i + 2]);
    worst = Math.min(worst, (Math.max(text, under) + 0.05) / (Math.min(text, under) + 0.05));
  }
  return { glyphs, worst };
}

test('the progress label reads over the gold fill, the empty track and the edge between them', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  for (const [done, total] of [[0, 5 * MB], [1 * MB, 8 * MB], [4 * MB, 8 * MB], [7 * MB, 8 * MB], [8 * MB, 8 * MB], [3 * MB, null]]) {
    await s.emit('launcher://update-status', updater({ available_version: '1.3.0', installing: true, bytes_done: done, bytes_total: total }));
    const want = total ? done / total : 0.3;
    // The fill has reached its width (it moves by a transition).
    await s.page.waitForFunction((w) => {
      const bar = document.getElementById('forced-update-progress');
      const fill = document.getElementById('forced-update-progress-fill');
      return Math.abs(fill.getBoundingClientRect().width - bar.clientWidth * w) < 1;
    }, want);
    const bar = await s.page.$('#forced-update-progress');
    const withText = (await bar.screenshot({ animations: 'disabled' })).toString('base64');
    const colour = await s.page.$eval('#forced-update-progress-label', (l) => {
      const c = getComputedStyle(l).color;
      l.style.color = 'transparent';
      l.style.textShadow = 'none';
      return c;
    });
    const withoutText = (await bar.screenshot({ animations: 'disabled' })).toString('base64');
    await s.page.$eval('#forced-update-progress-label', (l) => { l.style.color = ''; l.style.textShadow = ''; });
    const { glyphs, worst } = await s.page.evaluate(labelContrast, [withText, withoutText, colour]);
    const name = `${Math.round(want * 100)} %`;
    assert.ok(glyphs > 30, `${name}: the label's glyphs are found (${glyphs} pixels)`);
    assert.ok(worst >= 4.5, `${name}: contrast ${worst.toFixed(2)} under the label's glyphs`);
  }
  await s.close();
});
