// Settings dialog: draft and dirty state, save, reset, closing, language preview, settings
// events, controls, install location, maintenance actions, update check, About, connection test.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, SETTINGS, settingsWith, UPDATER_IDLE } from './support/harness.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const SETTINGS_ANSWERS = {
  game_install_root: { ok: { root: '/home/p/Lunvar', installed: true } },
  settings_save: { ok: settingsWith('fr') },
  settings_reset: { ok: settingsWith('fr') },
  'dialog.confirm': { ok: true },
  game_verify: { ok: null },
  game_uninstall: { ok: null },
  updater_check: { ok: null },
  log_recent: { ok: [] },
};

async function openDialog(options = {}) {
  const s = await openShell(browser, { ...options, answers: { ...SETTINGS_ANSWERS, ...(options.answers ?? {}) } });
  await waitForBoot(s);
  await s.page.$eval('#settings-btn', (b) => b.click());
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  return s;
}

const click = (page, selector) => page.$eval(selector, (el) => el.click());
const tab = (page, name) => click(page, `.settings__tab[data-tab="${name}"]`);
const setAnswer = (s, name, a) => s.page.evaluate(([n, v]) => window.__fake.setAnswer(n, v), [name, a]);
const confirms = async (s) => (await s.calls()).filter((c) => c.kind === 'dialog' && c.name === 'confirm').map((c) => c.args.message);

async function dialog(page) {
  return page.evaluate(() => {
    const status = document.getElementById('settings-foot-status');
    return {
      shown: !document.getElementById('settings-modal').hidden,
      aria: document.getElementById('settings-modal').getAttribute('aria-hidden'),
      saveDisabled: document.getElementById('settings-save').disabled,
      status: status.textContent,
      ok: status.classList.contains('is-ok'),
      error: status.classList.contains('is-error'),
      lang: document.documentElement.lang,
    };
  });
}

/** Clicks the switch of the row whose label shows `label`. */
const clickSwitch = (page, label) => page.evaluate((text) => {
  const row = [...document.querySelectorAll('.settings__row')].find((r) => r.querySelector('.settings__label-text').textContent === text);
  row.querySelector('.toggle').click();
}, label);

test('opening, editing, the dirty check and saving the whole draft', async () => {
  const s = await openDialog();
  assert.deepEqual(await dialog(s.page), { shown: true, aria: 'false', saveDisabled: true, status: '', ok: false, error: false, lang: 'fr' });
  assert.equal(await s.page.$eval('.settings__tab.is-active', (b) => b.dataset.tab), 'general');

  await clickSwitch(s.page, 'Démarrer avec le système');
  assert.equal((await dialog(s.page)).status, 'Modifications non enregistrées.');
  assert.equal((await dialog(s.page)).saveDisabled, false);
  await clickSwitch(s.page, 'Démarrer avec le système');
  assert.deepEqual([(await dialog(s.page)).status, (await dialog(s.page)).saveDisabled], ['', true], 'an edit back to the record is clean');

  // A failed save keeps the edits and enables Save again.
  await clickSwitch(s.page, 'Minimiser dans la barre des tâches');
  await setAnswer(s, 'settings_save', { err: 'invalid args: network.proxyPort' });
  await click(s.page, '#settings-save');
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.equal((await dialog(s.page)).status, 'Erreur : invalid args: network.proxyPort');
  assert.equal((await dialog(s.page)).saveDisabled, false);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'settings_save failed').fields, { error: 'invalid args: network.proxyPort' });

  const saved = { ...SETTINGS, general: { ...SETTINGS.general, minimizeToTray: true } };
  await setAnswer(s, 'settings_save', { ok: saved });
  await click(s.page, '#settings-save');
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').classList.contains('is-ok'));
  assert.deepEqual(await dialog(s.page), { shown: true, aria: 'false', saveDisabled: true, status: 'Enregistré.', ok: true, error: false, lang: 'fr' });
  // The whole record goes back: keys the dialog does not edit come back as they were.
  const sent = (await s.invoked('settings_save')).at(-1).args.next;
  assert.deepEqual(sent, saved);
  await s.close();
});

test('settings_get failing keeps the dialog closed and the gear usable', async () => {
  const s = await openShell(browser, { answers: { ...SETTINGS_ANSWERS, settings_get: { err: 'store locked' } } });
  await waitForBoot(s);
  await click(s.page, '#settings-btn');
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.message === 'settings_get failed'));
  assert.equal((await dialog(s.page)).shown, false);
  await setAnswer(s, 'settings_get', { ok: settingsWith('fr') });
  await click(s.page, '#settings-btn');
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  await s.close();
});

