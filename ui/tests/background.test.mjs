// The animated background: its decor files, the layers it mounts, positions that stay fractions
// of the window in a zoomed page, the tails' angles and resizes, the favicon star's timeline,
// reduced motion in the launcher and on its own, and the render pause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, UI_DIR } from './support/harness.mjs';

const DECOR = join(UI_DIR, 'assets', 'background', 'assets', 'decor');
const DEMO = '/assets/background/background.html';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

function webp(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(0, 4).toString() + b.subarray(8, 16).toString(), 'RIFFWEBPVP8X', path);
  return { alpha: Boolean(b[20] & 0x10), width: b.readUIntLE(24, 3) + 1, height: b.readUIntLE(27, 3) + 1 };
}

test('decor files: WebP with alpha in the sizes the bundle shows', () => {
  const objects = readdirSync(join(DECOR, 'objects')).sort();
  assert.equal(objects.length, 15);
  for (const f of objects) assert.deepEqual(webp(join(DECOR, 'objects', f)), { alpha: true, width: 60, height: 60 }, f);
  for (const f of readdirSync(join(DECOR, 'eggs'))) {
    const size = f === '23015.webp' ? 52 : 60;
    assert.deepEqual(webp(join(DECOR, 'eggs', f)), { alpha: true, width: size, height: size }, f);
  }
  assert.deepEqual(webp(join(DECOR, 'favicon-star.webp')), { alpha: true, width: 88, height: 88 });
  assert.deepEqual(webp(join(DECOR, 'explosion.webp')), { alpha: true, width: 5920, height: 116 });
});

/** Runs in the page: what the mounted bundle is made of and where it stands. */
function layers() {
  const body = document.body;
  const fx = document.querySelector('.bvbg-fx');
  const bg = window.brivaneBackground;
  const zoom = Number(document.documentElement.style.zoom || 1);
  const objects = [...fx.querySelectorAll('.bvbg-obj')];
  const w = fx.clientWidth;
  const h = fx.clientHeight;
  return {
    order: [body.children[0].className, body.children[1].className],
    hidden: [body.children[0].getAttribute('aria-hidden'), fx.getAttribute('aria-hidden')],
    objects: objects.map((o) => o.className),
    images: [...fx.querySelectorAll('img')].map((i) => [i.getAttribute('src'), i.naturalWidth > 0]),
    // Where each object stands, as a fraction of the window, against its table entry.
    placed: objects.map((o, i) => [
      Math.abs((o.offsetLeft * zoom) / innerWidth - bg.OBJECTS[i].x / 100) < 0.005,
      Math.abs((o.offsetTop * zoom) / innerHeight - bg.OBJECTS[i].y / 100) < 0.005,
    ]),
    angles: [...fx.querySelectorAll('.bvbg-egg-rot, .bvbg-fav-rot')].map((r) => parseFloat(r.style.transform.slice('rotate('.length))),
    want: [...bg.EGG_SHOTS.map((e) => [126, e.dy]), [78, 24]].map(([dx, dy]) => Number(((Math.atan2(dy * h, dx * w) * 180) / Math.PI).toFixed(2))),
    eggs: fx.querySelectorAll('.bvbg-egg-stars > .bvbg-egg').length,
    explosion: fx.querySelector('.bvbg-fav-star > .bvbg-fav-explosion').getAttribute('aria-hidden'),
    pointer: getComputedStyle(fx).pointerEvents,
    stacking: getComputedStyle(fx).zIndex,
  };
}

