// The play deck: status records to texts, channels and their cache, clicks to commands, the
// launch overlay's timing, the chips and their toast.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, settingsWith, USER } from './support/harness.mjs';
import { openDeck, deckView, status, progress, KiB, MiB, GiB } from './support/deck.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const view = (s) => s.page.evaluate(deckView);
const GAME = 'game://status';

const hidden = { strip: null, banner: null, check: false, verify: false };

test('status records render to their texts, strip, chips and banner', async () => {
  const s = await openDeck(browser);
  // Before the first record the button is disabled with its dots, and the chips show.
  assert.deepEqual(await view(s), { state: null, label: 'JOUER', sub: '', disabled: true, strip: null, banner: null, check: true, verify: true });
  assert.equal(await s.page.$$eval('.play-btn__sub--booting i', (dots) => dots.length), 3);

  const cases = [
    [status('not-installed', {}, { progress: progress(0, 3 * GiB) }),
      { state: 'not-installed', label: 'INSTALLER', sub: 'Téléchargement · 3.0 GB', disabled: false, ...hidden }],
    // As after an uninstall: no progress, no size.
    [status('not-installed'), { state: 'not-installed', label: 'INSTALLER', sub: 'Téléchargement du jeu', disabled: false, ...hidden }],
    [status('downloading', { version: '1.1.0' }, { progress: progress(1.5 * MiB, 150 * MiB, 2 * MiB) }),
      { state: 'downloading', label: 'PAUSE', sub: '1.5 MB / 150 MB · 2.0 MB/s', disabled: false, ...hidden, strip: '1%' }],
    [status('downloading', { version: '1.1.0' }, { progress: progress(512, 2048, 0) }),
      { state: 'downloading', label: 'PAUSE', sub: '512 B / 2.0 KB · ', disabled: false, ...hidden, strip: '25%' }],
    [status('downloading', { version: '1.1.0' }, { progress: progress(0, 0) }),
      { state: 'downloading', label: 'PAUSE', sub: 'Téléchargement…', disabled: false, ...hidden, strip: '0%' }],
    [status('downloading', { version: '1.1.0' }, { progress: progress(3000, 1000, 10) }),
      { state: 'downloading', label: 'PAUSE', sub: '2.9 KB / 1000 B · 10 B/s', disabled: false, ...hidden, strip: '100%' }],
    [status('update', { from: '1.0.0', to: '1.1.0', deltaBytes: 5 * MiB }, { progress: progress(0, 5 * MiB) }),
      { state: 'update', label: 'MISE À JOUR', sub: 'v1.0.0 → v1.1.0 (5.0 MB)', disabled: false, ...hidden }],
    [status('update', { from: '1.0.0', to: '1.1.0' }, { progress: progress(0, 700 * KiB) }),
      { state: 'update', label: 'MISE À JOUR', sub: 'v1.0.0 → v1.1.0 (700 KB)', disabled: false, ...hidden }],
    [status('verifying'), { state: 'verifying', label: 'VÉRIFICATION', sub: "Contrôle d'intégrité…", disabled: true, ...hidden }],
    [status('ready', { version: '1.1.0' }), { state: 'ready', label: 'JOUER', sub: 'À jour · v1.1.0', disabled: false, ...hidden, check: true, verify: true }],
    // The CDN is down but the game is installed: it can still start, under the banner.
    [status('ready', { version: '1.1.0' }, { manifestOffline: true }),
      { state: 'ready', label: 'JOUER', sub: 'À jour · v1.1.0', disabled: false, ...hidden, check: true, verify: true, banner: 'Mises à jour du jeu indisponibles' }],
    [status('ready'), { state: 'ready', label: 'JOUER', sub: 'À jour · v?', disabled: false, ...hidden, check: true, verify: true }],
    [status('running', { version: '1.1.0', instanceId: 1 }), { state: 'running', label: 'EN COURS', sub: 'Le jeu est lancé', disabled: true, ...hidden }],
    [status('error', { message: `insufficient-disk-space:${5 * GiB}:${GiB}` }),
      { state: 'error', label: 'RÉESSAYER', sub: 'Espace disque insuffisant : 5.0 GB requis, 1.0 GB disponibles.', disabled: false, ...hidden, verify: true }],
    [status('error', { message: 'insufficient-disk-space::12:extra' }),
      { state: 'error', label: 'RÉESSAYER', sub: 'Espace disque insuffisant : 0 B requis, 12 B disponibles.', disabled: false, ...hidden, verify: true }],
    // A field that is not a number, or a missing one: the message as it is.
    [status('error', { message: 'insufficient-disk-space:lots:1073741824' }),
      { state: 'error', label: 'RÉESSAYER', sub: 'insufficient-disk-space:lots:1073741824', disabled: false, ...hidden, verify: true }],
    [status('error', { message: 'insufficient-disk-space:5' }),
      { state: 'error', label: 'RÉESSAYER', sub: 'insufficient-disk-space:5', disabled: false, ...hidden, verify: true }],
    [status('error', { message: 'manifest-unreachable' }, { manifestOffline: true }),
      { state: 'error', label: 'RÉESSAYER', sub: 'CDN du jeu injoignable.', disabled: false, ...hidden, verify: true, banner: 'Mises à jour du jeu indisponibles' }],
    [status('error', { message: '2 file(s) tampered. Click Repair to redownload.' }),
      { state: 'error', label: 'RÉESSAYER', sub: '2 file(s) tampered. Click Repair to redownload.', disabled: false, ...hidden, verify: true }],
    [status('error', { message: '' }), { state: 'error', label: 'RÉESSAYER', sub: 'Une erreur est survenue.', disabled: false, ...hidden, verify: true }],
    [status('error'), { state: 'error', label: 'RÉESSAYER', sub: 'Une erreur est survenue.', disabled: false, ...hidden, verify: true }],
    [status('unknown'), { state: 'unknown', label: '…', sub: "Détection de l'installation…", disabled: true, ...hidden }],
    [status('paused'), { state: 'paused', label: '…', sub: "Détection de l'installation…", disabled: true, ...hidden }],
    [{ state: { kind: 7 }, channel: 'live' }, { state: 'unknown', label: '…', sub: "Détection de l'installation…", disabled: true, ...hidden }],
    [{ channel: 'live' }, { state: 'unknown', label: '…', sub: "Détection de l'installation…", disabled: true, ...hidden }],
    // A later ready record without the flag takes the banner away again.
    [status('ready', { version: '1.1.0' }), { state: 'ready', label: 'JOUER', sub: 'À jour · v1.1.0', disabled: false, ...hidden, check: true, verify: true }],
  ];
  for (const [record, want] of cases) {
    await s.emit(GAME, record);
    assert.deepEqual(await view(s), want, JSON.stringify(record));
  }
  assert.equal(await s.page.$$eval('.play-btn__sub--booting', (els) => els.length), 0);
  assert.equal(await s.page.$$eval('.play-btn__progress', (els) => els.length), 1, 'one strip, made once');
  assert.equal(await s.page.$$eval('.play-btn__cdn-banner', (els) => els.length), 1, 'one banner, made once');
  // The banner sits right after the button and is a polite status region.
  assert.deepEqual(await s.page.$eval('#play-btn', (b) => [b.nextElementSibling.className, b.nextElementSibling.getAttribute('aria-live')]),
    ['play-btn__cdn-banner', 'polite']);
  await s.close();
});

