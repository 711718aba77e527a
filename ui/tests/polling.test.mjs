// The pollers on a fake clock: their first batch and intervals, the gate (screens and page
// visibility), the connection watchdog, the server chip, the status banner and the vote reminder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, settingsWith, SETTINGS, USER } from './support/harness.mjs';
import { siteAnswers, PATHS } from './support/site.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const SIGNED_IN = { ok: { signed_in: true, user: USER } };
const SIGNED_OUT = { ok: { signed_in: false, user: null } };
const NAMES = Object.fromEntries(Object.entries(PATHS).map(([name, path]) => [path, name]));

/** The pollers that asked the website since the last call, by name, in order. */
function recorder(s) {
  let seen = 0;
  return async () => {
    const calls = (await s.invoked('api_get')).slice(seen);
    seen += calls.length;
    return calls.map((c) => NAMES[c.args.path] + (c.args.requireAuth ? '+auth' : ''));
  };
}

async function mainScreen(options = {}) {
  const s = await openShell(browser, { clock: true, ...options, answers: { auth_status: SIGNED_IN, ...siteAnswers(options.replies), ...(options.answers ?? {}) } });
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'));
  return s;
}

const sorted = (list) => [...list].sort();
const setVisibility = (s, value) => s.page.evaluate((v) => {
  Object.defineProperty(document, 'visibilityState', { value: v, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}, value);

test('the main screen: one batch of all seven after the idle moment, then each on its own interval', async () => {
  const s = await mainScreen();
  const fetched = recorder(s);
  assert.deepEqual(await fetched(), [], 'nothing before the first screen has painted');
  await s.page.clock.runFor(600);
  assert.deepEqual(await fetched(), ['serverStatus', 'statusBanner', 'notices', 'news', 'discord', 'streams', 'voteReminder+auth']);
  assert.equal((await s.invoked('settings_get')).length, 2, 'the texts module and the vote reminder');
  await s.page.clock.runFor(30_000);
  assert.deepEqual(await fetched(), ['serverStatus']);
  await s.page.clock.runFor(30_000);
  assert.deepEqual(sorted(await fetched()), sorted(['serverStatus', 'statusBanner', 'notices', 'discord', 'streams', 'voteReminder+auth']));
  await s.page.clock.runFor(240_000);
  const five = await fetched();
  assert.equal(five.filter((n) => n === 'news').length, 1);
  assert.equal(five.filter((n) => n === 'serverStatus').length, 8);
  assert.equal(five.filter((n) => n === 'discord').length, 4);
  await s.close();
});

test('sign-in screen, then main: the main-only pollers fetch at once, the feed ones only when due; none while hidden', async () => {
  const s = await openShell(browser, { clock: true, answers: { auth_status: SIGNED_OUT, ...siteAnswers() } });
  await waitForBoot(s);
  const fetched = recorder(s);
  await s.page.clock.runFor(600);
  assert.deepEqual(await fetched(), ['news', 'discord', 'streams']);
  await s.page.clock.runFor(20_000);
  await s.emit('auth:ready', { user: USER });
  assert.deepEqual(await fetched(), ['serverStatus', 'statusBanner', 'notices', 'voteReminder+auth']);
  // Every timer keeps the phase it got when polling started on the sign-in screen.
  await s.page.clock.runFor(45_000);
  assert.deepEqual(sorted(await fetched()), sorted(['serverStatus', 'serverStatus', 'statusBanner', 'notices', 'discord', 'streams', 'voteReminder+auth']));

  // Ten minutes hidden: the timers fire but nothing is asked; on return every poller is due.
  await setVisibility(s, 'hidden');
  await s.page.clock.runFor(600_000);
  assert.deepEqual(await fetched(), []);
  await setVisibility(s, 'visible');
  assert.deepEqual(sorted(await fetched()), sorted(['serverStatus', 'statusBanner', 'notices', 'news', 'discord', 'streams', 'voteReminder+auth']));

  // Signed out: the main-only pollers stop; no screen at all stops every poller.
  await s.page.click('#user-menu-toggle');
  await s.page.click('#logout-btn');
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await fetched();
  await s.page.evaluate(() => document.getElementById('screen-login').classList.remove('is-visible'));
  await s.page.clock.runFor(600_000);
  assert.deepEqual(await fetched(), []);
  await s.close();
});

test('watchdog: two failing pollers never raise the overlay; a third failing twice does, once; one success lifts it', async () => {
  const down = { err: 'network error: Could not connect to server' };
  const s = await mainScreen({ replies: { serverStatus: down, statusBanner: down } });
  const overlay = () => s.page.evaluate(() => document.body.classList.contains('is-boot-error'));
  const watchdogLogs = async () => (await s.logs()).filter((l) => l.message.startsWith('runtime watchdog'));
  await s.page.clock.runFor(600 + 5 * 60_000);
  assert.equal(await overlay(), false);
  assert.deepEqual(await watchdogLogs(), []);

  // The others fail too from now on: the notices' second failure makes the third poller down.
  const setAll = (names, answer) => s.page.evaluate(([paths, a]) => { for (const p of paths) window.__fake.setAnswer(`api_get ${p}`, a); },
    [names.map((n) => PATHS[n]), answer]);
  const others = ['notices', 'news', 'discord', 'streams', 'voteReminder'];
  await setAll(others, down);
  await s.page.clock.runFor(60_000);
  assert.equal(await overlay(), false, 'one failure of the third');
  await s.page.clock.runFor(60_000);
  assert.equal(await overlay(), true);
  await s.page.clock.runFor(3 * 60_000);
  assert.deepEqual(await watchdogLogs(), [{ level: 'warn', message: 'runtime watchdog: API down', fields: { downCount: 3 } }]);
  const failures = (await s.logs()).filter((l) => l.message === 'polling api_get failed');
  assert.deepEqual(failures[0].fields, { path: '/api/server-status', error: 'network error: Could not connect to server' });

  // The first success of any poller ends the outage and clears every streak.
  await setAll(others, { ok: {} });
  await s.page.clock.runFor(60_000);
  assert.equal(await overlay(), false);
  assert.deepEqual((await watchdogLogs()).at(-1), { level: 'info', message: 'runtime watchdog: API recovered', fields: {} });
  const log = (await s.logs()).map((l) => l.message);
  assert.ok(log.indexOf('connection-lost surfaced from watchdog') < log.indexOf('connection-restored — lifting overlay'));
  // Still two failing: they alone raise nothing again.
  await s.page.clock.runFor(5 * 60_000);
  assert.equal(await overlay(), false);
  assert.equal((await watchdogLogs()).length, 2);
  await s.close();
});

test('watchdog: a vote tick that asks nothing (the reminder switched off) cannot lift an outage', async () => {
  const down = { err: 'network error: timed out' };
  const replies = Object.fromEntries(Object.keys(PATHS).map((name) => [name, down]));
  const s = await mainScreen({ replies, answers: { settings_get: { ok: { ...SETTINGS, general: { ...SETTINGS.general, voteReminder: false } } } } });
  const fetched = recorder(s);
  await s.page.clock.runFor(600 + 60_000);
  assert.equal(await s.page.evaluate(() => document.body.classList.contains('is-boot-error')), true);
  assert.ok(!(await fetched()).includes('voteReminder+auth'), 'the switched-off reminder asks nothing');
  await s.page.clock.runFor(10 * 60_000);
  assert.equal(await s.page.evaluate(() => document.body.classList.contains('is-boot-error')), true);
  // A failed settings_get is a failed tick of its own.
  await s.page.evaluate(() => window.__fake.setAnswer('settings_get', { err: 'settings unreadable' }));
  await s.page.clock.runFor(60_000);
  assert.ok((await s.logs()).some((l) => l.message === 'vote reminder: settings_get failed' && l.fields.error === 'settings unreadable'));
  await s.close();
});

test('server chip and status banner follow their replies; a failed tick reads offline and hides the banner', async () => {
  const s = await mainScreen();
  const chip = () => s.page.evaluate(() => ({
    state: document.getElementById('server-chip').dataset.state,
    text: document.querySelector('.server-chip__state').textContent,
    count: document.getElementById('server-players').textContent,
    sep: getComputedStyle(document.querySelector('.server-chip__sep')).display,
  }));
  const banner = () => s.page.evaluate(() => {
    const b = document.getElementById('status-banner');
    return { hidden: b.hidden, kind: b.getAttribute('data-kind'), text: b.textContent };
  });
  assert.deepEqual(await chip(), { state: 'loading', text: 'Connexion…', count: '', sep: 'none' });
  const chipCases = [
    [{ online: true, players: 1 }, { state: 'online', text: 'En ligne', count: '1 joueur en ligne', sep: 'block' }],
    [{ online: true, players: 0 }, { state: 'online', text: 'En ligne', count: '0 joueurs en ligne', sep: 'block' }],
    [{ online: true, players: 1234.5 }, { state: 'online', text: 'En ligne', count: '1234.5 joueurs en ligne', sep: 'block' }],
    [{ online: 1 }, { state: 'online', text: 'En ligne', count: '', sep: 'none' }],
    [{ online: true, players: '12' }, { state: 'online', text: 'En ligne', count: '', sep: 'none' }],
    [{ online: false, players: 5 }, { state: 'offline', text: 'Hors ligne', count: '', sep: 'none' }],
    [[1, 2], { state: 'offline', text: 'Hors ligne', count: '', sep: 'none' }],
    [{ err: 'server returned 500: boom' }, { state: 'offline', text: 'Hors ligne', count: '', sep: 'none' }],
  ];
  for (const [reply, want] of chipCases) {
    await s.page.evaluate((a) => window.__fake.setAnswer('api_get /api/server-status', a), Object.hasOwn(reply, 'err') ? reply : { ok: reply });
    await s.page.clock.runFor(30_000);
    assert.deepEqual(await chip(), want, JSON.stringify(reply));
  }
  // The language follows while the last tick failed: offline, in English.
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.deepEqual(await chip(), { state: 'offline', text: 'Offline', count: '', sep: 'none' });
  await s.emit('launcher://settings-changed', settingsWith('fr'));

  const bannerCases = [
    [{ banner: { kind: 'maintenance', message: 'Redémarrage à 14h.' } }, { hidden: false, kind: 'maintenance', text: 'Maintenance — Redémarrage à 14h.' }],
    [{ banner: { kind: 'info', message: '<b>Bienvenue</b>' } }, { hidden: false, kind: 'info', text: 'Info — <b>Bienvenue</b>' }],
    [{ banner: { kind: 'party', message: 'Fête !' } }, { hidden: false, kind: 'party', text: 'Fête !' }],
    [{ banner: { kind: 'warning', message: '' } }, { hidden: true, kind: null, text: '' }],
    [{ banner: null }, { hidden: true, kind: null, text: '' }],
    [{ banner: { kind: 'warning', message: 'Lag' } }, { hidden: false, kind: 'warning', text: 'Avertissement — Lag' }],
    [{ err: 'network error: timed out' }, { hidden: true, kind: null, text: '' }],
  ];
  for (const [reply, want] of bannerCases) {
    await s.page.evaluate((a) => window.__fake.setAnswer('api_get /api/launcher/status', a), Object.hasOwn(reply, 'err') ? reply : { ok: reply });
    await s.page.clock.runFor(60_000);
    assert.deepEqual(await banner(), want, JSON.stringify(reply));
  }
  assert.equal(await s.page.$eval('#status-banner', (b) => b.children.length), 0);
  // A language change repaints the banner from its last reply.
  await s.page.evaluate(() => window.__fake.setAnswer('api_get /api/launcher/status', { ok: { banner: { kind: 'maintenance', message: 'Soon' } } }));
  await s.page.clock.runFor(60_000);
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.equal((await banner()).text, 'Mantenimiento — Soon');
  await s.close();
});

test('vote reminder: one notification per change to able, permission asked when missing, nothing when switched off', async () => {
  const s = await mainScreen({ answers: { 'notification.isPermissionGranted': { ok: true } } });
  const sent = async () => (await s.calls()).filter((c) => c.kind === 'notification' && c.name === 'send').map((c) => c.args);
  const vote = (reply) => s.page.evaluate((a) => window.__fake.setAnswer('api_get /api/launcher/vote-status', a), reply);
  const note = { title: 'Un vote est disponible', body: 'Tu peux voter à nouveau pour Lunvar dès maintenant.' };
  await vote({ ok: { canVote: true } });
  await s.page.clock.runFor(600);
  assert.deepEqual(await sent(), [note]);
  const calls = await s.invoked('api_get');
  assert.deepEqual(calls.find((c) => c.args.path === '/api/launcher/vote-status').args, { path: '/api/launcher/vote-status', requireAuth: true });
  for (const [reply, total] of [
    [{ ok: { canVote: true } }, 1], [{ err: 'server returned 401: expired' }, 1], [{ ok: { canVote: true } }, 1],
    [{ ok: { canVote: false } }, 1], [{ ok: { canVote: true } }, 2], [{ ok: { canVote: 'true' } }, 2], [{ ok: null }, 2], [{ ok: { canVote: true } }, 3],
  ]) {
    await vote(reply);
    await s.page.clock.runFor(60_000);
    assert.equal((await sent()).length, total, JSON.stringify(reply));
  }
  assert.ok((await s.logs()).some((l) => l.message === 'polling api_get (auth) failed' && l.fields.error === 'server returned 401: expired'));

  // Without permission it is asked for; a refusal sends nothing and logs nothing.
  await s.page.evaluate(() => {
    window.__fake.setAnswer('notification.isPermissionGranted', { ok: false });
    window.__fake.setAnswer('notification.requestPermission', { ok: 'denied' });
  });
  await vote({ ok: { canVote: false } });
  await s.page.clock.runFor(60_000);
  await vote({ ok: { canVote: true } });
  await s.page.clock.runFor(60_000);
  assert.equal((await sent()).length, 3);
  assert.equal((await s.calls()).filter((c) => c.name === 'requestPermission').length, 1);
  assert.ok(!(await s.logs()).some((l) => l.message === 'vote reminder notification failed'));
  // A failing add-on is logged.
  await s.page.evaluate(() => window.__fake.setAnswer('notification.requestPermission', { err: 'no notification daemon' }));
  await vote({ ok: { canVote: false } });
  await s.page.clock.runFor(60_000);
  await vote({ ok: { canVote: true } });
  await s.page.clock.runFor(60_000);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'vote reminder notification failed').fields, { error: 'no notification daemon' });

  // Switched off: no request at all.
  await s.page.evaluate((settings) => window.__fake.setAnswer('settings_get', { ok: settings }), { ...SETTINGS, general: { ...SETTINGS.general, voteReminder: false } });
  const before = (await s.invoked('api_get')).filter((c) => c.args.path === '/api/launcher/vote-status').length;
  await s.page.clock.runFor(5 * 60_000);
  assert.equal((await s.invoked('api_get')).filter((c) => c.args.path === '/api/launcher/vote-status').length, before);
  await s.close();
});