test('in the launcher: both layers first in the body, every image loaded, positions and tails true to the window', async () => {
  for (const viewport of [{ width: 900, height: 600 }, { width: 2000, height: 1400 }]) {
    const s = await openShell(browser, { viewport });
    await waitForBoot(s);
    await s.page.waitForFunction(() => [...document.querySelectorAll('.bvbg-fx img')].every((i) => i.complete));
    const got = await s.page.evaluate(layers);
    assert.deepEqual(got.order, ['bvbg-aurora', 'bvbg-fx']);
    assert.deepEqual(got.hidden, ['true', 'true']);
    assert.deepEqual(got.objects.slice(0, 3), ['bvbg-obj bvbg-obj-a', 'bvbg-obj bvbg-obj-b', 'bvbg-obj bvbg-obj-c']);
    assert.equal(got.images.length, 15 + 6 + 1);
    for (const [src, loaded] of got.images) {
      assert.match(src, /^\.\/assets\/background\/assets\/decor\/(objects|eggs)?\/?[\w-]+\.webp$/);
      assert.ok(loaded, src);
    }
    assert.deepEqual(got.placed, got.placed.map(() => [true, true]), `${viewport.width} x ${viewport.height}`);
    assert.deepEqual(got.angles, got.want);
    assert.deepEqual([got.eggs, got.explosion, got.pointer, got.stacking], [6, 'true', 'none', 'auto']);
    assert.deepEqual(s.outside, []);
    await s.close();
  }
});

test('a resize re-aims every tail on the next frame; one that keeps the size changes nothing', async () => {
  const s = await openShell(browser, { viewport: { width: 1100, height: 700 } });
  await waitForBoot(s);
  const before = await s.page.evaluate(layers);
  await s.page.setViewportSize({ width: 1100, height: 900 });
  await s.page.waitForFunction((old) => parseFloat(document.querySelector('.bvbg-egg-rot').style.transform.slice(7)) !== old, before.angles[0]);
  const after = await s.page.evaluate(layers);
  assert.deepEqual(after.angles, after.want);
  assert.notDeepEqual(after.angles, before.angles);
  await s.page.evaluate(() => {
    document.querySelector('.bvbg-egg-rot').style.transform = 'rotate(1deg)';
    window.dispatchEvent(new Event('resize'));
  });
  await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await s.page.$eval('.bvbg-egg-rot', (r) => r.style.transform), 'rotate(1deg)');
  await s.close();
});

test('mounted by hand: a zero-size viewport keeps the 16:9 angles, the asset folder gains its "/", unmount removes all', async () => {
  const s = await openShell(browser, { path: DEMO, withoutApi: true });
  const got = await s.page.evaluate(() => {
    const host = document.createElement('div');
    document.body.append(host);
    // A layer of no size, as in a window not laid out yet.
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 0 });
    const unmount = window.brivaneBackground.mount({ host, assetBase: './assets/decor', favDelay: '-3s' });
    const rot = host.querySelector('.bvbg-egg-rot');
    const atMount = rot.style.transform;
    delete HTMLElement.prototype.clientWidth;
    const first = host.querySelector('.bvbg-obj img').getAttribute('src');
    const delays = [...host.querySelectorAll('.bvbg-fav-star, .bvbg-fav-body, .bvbg-fav-explosion')].map((e) => e.style.animationDelay);
    return new Promise((resolve) => {
      window.dispatchEvent(new Event('resize'));
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const resized = rot.style.transform;
        unmount();
        const left = host.children.length;
        rot.style.transform = 'none';
        window.dispatchEvent(new Event('resize'));
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ atMount, resized, first, delays, left, later: rot.style.transform })));
      }));
    });
  });
  assert.equal(got.atMount, `rotate(${Number(((Math.atan2(38 * 9, 126 * 16) * 180) / Math.PI).toFixed(2))}deg)`);
  assert.notEqual(got.resized, got.atMount);
  assert.equal(got.first, './assets/decor/objects/12144.webp');
  assert.deepEqual(got.delays, ['-3s', '-3s', '-3s']);
  assert.equal(got.left, 0);
  assert.equal(got.later, 'none', 'no listener is left behind');
  // The demonstration page mounted itself once, from its own folder.
  assert.equal(await s.page.$$eval('body > .bvbg-fx', (l) => l.length), 1);
  assert.equal(await s.page.$eval('body > .bvbg-fx .bvbg-obj img', (i) => i.complete && i.naturalWidth), 60);
  await s.close();
});

