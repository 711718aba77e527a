/* The animated background: drifting game objects in three depth tiers, egg shooting stars
 * with glowing tails, and a favicon star that ends in an explosion. A self-contained bundle
 * (this script, background.css and the decor images); it takes no input and never takes
 * pointer input. Every class, keyframe name and custom property begins with "bvbg-".
 *
 * Loaded as a deferred classic script, it mounts itself on the page body; the attribute
 * data-asset-base names the folder of the decor images, data-no-automount turns that off.
 * window.brivaneBackground.mount(options) mounts it by hand and answers an unmount function.
 */
(function () {
  'use strict';

  // x and y place an icon's top-left corner in hundredths of the window; the delays are
  // negative so that every icon starts mid-cycle. Far tier, then mid tier, then near tier.
  const OBJECTS = Object.freeze([
    { file: '12144', x: 6, y: 14, size: 32, opacity: 0.18, blur: 1.4, pattern: 'a', cycle: 88, delay: -12 },
    { file: '15711', x: 92, y: 18, size: 30, opacity: 0.16, blur: 1.6, pattern: 'b', cycle: 96, delay: -38 },
    { file: '42026', x: 36, y: 86, size: 30, opacity: 0.15, blur: 1.5, pattern: 'c', cycle: 82, delay: -22 },
    { file: '303907', x: 78, y: 78, size: 32, opacity: 0.18, blur: 1.4, pattern: 'a', cycle: 92, delay: -55 },
    { file: '12145', x: 18, y: 32, size: 42, opacity: 0.26, blur: 0.5, pattern: 'b', cycle: 62, delay: -18 },
    { file: '24955', x: 84, y: 44, size: 44, opacity: 0.30, blur: 0.4, pattern: 'c', cycle: 58, delay: -8 },
    { file: '33006', x: 50, y: 22, size: 40, opacity: 0.24, blur: 0.6, pattern: 'a', cycle: 70, delay: -45 },
    { file: '38677', x: 12, y: 64, size: 46, opacity: 0.28, blur: 0.3, pattern: 'b', cycle: 64, delay: -28 },
    { file: '57207', x: 66, y: 62, size: 44, opacity: 0.30, blur: 0.4, pattern: 'c', cycle: 66, delay: -14 },
    { file: '83023', x: 28, y: 50, size: 42, opacity: 0.26, blur: 0.5, pattern: 'a', cycle: 72, delay: -34 },
    { file: '42044', x: 8, y: 42, size: 58, opacity: 0.36, blur: 0, pattern: 'c', cycle: 46, delay: -6 },
    { file: '50099', x: 90, y: 30, size: 54, opacity: 0.34, blur: 0, pattern: 'a', cycle: 50, delay: -24 },
    { file: '50460', x: 44, y: 70, size: 60, opacity: 0.40, blur: 0, pattern: 'b', cycle: 44, delay: -16 },
    { file: '82074', x: 72, y: 12, size: 52, opacity: 0.32, blur: 0, pattern: 'c', cycle: 48, delay: -36 },
    { file: '12787', x: 22, y: 84, size: 56, opacity: 0.38, blur: 0, pattern: 'a', cycle: 42, delay: -2 },
  ].map(Object.freeze));

  // dy is the vertical travel in hundredths of the window height, used for the tail's angle;
  // the colour tints the halo and the tail.
  const EGG_SHOTS = Object.freeze([
    { file: '23001', dy: 38, delay: -1.0, color: [250, 189, 22], cycle: 15.6 },
    { file: '23002', dy: 54, delay: -2.0, color: [230, 250, 15], cycle: 20.8 },
    { file: '23004', dy: -32, delay: -1.5, color: [152, 18, 7], cycle: 13 },
    { file: '23012', dy: -42, delay: -3.0, color: [243, 189, 59], cycle: 26 },
    { file: '23015', dy: 96, delay: -10.0, color: [196, 141, 55], cycle: 18.2 },
    { file: '23032', dy: -80, delay: -13.0, color: [109, 97, 72], cycle: 23.4 },
  ].map((shot) => Object.freeze({ ...shot, color: Object.freeze(shot.color) })));

  const EGG_DX = 126;
  const FAV_DX = 78;
  const FAV_DY = 24;
  const FAV_CYCLE = '48s';

  function span(className) {
    const node = document.createElement('span');
    node.className = className;
    return node;
  }

  function image(src, size, className) {
    const img = document.createElement('img');
    if (className) img.className = className;
    img.src = src;
    img.alt = '';
    img.width = size;
    img.height = size;
    img.loading = 'lazy';
    img.decoding = 'async';
    return img;
  }

  function timed(node, cycle, delay) {
    node.style.animationDuration = cycle;
    node.style.animationDelay = delay;
    return node;
  }

  function buildObject(o, base) {
    const node = timed(span(`bvbg-obj bvbg-obj-${o.pattern}`), `${o.cycle}s`, `${o.delay}s`);
    node.style.left = `calc(var(--bvbg-vw, 1vw) * ${o.x})`;
    node.style.top = `calc(var(--bvbg-vh, 1vh) * ${o.y})`;
    node.style.width = `${o.size}px`;
    node.style.height = `${o.size}px`;
    node.style.opacity = String(o.opacity);
    node.style.filter = o.blur > 0 ? `blur(${o.blur}px)` : 'none';
    node.append(image(`${base}objects/${o.file}.webp`, o.size));
    return node;
  }

  function buildEgg(shot, number, base, rotations) {
    const egg = timed(span(`bvbg-egg bvbg-shoot-${number}`), `${shot.cycle}s`, `${shot.delay}s`);
    egg.style.setProperty('--bvbg-egg-rgb', shot.color.join(', '));
    const rot = span('bvbg-egg-rot');
    rot.append(span('bvbg-egg-tail'), image(`${base}eggs/${shot.file}.webp`, 31));
    egg.append(span('bvbg-egg-halo'), rot);
    rotations.push({ node: rot, dx: EGG_DX, dy: shot.dy });
    return egg;
  }

  function buildFavStar(base, favDelay, rotations) {
    const star = timed(span('bvbg-fav-star'), FAV_CYCLE, favDelay);
    const body = timed(span('bvbg-fav-body'), FAV_CYCLE, favDelay);
    const rot = span('bvbg-fav-rot');
    rot.append(span('bvbg-egg-tail'), image(`${base}favicon-star.webp`, 44, 'bvbg-fav-img'));
    body.append(span('bvbg-egg-halo'), rot);
    const explosion = timed(span('bvbg-fav-explosion'), FAV_CYCLE, favDelay);
    explosion.setAttribute('aria-hidden', 'true');
    star.append(body, explosion);
    rotations.push({ node: rot, dx: FAV_DX, dy: FAV_DY });
    return star;
  }

  function buildDecor(base, favDelay, rotations) {
    const fx = document.createElement('div');
    fx.className = 'bvbg-fx';
    fx.setAttribute('aria-hidden', 'true');
    for (const o of OBJECTS) fx.append(buildObject(o, base));
    const stars = span('bvbg-egg-stars');
    EGG_SHOTS.forEach((shot, i) => stars.append(buildEgg(shot, i + 1, base, rotations)));
    stars.append(buildFavStar(base, favDelay, rotations));
    fx.append(stars);
    return fx;
  }

  /** Turns every tail along its path across a window of w by h. */
  function aim(rotations, w, h) {
    for (const { node, dx, dy } of rotations) {
      const angle = (Math.atan2(dy * h, dx * w) * 180) / Math.PI;
      node.style.transform = `rotate(${angle.toFixed(2)}deg)`;
    }
  }

  function mount(options) {
    const o = options || {};
    const host = o.host || document.body;
    let base = typeof o.assetBase === 'string' ? o.assetBase : './assets/decor/';
    if (!base.endsWith('/')) base += '/';
    const favDelay = typeof o.favDelay === 'string' ? o.favDelay : '-10s';

    const aurora = document.createElement('div');
    aurora.className = 'bvbg-aurora';
    aurora.setAttribute('aria-hidden', 'true');
    host.insertBefore(aurora, host.firstChild);
    const rotations = [];
    const fx = buildDecor(base, favDelay, rotations);
    aurora.after(fx);

    let frame = 0;
    let last = null;
    // The window's hundredths as lengths of the page: a page zoomed as a whole scales viewport
    // units in some engines, and positions must stay fractions of the window in all of them.
    // The decor layer covers the window, so its client size is the layout viewport in the
    // page's own pixels whatever the engine reports for the root.
    function update() {
      frame = 0;
      const w = fx.clientWidth;
      const h = fx.clientHeight;
      if (!w || !h || (last && last.w === w && last.h === h)) return;
      last = { w, h };
      host.style.setProperty('--bvbg-vw', `${w / 100}px`);
      host.style.setProperty('--bvbg-vh', `${h / 100}px`);
      aim(rotations, w, h);
    }
    function schedule() {
      if (frame) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(update);
    }
    aim(rotations, 16, 9);
    update();
    window.addEventListener('resize', schedule);
    window.addEventListener('orientationchange', schedule);

    return function unmount() {
      window.removeEventListener('resize', schedule);
      window.removeEventListener('orientationchange', schedule);
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      aurora.remove();
      fx.remove();
      host.style.removeProperty('--bvbg-vw');
      host.style.removeProperty('--bvbg-vh');
    };
  }

  window.brivaneBackground = Object.freeze({ mount, OBJECTS, EGG_SHOTS });

  const self = document.currentScript
    || Array.from(document.getElementsByTagName('script')).find((s) => /background\.js(\?[^#]*)?$/.test(s.src));
  if (self && self.hasAttribute('data-no-automount')) return;
  const options = {};
  if (self && self.hasAttribute('data-asset-base')) options.assetBase = self.getAttribute('data-asset-base');
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => mount(options), { once: true });
  } else {
    mount(options);
  }
}());