test('byte figures of the deck', async () => {
  const s = await openDeck(browser);
  const cases = [
    [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [150 * MiB, '150 MB'],
    [99.97 * MiB, '100.0 MB'], [GiB, '1.0 GB'], [1.25 * 1024 * GiB, '1.3 TB'], [5000 * 1024 * GiB, '5000 TB'],
  ];
  for (const [bytes, want] of cases) {
    await s.emit(GAME, status('not-installed', {}, { progress: progress(0, bytes) }));
    assert.equal((await view(s)).sub, `Téléchargement · ${want}`, String(bytes));
  }
  await s.close();
});

test('back-end texts are shown as text, and a long message is cut to three lines with the whole in the tooltip', async () => {
  const s = await openDeck(browser);
  const markup = '<img src=x onerror="window.__hit=1">';
  await s.emit(GAME, status('error', { message: markup }));
  assert.equal((await view(s)).sub, markup);
  await s.emit(GAME, status('update', { from: '<b>1</b>', to: '<i>2</i>' }));
  assert.equal((await view(s)).sub, 'v<b>1</b> → v<i>2</i> (0 B)');
  assert.equal(await s.page.$$eval('#play-btn img, #play-btn b, #play-btn i:not(.play-btn__sub--booting i)', (els) => els.length), 0);
  assert.equal(await s.page.evaluate(() => window.__hit), undefined);

  const long = 'game executable not found at /home/player/Library/Application Support/Brivane/game/Dofus.app/Contents/MacOS/Dofus '.repeat(8);
  await s.emit(GAME, status('error', { message: long }));
  const box = await s.page.$eval('#play-btn .play-btn__sub', (el) => ({
    lines: Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)), title: el.title,
    inside: el.closest('.command-deck__main').getBoundingClientRect().width >= document.getElementById('play-btn').getBoundingClientRect().width,
  }));
  assert.deepEqual(box, { lines: 3, title: long, inside: true });
  await s.close();
});

