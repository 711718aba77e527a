// The notice centre on the main screen: the bell and its badge, the cards, opening and
// closing the popover by pointer, click, keyboard and Escape, never together with the user
// menu, and where it is placed.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, settingsWith, USER } from './support/harness.mjs';
import { siteAnswers, NOTICES } from './support/site.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

async function mainWith(notices, options = {}) {
  const s = await openShell(browser, { clock: true, ...options, answers: { auth_status: { ok: { signed_in: true, user: USER } }, ...siteAnswers({ notices }) } });
  await waitForBoot(s);
  await s.page.clock.runFor(600);
  return s;
}

const popover = (s) => s.page.evaluate(() => {
  const panel = document.getElementById('notices-panel');
  return { open: !panel.hidden, expanded: document.getElementById('notices-btn').getAttribute('aria-expanded') };
});

const local = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).toISOString();

test('bell and cards: one card per group, the badge counts groups, texts as plain text; no notice hides it all', async () => {
  const s = await mainWith({
    notices: [
      ...NOTICES.notices.map((n) => ({ ...n, disabledAt: n.disabledAt && local(2026, 1, 5, 9, 7), expiresAt: n.expiresAt && local(2026, 8, 21, 21, 30) })),
      { id: 9, system: 'event', title: '<img src=x onerror=alert(1)>', description: '  ' },
    ],
  });
  const cards = () => s.page.evaluate(() => [...document.querySelectorAll('#notices-list > li')].map((li) => [...li.children].map((c) => `${c.className}:${c.textContent}`)));
  assert.equal(await s.page.$eval('#notices', (n) => n.hidden), false);
  assert.equal(await s.page.textContent('#notices-badge'), '4');
  assert.deepEqual(await cards(), [
    ['notices__tag:Avertissement', 'notices__item-title:Crypte des Anciens', 'notices__item-when:05/01/2026 à 09h07', 'notices__item-body:Fermée le temps de corriger un problème de butin.', 'notices__item-eta:Retour prévu le 21/08/2026 à 21h30'],
    ['notices__tag:Avertissement', 'notices__item-title:Pics du Nord', 'notices__item-when:05/01/2026 à 09h07', 'notices__item-body:Zone en maintenance.', 'notices__item-count:2 éléments concernés'],
    ['notices__tag:Avertissement', 'notices__item-title:Indisponible', 'notices__item-body:Boutique en jeu indisponible.'],
    ['notices__tag:Avertissement', 'notices__item-title:<img src=x onerror=alert(1)>'],
  ]);
  assert.equal(await s.page.$$eval('#notices-list img', (i) => i.length), 0);
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.deepEqual((await cards())[0].slice(2), ['notices__item-when:01/05/2026 at 09:07', 'notices__item-body:Fermée le temps de corriger un problème de butin.', 'notices__item-eta:Back on 08/21/2026 at 21:30']);

  // An unchanged reply does not rebuild an open popover; a failed tick keeps it; none hides it.
  await s.page.$eval('#notices-btn', (b) => b.click());
  await s.page.evaluate(() => { document.querySelector('#notices-list > li').dataset.mark = 'kept'; });
  await s.page.clock.runFor(60_000);
  await s.page.evaluate(() => window.__fake.setAnswer('api_get /api/launcher/notices', { err: 'network error: timed out' }));
  await s.page.clock.runFor(60_000);
  assert.equal(await s.page.$eval('#notices-list > li', (li) => li.dataset.mark), 'kept');
  assert.equal((await popover(s)).open, true);
  await s.page.evaluate(() => window.__fake.setAnswer('api_get /api/launcher/notices', { ok: { notices: [] } }));
  await s.page.clock.runFor(60_000);
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('notices').hidden, document.getElementById('notices-badge').textContent, document.getElementById('notices-list').children.length]), [true, '', 0]);
  assert.deepEqual(await popover(s), { open: false, expanded: 'false' });
  await s.close();
});

