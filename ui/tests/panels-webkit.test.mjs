// The website panels in WebKitGTK, the engine of the launcher's window, under Xvfb: the feed
// on the sign-in screen, the main screen's panels, the open notices and the message view at
// 900 x 600 and 1100 x 700 (tests/screenshots/webkit-panels-*.png). The page itself checks, in
// this engine's zoom, that the popover stands beside the bell and the background's objects at
// their fractions of the window. Skipped where Xvfb or WebKitGTK's Python bindings are missing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { settingsWith, USER } from './support/harness.mjs';
import { siteAnswers, movedTo, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './support/site.mjs';
import { SHOTS, settledWith, showInWebKit, webkitSkipReason } from './support/webkit.mjs';

const emit = (event, payload) => `window.__fake.emit(${JSON.stringify(event)}, ${JSON.stringify(payload)}); 0`;

// Runs in the page; a finding goes to the view's error list, which must stay empty.
const CHECK_PLACES = `(() => {
  const report = (what) => window.__errors.push(what);
  const bell = document.getElementById('notices-btn');
  const panel = document.getElementById('notices-panel');
  const b = bell.getBoundingClientRect();
  const p = panel.getBoundingClientRect();
  const gap = p.left - b.right;
  const scale = b.width / bell.offsetWidth;
  if (panel.hidden || panel.dataset.side !== 'right' || Math.abs(gap - 10 * scale) > 2) report('popover beside the bell: gap ' + gap + ' at ' + scale);
  if (Math.abs((p.top + p.height / 2) - (b.top + b.height / 2)) > 2) report('popover centred on the bell');
  const fx = document.querySelector('.bvbg-fx');
  const view = document.documentElement.getBoundingClientRect();
  const tables = window.brivaneBackground.OBJECTS;
  [...fx.querySelectorAll('.bvbg-obj')].forEach((o, i) => {
    const x = o.offsetLeft / fx.clientWidth;
    const y = o.offsetTop / fx.clientHeight;
    if (Math.abs(x - tables[i].x / 100) > 0.005 || Math.abs(y - tables[i].y / 100) > 0.005) report('object ' + i + ' at ' + x + ', ' + y);
  });
  if (Math.abs(fx.getBoundingClientRect().width - view.width) > 1) report('decor layer narrower than the window');
  return 0;
})()`;

// Every panel the stand-in site fills has been drawn: the feed on either screen, and the main
// screen's server chip, banner, notices and streams.
const FEED_DRAWN = "document.querySelectorAll('#feed-list > li.feed__item').length > 1";
const MAIN_DRAWN = `${FEED_DRAWN} && document.getElementById('screen-main').classList.contains('is-visible')
  && document.getElementById('server-chip').dataset.state === 'online' && !document.getElementById('status-banner').hidden
  && !document.getElementById('notices').hidden && !document.getElementById('live-streams').hidden`;

function show({ width, height, lang }) {
  return showInWebKit({
    width,
    height,
    prefix: `webkit-panels-${lang}-${width}x${height}-`,
    answers: {
      settings_get: { ok: settingsWith(lang) },
      // The view runs on the real clock.
      ...siteAnswers(movedTo(Date.now(), { news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, statusBanner: BANNER })),
    },
    steps: [
      { until: settledWith(FEED_DRAWN), shot: 'login' },
      { js: emit('auth:ready', { user: { ...USER, role: 3 } }), until: settledWith(MAIN_DRAWN), shot: 'main' },
      { js: "document.getElementById('notices-btn').click(); 0", until: settledWith("!document.getElementById('notices-panel').hidden"), shot: 'notices' },
      { js: CHECK_PLACES },
      { js: "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); document.querySelector('#feed-list > li:nth-child(2) .discord-msg__author').click(); 0", until: settledWith("!document.getElementById('message-modal').hidden"), shot: 'message' },
    ],
  });
}

const skip = webkitSkipReason();
mkdirSync(SHOTS, { recursive: true });

for (const [width, height, lang] of [[900, 600, 'es'], [1100, 700, 'en']]) {
  test(`WebKitGTK panels: ${lang} at ${width} x ${height}`, { skip, timeout: 320_000 }, () => {
    const result = show({ width, height, lang });
    assert.deepEqual(result.errors, []);
    assert.deepEqual(result.violations, []);
    assert.equal(result.shots.length, 4);
    for (const shot of result.shots) assert.ok(existsSync(shot), shot);
  });
}