test('boot: the listener first, live then beta once; a failed status call is logged and changes nothing', async () => {
  const s = await openDeck(browser);
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  const calls = await s.calls();
  const listenAt = calls.findIndex((c) => c.kind === 'listen' && c.name === GAME);
  const firstAsk = calls.findIndex((c) => c.name === 'game_status');
  assert.ok(listenAt >= 0 && listenAt < firstAsk);
  assert.deepEqual((await s.invoked('game_status')).map((c) => c.args), [{ channel: 'live' }, { channel: 'beta' }]);

  await s.settle('game_status', { err: 'status failed: disk on fire' });
  await s.settle('game_status', { ok: status('ready', { version: '2.0.0-beta' }, { channel: 'beta' }) });
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.message === 'game_status failed'));
  assert.deepEqual((await s.logs()).find((l) => l.message === 'game_status failed'),
    { level: 'warn', message: 'game_status failed', fields: { error: 'status failed: disk on fire', channel: 'live' } });
  // Nothing rendered yet for live: still the dots on a disabled button.
  assert.deepEqual(await view(s), { state: null, label: 'JOUER', sub: '', disabled: true, strip: null, banner: null, check: true, verify: true });

  // The next sign-in boots live again, and beta no more.
  await s.emit('auth:ready', { user: USER });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 3);
  assert.deepEqual((await s.invoked('game_status')).map((c) => c.args.channel), ['live', 'beta', 'live']);
  await s.settle('game_status', { ok: status('not-installed') });
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'not-installed');
  // By the time its answer is drawn, a second beta boot from that sign-in would have asked.
  assert.deepEqual((await s.invoked('game_status')).map((c) => c.args.channel), ['live', 'beta', 'live']);
  await s.close();
});

test('channels: records wait in their cache; a tab shows its cached record at once, without a call', async () => {
  const s = await openDeck(browser);
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  await s.settle('game_status', { ok: status('ready', { version: '1.0.0' }) });
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'ready');
  await s.emit(GAME, status('update', { from: '2.0.0', to: '2.1.0', deltaBytes: MiB }, { channel: 'beta' }));
  assert.equal((await view(s)).sub, 'À jour · v1.0.0', 'a beta record changes nothing on live');

  await s.page.click('.channel-tab[data-channel="beta"]');
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'update');
  assert.equal((await view(s)).sub, 'v2.0.0 → v2.1.0 (1.0 MB)');
  assert.equal((await s.invoked('game_status')).length, 2, 'beta was booted at sign-in: no new call');
  // Its boot reply arrives late and wins, being the last record received.
  await s.settle('game_status', { ok: status('ready', { version: '2.1.0' }, { channel: 'beta' }) });
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'ready');
  // Live records (and records of no or other channel) go to live's cache only.
  await s.emit(GAME, status('running', { version: '1.0.0', instanceId: 2 }));
  await s.emit(GAME, status('not-installed', {}, { channel: 'BETA' }));
  assert.equal((await view(s)).sub, 'À jour · v2.1.0');
  await s.page.click('.channel-tab[data-channel="live"]');
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'not-installed');
  assert.equal((await s.invoked('game_status')).length, 2);
  await s.close();
});