test('closing: a question only with edits; Escape closes at once and switches a previewed language back', async () => {
  const s = await openDialog({ answers: { 'dialog.confirm': { ok: false } } });
  await click(s.page, '#settings-modal .modal__close');
  assert.equal((await dialog(s.page)).shown, false, 'clean: closes without a question');
  assert.deepEqual(await confirms(s), []);

  await click(s.page, '#settings-btn');
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  await clickSwitch(s.page, 'Rappel de vote');
  await click(s.page, '#settings-modal .modal__backdrop');
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.name === 'confirm'));
  assert.deepEqual(await confirms(s), ['Tu as des modifications non enregistrées. Fermer quand même ?']);
  assert.equal((await dialog(s.page)).shown, true, 'no keeps it open');
  assert.equal(await s.page.$eval('.toggle[aria-checked]', () => [...document.querySelectorAll('.toggle')].at(-1).getAttribute('aria-checked')), 'false');
  await setAnswer(s, 'dialog.confirm', { ok: true });
  await click(s.page, '#settings-modal .modal__close');
  await s.page.waitForFunction(() => document.getElementById('settings-modal').hidden);

  // Language preview: the picker switches the page at once; Escape with the list open closes all.
  await click(s.page, '#settings-btn');
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  await s.page.click('.flag-select__btn');
  await s.page.keyboard.press('ArrowDown');
  await s.page.keyboard.press('ArrowDown');
  await s.page.keyboard.press('Enter');
  assert.equal((await dialog(s.page)).lang, 'en');
  assert.equal(await s.page.$eval('.settings__tab.is-active', (b) => b.textContent), '●General');
  assert.equal(await s.page.$eval('.flag-select__btn .flag-select__label', (e) => e.textContent), 'English');
  assert.equal((await dialog(s.page)).status, 'Unsaved changes.');
  await s.page.click('.flag-select__btn');
  assert.equal(await s.page.$eval('.flag-select', (e) => e.classList.contains('is-open')), true);
  const before = (await confirms(s)).length;
  await s.page.keyboard.press('Escape');
  const after = await dialog(s.page);
  assert.deepEqual([after.shown, after.lang], [false, 'fr']);
  assert.equal((await confirms(s)).length, before, 'Escape never asks');
  await s.close();
});

test('picker keys wrap around; a click outside closes the list', async () => {
  const s = await openDialog();
  await s.page.click('.flag-select__btn');
  await s.page.keyboard.press('ArrowUp');
  const hovered = () => s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value);
  assert.equal(await hovered(), 'es');
  await s.page.keyboard.press('ArrowDown');
  assert.equal(await hovered(), 'fr');
  await s.page.mouse.click(600, 620);
  assert.equal(await s.page.$eval('.flag-select', (e) => e.classList.contains('is-open')), false);
  assert.equal((await dialog(s.page)).shown, true);
  await s.close();
});

test('reset asks first; settings-changed redraws a clean dialog and keeps a dirty draft', async () => {
  const s = await openDialog({ answers: { 'dialog.confirm': { ok: false } } });
  await clickSwitch(s.page, 'Rappel de vote');
  await click(s.page, '#settings-reset');
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.name === 'confirm'));
  assert.deepEqual(await s.invoked('settings_reset'), [], 'no: nothing reset');
  assert.equal((await confirms(s))[0], 'Réinitialiser tous les paramètres aux valeurs par défaut ? Cette action est immédiate.');

  // Dirty: the event keeps the edits; an edit that matches the new record is clean.
  const changed = { ...SETTINGS, general: { ...SETTINGS.general, voteReminder: false } };
  await s.emit('launcher://settings-changed', changed);
  assert.equal((await dialog(s.page)).saveDisabled, false);
  await clickSwitch(s.page, 'Démarrer avec le système');
  await clickSwitch(s.page, 'Démarrer avec le système');
  assert.equal((await dialog(s.page)).saveDisabled, true);

  // Clean: the event redraws with the new values.
  await s.emit('launcher://settings-changed', { ...changed, general: { ...changed.general, startWithSystem: true } });
  assert.equal(await s.page.evaluate(() => document.querySelectorAll('.toggle')[0].getAttribute('aria-checked')), 'true');

  await clickSwitch(s.page, 'Rappel de vote');
  await setAnswer(s, 'dialog.confirm', { ok: true });
  await click(s.page, '#settings-reset');
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').textContent === 'Paramètres réinitialisés.');
  const d = await dialog(s.page);
  assert.deepEqual([d.ok, d.saveDisabled], [true, true]);
  assert.equal(await s.page.evaluate(() => document.querySelectorAll('.toggle')[0].getAttribute('aria-checked')), 'false', 'the defaults are drawn');
  await s.close();
});