test('popover: pointer, clicks, keyboard focus, outside clicks and Escape', async () => {
  const s = await mainWith(NOTICES);
  const bell = await s.page.$eval('#notices-btn', (b) => { const r = b.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  const away = { x: 20, y: 660 };
  await s.page.mouse.move(bell.x, bell.y);
  assert.deepEqual(await popover(s), { open: true, expanded: 'true' });
  // A click while open closes it; the next opens it again.
  await s.page.mouse.down();
  await s.page.mouse.up();
  assert.equal((await popover(s)).open, false);
  await s.page.mouse.click(bell.x, bell.y);
  assert.equal((await popover(s)).open, true);
  // Leaving closes it 220 ms later; coming back within the grace keeps it.
  await s.page.mouse.move(away.x, away.y);
  await s.page.clock.runFor(200);
  await s.page.mouse.move(bell.x, bell.y);
  await s.page.clock.runFor(400);
  assert.equal((await popover(s)).open, true);
  await s.page.mouse.move(away.x, away.y);
  await s.page.clock.runFor(219);
  assert.equal((await popover(s)).open, true);
  await s.page.clock.runFor(1);
  assert.equal((await popover(s)).open, false);
  // A click outside and Escape close it at once.
  await s.page.$eval('#notices-btn', (b) => b.click());
  await s.page.mouse.click(away.x, away.y);
  assert.equal((await popover(s)).open, false);
  await s.page.$eval('#notices-btn', (b) => b.click());
  await s.page.keyboard.press('Escape');
  assert.equal((await popover(s)).open, false);
  // A click inside the popover leaves it open.
  await s.page.$eval('#notices-btn', (b) => b.click());
  await s.page.$eval('.notices__item-title', (t) => t.click());
  assert.equal((await popover(s)).open, true);
  await s.page.keyboard.press('Escape');
  // Keyboard focus opens it; focus moving on closes it after the grace.
  await s.page.focus('#user-menu-toggle');
  await s.page.keyboard.press('Tab');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'notices-btn');
  assert.equal((await popover(s)).open, true);
  await s.page.keyboard.press('Tab');
  await s.page.clock.runFor(220);
  assert.equal((await popover(s)).open, false);
  await s.close();
});

test('popover and user menu: opening one closes the other; a click outside or Escape closes either', async () => {
  const s = await mainWith(NOTICES);
  const open = () => s.page.evaluate(() => ({
    notices: !document.getElementById('notices-panel').hidden,
    menu: !document.getElementById('user-menu').hidden,
  }));
  const click = (selector) => s.page.$eval(selector, (e) => e.click());
  await click('#user-menu-toggle');
  assert.deepEqual(await open(), { notices: false, menu: true });
  await click('#notices-btn');
  assert.deepEqual(await open(), { notices: true, menu: false });
  assert.equal(await s.page.$eval('#user-menu-toggle', (t) => t.getAttribute('aria-expanded')), 'false');
  await click('#user-menu-toggle');
  assert.deepEqual(await open(), { notices: false, menu: true });
  assert.equal((await popover(s)).expanded, 'false');
  await click('#user-menu-toggle');

  // Either closes on a click outside, also on one whose own handler stops it, and on Escape.
  await s.page.evaluate(() => {
    const stopper = document.createElement('button');
    stopper.id = 'stopper';
    stopper.addEventListener('click', (event) => event.stopPropagation());
    document.getElementById('screen-main').append(stopper);
  });
  for (const [opener, close] of [
    ['#user-menu-toggle', () => s.page.mouse.click(20, 660)],
    ['#user-menu-toggle', () => click('#stopper')],
    ['#user-menu-toggle', () => s.page.keyboard.press('Escape')],
    ['#notices-btn', () => click('#stopper')],
    ['#notices-btn', () => s.page.keyboard.press('Escape')],
  ]) {
    await click(opener);
    assert.notDeepEqual(await open(), { notices: false, menu: false }, opener);
    await close();
    assert.deepEqual(await open(), { notices: false, menu: false }, `${opener} then ${close}`);
  }
  await s.close();
});

/** The popover's place in the page's own pixels, and the bell's middle in the same units. */
function placement() {
  const panel = document.getElementById('notices-panel');
  const bell = document.getElementById('notices-btn');
  const r = bell.getBoundingClientRect();
  const scale = r.width / bell.offsetWidth;
  return {
    side: panel.dataset.side,
    left: parseFloat(panel.style.left),
    top: parseFloat(panel.style.top),
    width: panel.offsetWidth,
    height: panel.offsetHeight,
    arrow: parseFloat(panel.style.getPropertyValue('--notices-arrow-top')),
    bellLeft: r.left / scale,
    bellRight: r.right / scale,
    bellMiddle: (r.top + r.height / 2) / scale,
    windowWidth: document.documentElement.getBoundingClientRect().width / scale,
    windowHeight: document.documentElement.getBoundingClientRect().height / scale,
  };
}

test('placement: right of the bell and centred on it, left when only that fits, pushed inside, below the title bar', async () => {
  const many = { notices: Array.from({ length: 12 }, (_, i) => ({ id: i, system: 's', title: `Fermeture ${i}`, description: 'Une description assez longue pour prendre deux lignes dans la carte.' })) };
  for (const viewport of [{ width: 900, height: 600 }, { width: 1100, height: 700 }]) {
    const s = await mainWith(NOTICES, { viewport });
    await s.page.$eval('#notices-btn', (b) => b.click());
    let p = await s.page.evaluate(placement);
    assert.equal(p.side, 'right');
    assert.ok(Math.abs(p.left - (p.bellRight + 10)) <= 1, JSON.stringify(p));
    assert.ok(Math.abs(p.top + p.height / 2 - p.bellMiddle) <= 1, JSON.stringify(p));
    assert.ok(Math.abs(p.arrow - (p.bellMiddle - p.top)) <= 1);
    // The bell near the right edge: the popover goes to its left.
    await s.page.addStyleTag({ content: '.notices { left: 480px; }' });
    await s.page.$eval('#notices-btn', (b) => { b.click(); b.click(); });
    p = await s.page.evaluate(placement);
    assert.equal(p.side, 'left', JSON.stringify(p));
    assert.ok(Math.abs(p.left + p.width - (p.bellLeft - 10)) <= 1, JSON.stringify(p));
    // Fitting on neither side: it stays right, pushed inside the window.
    await s.page.addStyleTag({ content: '.notices__panel { width: 1200px; }' });
    await s.page.$eval('#notices-btn', (b) => { b.click(); b.click(); });
    p = await s.page.evaluate(placement);
    assert.deepEqual([p.side, p.left], ['right', Math.round(Math.max(12, p.windowWidth - 12 - p.width))]);
    await s.close();
  }
  // A popover taller than the room keeps its top at 32 + 12, its pointer within its edges.
  const s = await mainWith(many, { viewport: { width: 1100, height: 420 } });
  await s.page.$eval('#notices-btn', (b) => b.click());
  const p = await s.page.evaluate(placement);
  assert.equal(p.top, 44);
  assert.ok(p.top + p.height <= p.windowHeight - 12 + 1, JSON.stringify(p));
  assert.ok(p.arrow >= 16 && p.arrow <= p.height - 16);
  await s.close();
});