test('a channel never booted is asked for when chosen; the button keeps the previous record meanwhile', async () => {
  const s = await openDeck(browser, { user: { ...USER, betaAccess: false } });
  await s.settle('game_status', { ok: status('ready', { version: '1.0.0' }) });
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'ready');
  const game = () => s.page.evaluate(() => import('/app/game.js').then((m) => m.getActiveChannel()));
  assert.equal(await game(), 'live');
  await s.page.evaluate(() => import('/app/game.js').then((m) => m.setActiveChannel('beta')));
  assert.equal(await game(), 'beta');
  assert.deepEqual((await s.invoked('game_status')).map((c) => c.args.channel), ['live', 'beta']);
  assert.equal((await view(s)).sub, 'À jour · v1.0.0');
  // A click acts on the active channel's own record: there is none yet, so nothing is sent.
  await s.page.click('#play-btn');
  assert.equal((await s.invoked('game_play')).length, 0);
  await s.settle('game_status', { ok: status('not-installed', {}, { channel: 'beta' }) });
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'not-installed');
  // Any name but "beta" is live.
  await s.page.evaluate(() => import('/app/game.js').then((m) => m.setActiveChannel('Beta')));
  assert.equal(await game(), 'live');
  await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'ready');
  await s.close();
});

test('a language change translates the labels and keeps the figures', async () => {
  const s = await openDeck(browser);
  // Before any record the label follows the language and the button stays disabled.
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.deepEqual(await view(s), { state: null, label: 'JUGAR', sub: '', disabled: true, strip: null, banner: null, check: true, verify: true });
  await s.emit(GAME, status('downloading', { version: '1.1.0' }, { progress: progress(3 * MiB, 12 * MiB, 1.5 * MiB), manifestOffline: true }));
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.deepEqual(await view(s), {
    state: 'downloading', label: 'PAUSE', sub: '3.0 MB / 12.0 MB · 1.5 MB/s', disabled: false,
    strip: '25%', banner: 'Game updates unavailable', check: false, verify: false,
  });
  await s.emit(GAME, status('error', { message: `insufficient-disk-space:${2 * GiB}:${GiB / 2}` }));
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.deepEqual([(await view(s)).label, (await view(s)).sub], ['REINTENTAR', 'Espacio en disco insuficiente: se necesitan 2.0 GB, hay 512 MB.']);
  await s.close();
});

test('the play button: install, pause and nothing by state, on the active channel', async () => {
  const s = await openDeck(browser, { answers: { game_install: { err: 'install: a download failed' } } });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  await s.page.click('.channel-tab[data-channel="beta"]');
  for (const record of [status('not-installed'), status('update', { from: '1', to: '2' }), status('error', { message: 'x' })]) {
    await s.emit(GAME, { ...record, channel: 'beta' });
    await s.page.click('#play-btn');
  }
  await s.emit(GAME, status('downloading', { version: '2' }, { channel: 'beta', progress: progress(1, 2) }));
  await s.page.click('#play-btn');
  for (const record of [status('verifying'), status('running', { version: '2' }), status('unknown')]) {
    await s.emit(GAME, { ...record, channel: 'beta' });
    await s.page.click('#play-btn', { force: true });
  }
  await s.page.waitForFunction(() => window.__fake.logs().filter((l) => l.message === 'game_install failed').length === 3);
  assert.deepEqual((await s.invoked('game_install')).map((c) => c.args), [{ channel: 'beta' }, { channel: 'beta' }, { channel: 'beta' }]);
  const logs = await s.logs();
  assert.deepEqual(logs.find((l) => l.message === 'game_install failed').fields, { error: 'install: a download failed', channel: 'beta' });
  assert.deepEqual(logs.filter((l) => l.message.startsWith('pause click')),
    [{ level: 'info', message: 'pause click — not yet wired', fields: { channel: 'beta' } }]);
  assert.equal((await s.invoked('game_play')).length + (await s.invoked('game_verify')).length, 0);
  await s.close();
});