test('network controls: the port rules, the slider steps, the proxy mode redraw and an unknown stored mode', async () => {
  const odd = { ...SETTINGS, network: { ...SETTINGS.network, bandwidthMbps: 3, proxyMode: 'socks' } };
  const s = await openDialog({ answers: { settings_get: { ok: odd } } });
  await tab(s.page, 'network');
  assert.equal(await s.page.$eval('.slider__value', (e) => e.textContent), 'Illimité');
  assert.equal(await s.page.$eval('.slider input', (e) => e.value), '0');
  assert.equal(await s.page.$eval('.settings__select', (e) => e.value), 'auto', 'an unknown mode shows the first option');
  assert.equal((await dialog(s.page)).saveDisabled, true, 'the draft keeps the stored values');

  await s.page.$eval('.slider input', (r) => { r.value = '4'; r.dispatchEvent(new Event('input')); });
  assert.equal(await s.page.$eval('.slider__value', (e) => e.textContent), '10 MB/s');

  await s.page.selectOption('.settings__select', 'manual');
  assert.equal(await s.page.locator('.settings__input').count(), 3, 'manual mode shows host, port and user');
  const port = s.page.locator('.settings__input--code').nth(1);
  assert.equal(await port.getAttribute('placeholder'), '8080');
  const sentPort = async (text) => {
    await port.fill(text);
    await s.page.evaluate(() => document.getElementById('settings-save').click());
    return (await s.invoked('settings_save')).at(-1).args.next.network.proxyPort;
  };
  for (const [typed, stored] of [['8080', 8080], ['', 0], ['abc', 0], ['70000', 70000], ['-1', -1], ['1.5', 1.5]]) {
    await setAnswer(s, 'settings_save', { err: 'x' });
    assert.equal(await sentPort(typed), stored, `typed ${JSON.stringify(typed)}`);
  }
  await s.page.selectOption('.settings__select', 'none');
  assert.equal(await s.page.locator('.settings__input').count(), 0);
  await s.close();
});

test('install location: choosing while installed asks with the folder; the reset button; the hint', async () => {
  const s = await openDialog({ answers: { 'dialog.chooseFolder': { ok: '/mnt/games' }, 'dialog.confirm': { ok: false } } });
  await tab(s.page, 'game');
  const hint = () => s.page.$eval('.settings__location', (e) => e.textContent);
  assert.equal(await hint(), '/home/p/Lunvar · jeu installé ici');
  assert.equal(await s.page.locator('.settings__buttons .btn').count(), 1, 'no reset button without a location');

  await s.page.getByText('Choisir un dossier…').click();
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.name === 'confirm'));
  assert.match((await confirms(s))[0], /\n\nUtiliser :\n\/mnt\/games \?$/);
  const chooser = (await s.calls()).find((c) => c.name === 'chooseFolder');
  assert.equal(chooser.args.title, "Choisir l'emplacement d'installation du jeu");
  assert.equal((await dialog(s.page)).saveDisabled, true, 'no: the draft is untouched');

  await setAnswer(s, 'dialog.confirm', { ok: true });
  await s.page.getByText('Choisir un dossier…').click();
  await s.page.waitForFunction(() => document.querySelectorAll('.settings__buttons .btn').length === 2);
  assert.equal(await hint(), '/mnt/games · jeu installé ici', 'the installed flag still describes the location in effect');

  await setAnswer(s, 'game_install_root', { ok: { root: '/home/p/Lunvar', installed: false } });
  await s.page.getByText('Réinitialiser', { exact: true }).first().click();
  await s.page.waitForFunction(() => document.querySelectorAll('.settings__buttons .btn').length === 1);
  assert.equal(await hint(), '/home/p/Lunvar');
  assert.equal((await dialog(s.page)).saveDisabled, true, 'back to the stored null');

  // Not installed: a folder is taken without a question; a cancelled chooser does nothing.
  const asked = (await confirms(s)).length;
  await s.page.getByText('Choisir un dossier…').click();
  await s.page.waitForFunction(() => document.querySelectorAll('.settings__buttons .btn').length === 2);
  assert.equal((await confirms(s)).length, asked);
  await setAnswer(s, 'dialog.chooseFolder', { err: 'portal unavailable' });
  await s.page.getByText('Choisir un dossier…').click();
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').textContent === 'Erreur : portal unavailable');
  await s.close();
});