test('the favicon star: explodes 2 s after mounting and every 48 s, never at the same time as its glow', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  const frames = await s.page.evaluate(() => {
    const parts = ['.bvbg-fav-star', '.bvbg-fav-body', '.bvbg-fav-explosion'].map((sel) => document.querySelector(sel));
    const animations = parts.flatMap((p) => p.getAnimations());
    for (const a of animations) a.pause();
    const at = (ms) => {
      for (const a of animations) a.currentTime = ms;
      const [star, body, boom] = parts.map((p) => getComputedStyle(p));
      return { glow: Number(body.opacity), boom: Number(boom.opacity), sheet: boom.backgroundPosition, moved: star.transform !== 'none' };
    };
    return {
      names: animations.map((a) => `${a.animationName} ${a.effect.getTiming().duration}`),
      frames: [1000, 1500, 1990, 2010, 2500, 2990, 3010, 50_010, 50_500].map(at),
    };
  });
  assert.deepEqual(frames.names, ['bvbg-shoot-fav 48000', 'bvbg-fav-img-visible 48000', 'bvbg-fav-explode-visible 48000', 'bvbg-fav-explode-steps 48000']);
  const [flying, still, arriving, boom, mid, late, over, again, againMid] = frames.frames;
  assert.equal(flying.glow, 1);
  assert.equal(still.glow, 1);
  assert.equal(arriving.boom, 0);
  assert.deepEqual([boom.glow, boom.boom], [0, 1]);
  assert.equal(mid.sheet, '-3040px 0px', 'half way: the seventeenth step after the third frame');
  assert.equal(late.boom, 1);
  assert.deepEqual([over.glow, over.boom], [0, 0]);
  assert.deepEqual([again.glow, again.boom, againMid.sheet], [0, 1, '-3040px 0px']);
  await s.close();
});

const motion = (s) => s.page.evaluate(() => {
  const style = (sel) => getComputedStyle(document.querySelector(sel));
  return {
    objects: ['.bvbg-obj-a', '.bvbg-obj-b', '.bvbg-obj-c'].map((sel) => style(sel).animationName),
    eggs: [...document.querySelectorAll('.bvbg-egg')].map((e) => getComputedStyle(e).animationName),
    star: ['.bvbg-fav-star', '.bvbg-fav-body', '.bvbg-fav-explosion'].map((sel) => style(sel).animationName),
    stars: style('.bvbg-egg-stars').display,
  };
});

test('reduced motion: the launcher keeps the background moving; the bundle alone stands still', async () => {
  const moving = {
    objects: ['bvbg-drift-a', 'bvbg-drift-b', 'bvbg-drift-c'],
    eggs: [1, 2, 3, 4, 5, 6].map((n) => `bvbg-shoot-${n}`),
    star: ['bvbg-shoot-fav', 'bvbg-fav-img-visible', 'bvbg-fav-explode-visible, bvbg-fav-explode-steps'],
    stars: 'block',
  };
  const launcher = await openShell(browser, { reducedMotion: 'reduce' });
  await waitForBoot(launcher);
  assert.deepEqual(await motion(launcher), moving);
  // The render pause stops it where it is and hides the comets; the drifting objects stay.
  await launcher.focus(false);
  const paused = await launcher.page.evaluate(() => [
    getComputedStyle(document.querySelector('.bvbg-obj')).animationPlayState,
    getComputedStyle(document.querySelector('.bvbg-egg-stars')).visibility,
    getComputedStyle(document.querySelector('.bvbg-obj')).visibility,
  ]);
  assert.deepEqual(paused, ['paused', 'hidden', 'visible']);
  await launcher.close();

  const alone = await openShell(browser, { path: DEMO, withoutApi: true, reducedMotion: 'reduce' });
  await alone.page.waitForSelector('.bvbg-fx', { state: 'attached' });
  assert.deepEqual(await motion(alone), { objects: ['none', 'none', 'none'], eggs: Array(6).fill('none'), star: ['none', 'none', 'none'], stars: 'none' });
  await alone.close();
  const demo = await openShell(browser, { path: DEMO, withoutApi: true });
  await demo.page.waitForSelector('.bvbg-fx', { state: 'attached' });
  assert.deepEqual(await motion(demo), moving);
  assert.deepEqual(demo.consoleErrors, []);
  await demo.close();
});