const overlay = (s) => s.page.$eval('#launch-splash', (el) => ({
  hidden: el.hidden,
  running: el.hasAttribute('data-running'),
  bar: getComputedStyle(el.querySelector('.launch-splash__bar-fill')).transitionDuration,
}));
const windowHides = async (s) => (await s.calls()).filter((c) => c.kind === 'window' && c.name === 'hide').length;

test('launch: the overlay stays 5000 ms from the call, then the window hides', async () => {
  const s = await openDeck(browser, { clock: true, answers: { game_play: { pending: true } } });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  await s.emit(GAME, status('ready', { version: '1.0.0' }));
  await s.page.click('#play-btn');
  assert.deepEqual(await overlay(s), { hidden: false, running: true, bar: '5s' });
  assert.deepEqual((await s.invoked('game_play')).map((c) => c.args), [{ channel: 'live' }]);
  // The keyboard can still reach the button under the overlay: no second launch.
  await s.page.focus('#play-btn');
  await s.page.keyboard.press('Enter');
  assert.equal((await s.invoked('game_play')).length, 1);

  await s.page.clock.runFor(1200);
  await s.settle('game_play', { ok: null });
  await s.page.clock.runFor(3799);
  assert.equal((await overlay(s)).hidden, false);
  assert.equal(await windowHides(s), 0);
  await s.page.clock.runFor(1);
  assert.deepEqual(await overlay(s), { hidden: true, running: false, bar: '0s' });
  assert.equal(await windowHides(s), 1);

  // An answer after more than 5000 ms (a repair run first) ends it right away; a failed hide is logged.
  await s.page.evaluate(() => window.__fake.setAnswer('window.hide', { err: 'not permitted' }));
  await s.page.click('#play-btn');
  await s.page.clock.runFor(9000);
  assert.equal((await overlay(s)).hidden, false);
  await s.settle('game_play', { ok: null });
  await s.page.clock.runFor(0);
  await s.page.waitForFunction(() => document.getElementById('launch-splash').hidden);
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.message === 'window hide failed'));
  assert.deepEqual((await s.logs()).find((l) => l.message === 'window hide failed').fields, { error: 'not permitted' });

  // A failed launch removes the overlay at once, and the window stays.
  await s.page.click('#play-btn');
  await s.page.clock.runFor(300);
  await s.settle('game_play', { err: 'Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.' });
  await s.page.waitForFunction(() => document.getElementById('launch-splash').hidden);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'game_play failed').fields,
    { error: 'Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.', channel: 'live' });
  assert.equal(await windowHides(s), 2);
  await s.close();
});

test('launch: a game that has quit under the overlay leaves the window shown', async () => {
  const s = await openDeck(browser, { clock: true, answers: { game_play: { pending: true } } });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  const cases = [
    // [the records while the overlay is up, window hides once it is over]
    [[status('running', { version: '1.0.0', instanceId: 0 }), status('ready', { version: '1.0.0' })], 0],
    [[status('running', { version: '1.0.0', instanceId: 0 })], 1],
    // Another channel's game quitting says nothing of this one.
    [[status('running', { version: '1.0.0', instanceId: 0 }), status('ready', { version: '1.0.0' }, { channel: 'beta' })], 1],
  ];
  for (const [records, hides] of cases) {
    const before = await windowHides(s);
    await s.emit(GAME, status('ready', { version: '1.0.0' }));
    await s.page.click('#play-btn');
    await s.settle('game_play', { ok: null });
    for (const record of records) await s.emit(GAME, record);
    await s.page.clock.runFor(5000);
    await s.page.waitForFunction(() => document.getElementById('launch-splash').hidden);
    assert.equal(await windowHides(s) - before, hides, JSON.stringify(records));
  }
  assert.deepEqual((await s.logs()).filter((l) => l.message.startsWith('game ended')),
    [{ level: 'info', message: 'game ended under the launch overlay — window kept', fields: { channel: 'live' } }]);
  await s.close();
});

const toasts = (s) => s.page.$$eval('.check-toast', (els) => els.map((el) => `${el.className} | ${el.textContent}`));
const chip = (s, id) => s.page.$eval(id, (b) => [b.classList.contains('is-spinning'), b.disabled]);