test('verify closes first without asking; uninstall asks; the update check reports', async () => {
  const s = await openDialog({ answers: { 'dialog.confirm': { ok: false }, updater_check: { pending: true } } });
  await tab(s.page, 'game');
  await s.page.getByText('Désinstaller', { exact: true }).click();
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.name === 'confirm'));
  assert.equal((await confirms(s))[0], "Supprimer toute l'installation du jeu ? Tu devras tout retélécharger.");
  assert.deepEqual(await s.invoked('game_uninstall'), []);
  await setAnswer(s, 'dialog.confirm', { ok: true });
  await s.page.getByText('Désinstaller', { exact: true }).click();
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').textContent === 'Jeu désinstallé.');

  await tab(s.page, 'updates');
  assert.equal(await s.page.$eval('.settings__locked', (e) => e.textContent), 'Automatiques');
  await s.page.getByText('Vérifier', { exact: true }).click();
  assert.equal((await dialog(s.page)).status, 'Vérification…');
  await s.settle('updater_check', { err: 'feed unreachable' });
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').textContent === 'Erreur : feed unreachable');
  await s.page.getByText('Vérifier', { exact: true }).click();
  await s.settle('updater_check', { ok: null });
  await s.page.waitForFunction(() => document.getElementById('settings-foot-status').textContent === 'Vérification terminée.');

  await tab(s.page, 'general');
  await clickSwitch(s.page, 'Rappel de vote');
  await tab(s.page, 'game');
  const asked = (await confirms(s)).length;
  await s.page.getByText('Vérifier', { exact: true }).click();
  assert.equal((await dialog(s.page)).shown, false);
  assert.equal((await s.invoked('game_verify')).length, 1);
  assert.equal((await confirms(s)).length, asked);
  await s.close();
});

test('Updates: a launcher that cannot update itself says why, in the page\'s language, as the status changes', async () => {
  const cannot = { ...UPDATER_IDLE, can_self_update: false };
  const s = await openDialog({ answers: { updater_status: { ok: cannot } } });
  const launcherRow = () => s.page.$eval('.settings__group .settings__row', (r) => [r.querySelector('.settings__label-hint').textContent,
    r.querySelector('.settings__locked').textContent]);
  await tab(s.page, 'updates');
  assert.deepEqual(await launcherRow(), ["Ce launcher ne peut pas se mettre à jour lui-même : il n'a pas été installé dans son propre dossier d'application. Installe les nouvelles versions depuis le site officiel.", 'Manuelles']);
  await s.emit('launcher://update-status', { ...cannot, available_version: '1.3.0' });
  const texts = {
    fr: ["La version 1.3.0 est disponible, mais ce launcher ne peut pas se mettre à jour lui-même : il n'a pas été installé dans son propre dossier d'application. Installe-la depuis le site officiel.", 'Manuelles'],
    en: ['Version 1.3.0 is available, but this launcher cannot update itself: it was not installed in its own application folder. Install it from the official site.', 'Manual'],
    es: ['La versión 1.3.0 está disponible, pero este launcher no puede actualizarse solo: no se instaló en su propia carpeta de aplicación. Instálala desde el sitio oficial.', 'Manuales'],
  };
  for (const lang of ['fr', 'en', 'es']) {
    await s.emit('launcher://settings-changed', settingsWith(lang));
    await s.page.waitForFunction((want) => document.querySelector('.settings__locked').textContent === want, texts[lang][1]);
    assert.deepEqual(await launcherRow(), texts[lang], lang);
  }
  // Back in its own folder (a new installation): the updates are automatic again.
  await s.emit('launcher://update-status', UPDATER_IDLE);
  assert.deepEqual(await launcherRow(), ['Siempre activas. El launcher se actualiza automáticamente para mantener la compatibilidad con el servidor.', 'Automáticas']);
  await s.close();
});