test('check chip: spins 450 ms past the answer, then one toast that leaves after 3200 + 320 ms', async () => {
  const s = await openDeck(browser, { clock: true });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  // The two boot calls come first in the queue of pending answers.
  await s.settle('game_status', { ok: status('ready', { version: '1.0.0' }) });
  await s.settle('game_status', { ok: null });
  const replies = [
    [{ ok: status('ready', { version: '1.0.0' }) }, 'check-toast check-toast--ok is-in | Le jeu est à jour · v1.0.0'],
    [{ ok: status('ready') }, 'check-toast check-toast--ok is-in | Le jeu est à jour · v?'],
    [{ ok: status('update', { from: '1.0.0', to: '1.2.0', deltaBytes: 9 }) }, 'check-toast check-toast--info is-in | Mise à jour disponible : v1.0.0 → v1.2.0'],
    [{ ok: status('not-installed') }, "check-toast check-toast--info is-in | Le jeu n'est pas installé."],
    [{ ok: status('error', { message: 'manifest fetch: timeout' }) }, 'check-toast check-toast--error is-in | Échec de la vérification : manifest fetch: timeout'],
    [{ ok: status('error', { message: '' }) }, 'check-toast check-toast--error is-in | Échec de la vérification : ?'],
    [{ ok: status('verifying') }, 'check-toast check-toast--info is-in | Opération en cours…'],
    [{ ok: status('unknown') }, 'check-toast check-toast--ok is-in | Vérification terminée.'],
    [{ ok: null }, 'check-toast check-toast--ok is-in | Vérification terminée.'],
    [{ err: 'command game_status not allowed' }, 'check-toast check-toast--error is-in | Erreur : command game_status not allowed'],
  ];
  for (const [reply, want] of replies) {
    await s.page.click('#check-updates-btn');
    assert.deepEqual(await chip(s, '#check-updates-btn'), [true, true]);
    await s.page.click('#check-updates-btn', { force: true });
    await s.settle('game_status', reply);
    await s.page.clock.runFor(449);
    assert.deepEqual(await chip(s, '#check-updates-btn'), [true, true]);
    await s.page.clock.runFor(1);
    assert.deepEqual(await chip(s, '#check-updates-btn'), [false, false]);
    assert.deepEqual(await toasts(s), [want], JSON.stringify(reply));
  }
  assert.equal((await s.invoked('game_status')).length, 2 + replies.length, 'a click while spinning sends nothing');
  assert.deepEqual((await s.logs()).filter((l) => l.message === 'manual game_status failed').map((l) => l.fields),
    [{ error: 'command game_status not allowed' }]);
  await s.page.clock.runFor(3199);
  assert.equal((await toasts(s)).length, 1);
  await s.page.clock.runFor(1);
  assert.deepEqual(await toasts(s), ['check-toast check-toast--error | Erreur : command game_status not allowed']);
  await s.page.clock.runFor(320);
  assert.deepEqual(await toasts(s), []);
  await s.close();
});

test('verify chip: toast at once, the call on the active channel, a failure only logged', async () => {
  const s = await openDeck(browser, { answers: { game_verify: { pending: true } } });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length === 2);
  // An error state of a channel with nothing installed.
  await s.emit(GAME, status('error', { message: 'manifest-unreachable' }));
  await s.page.click('#verify-files-btn');
  assert.deepEqual(await toasts(s), ['check-toast check-toast--info is-in | Vérification des fichiers du jeu…']);
  assert.deepEqual(await chip(s, '#verify-files-btn'), [true, true]);
  await s.page.click('#verify-files-btn', { force: true });
  assert.deepEqual((await s.invoked('game_verify')).map((c) => c.args), [{ channel: 'live' }]);
  await s.settle('game_verify', { err: 'no installed manifest' });
  await s.page.waitForFunction(() => !document.getElementById('verify-files-btn').disabled);
  assert.deepEqual(await chip(s, '#verify-files-btn'), [false, false]);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'game_verify failed').fields, { error: 'no installed manifest', channel: 'live' });
  assert.deepEqual(await view(s), {
    state: 'error', label: 'RÉESSAYER', sub: 'CDN du jeu injoignable.', disabled: false,
    strip: null, banner: 'Mises à jour du jeu indisponibles', check: false, verify: true,
  });
  await s.close();
});