test('About: filled once per page life; a failure shows unavailable and asks again', async () => {
  const s = await openDialog({ answers: { about_info: { err: 'no info' } } });
  await tab(s.page, 'about');
  await s.page.waitForFunction(() => document.querySelector('.about__identity-version').textContent === 'Informations indisponibles');
  assert.deepEqual(await s.page.$$eval('.about__value', (v) => v.map((e) => e.textContent)), ['—', '—', '—']);
  assert.ok((await s.logs()).some((l) => l.message === 'about_info failed'));

  await setAnswer(s, 'about_info', { ok: { name: '', launcher_version: '1.2.0', shell_version: '', os: 'haiku', arch: '', pubkey_fingerprint: 'RWQ…', links: { website: 'https://lunvar.test/', discord: 'https://lunvar.test/d', support: 'mailto:s@lunvar.test', privacy: 'javascript:alert(1)' } } });
  await tab(s.page, 'general');
  await tab(s.page, 'about');
  await s.page.waitForFunction(() => document.querySelectorAll('.about__link-btn').length === 4);
  const shown = await s.page.evaluate(() => ({
    name: document.querySelector('.about__identity-name').textContent,
    version: document.querySelector('.about__identity-version').textContent,
    values: [...document.querySelectorAll('.about__value')].map((e) => e.textContent),
    fp: document.querySelector('.about__fp').textContent,
    links: [...document.querySelectorAll('.about__link-btn')].map((b) => b.textContent),
  }));
  assert.deepEqual(shown, { name: 'Lunvar Launcher', version: 'v1.2.0', values: ['—', 'haiku · ?'], fp: 'RWQ…', links: ['Site web →', 'Discord →', 'Support →', 'Confidentialité →'] });
  await s.page.getByText('Confidentialité →').click();
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.message === 'opener open_url failed'));
  assert.equal((await s.logs()).find((l) => l.message === 'opener open_url failed').fields.url, 'javascript:alert(1)');

  const asked = (await s.invoked('about_info')).length;
  await tab(s.page, 'general');
  await tab(s.page, 'about');
  assert.equal((await s.invoked('about_info')).length, asked, 'the kept answer is reused');
  await s.close();
});

test('connection test strip: running line, one row per probe, names in the page language, error line', async () => {
  const results = [
    { name: 'Site web', url: 'u', reachable: true, latency_ms: 84, status: 404, error: null },
    { name: 'État du serveur', url: 'u', reachable: false, latency_ms: null, status: null, error: 'connection refused' },
    { name: 'CDN des mises à jour', url: 'u', reachable: false, latency_ms: null, status: null, error: null },
    { name: 'CDN du jeu', url: 'u', reachable: true, latency_ms: 12, status: 200, error: null },
  ];
  const s = await openDialog({ storage: { 'brivane.lang': 'en' }, answers: { settings_get: { ok: settingsWith('en') }, network_test_connection: { pending: true } } });
  await tab(s.page, 'network');
  await s.page.getByText('Test', { exact: true }).click();
  assert.equal(await s.page.$eval('.net-diag', (e) => e.textContent), 'Test in progress…');
  await s.settle('network_test_connection', { ok: results });
  await s.page.waitForFunction(() => document.querySelectorAll('.net-diag__row').length === 4);
  const rows = await s.page.$$eval('.net-diag__row', (r) => r.map((e) => [e.className, e.querySelector('.net-diag__name').textContent, e.querySelector('.net-diag__meta').textContent]));
  assert.deepEqual(rows, [
    ['net-diag__row is-ok', 'Website', '84 ms · HTTP 404'],
    ['net-diag__row is-fail', 'Server status', 'connection refused'],
    ['net-diag__row is-fail', 'Update CDN', 'Unavailable'],
    ['net-diag__row is-ok', 'CDN du jeu', '12 ms · HTTP 200'],
  ]);
  await s.page.getByText('Test', { exact: true }).click();
  await s.settle('network_test_connection', { err: 'builder failed' });
  await s.page.waitForFunction(() => document.querySelector('.net-diag__line.is-fail')?.textContent === 'Error: builder failed');
  // A redraw (here the proxy mode) empties the strip.
  await s.page.selectOption('.settings__select', 'none');
  assert.equal(await s.page.$eval('.net-diag', (e) => e.childElementCount), 0);
  await s.close();
});
