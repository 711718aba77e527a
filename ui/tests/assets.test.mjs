// The committed assets have the formats and sizes the pages and the window expect.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { UI_DIR } from './support/harness.mjs';

const ICONS = resolve(UI_DIR, '..', 'icons');

function png(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', `${path} is a PNG`);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), depth: b[24], colour: b[25] };
}

function webp(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(0, 4).toString(), 'RIFF');
  assert.equal(b.subarray(8, 12).toString(), 'WEBP');
  assert.equal(b.subarray(12, 16).toString(), 'VP8X', `${path} carries the extended header`);
  const flags = b[20];
  return { alpha: Boolean(flags & 0x10), width: b.readUIntLE(24, 3) + 1, height: b.readUIntLE(27, 3) + 1 };
}

test('pages: the font, the wordmark and the mark', () => {
  const font = readFileSync(join(UI_DIR, 'assets', 'fonts', 'inter-latin.woff2'));
  assert.equal(font.subarray(0, 4).toString(), 'wOF2');
  assert.deepEqual(png(join(UI_DIR, 'assets', 'logo-hero.png')), { width: 1600, height: 900, depth: 8, colour: 3 });
  assert.deepEqual(webp(join(UI_DIR, 'assets', 'logo-mark.webp')), { alpha: true, width: 512, height: 512 });
});

test('window: default window icon and bundle icons', () => {
  assert.equal(readFileSync(join(ICONS, 'window-icon.rgba')).length, 32 * 32 * 4);
  assert.deepEqual(png(join(ICONS, '32x32.png')), { width: 32, height: 32, depth: 8, colour: 6 });
  assert.deepEqual(png(join(ICONS, '128x128.png')), { width: 128, height: 128, depth: 8, colour: 6 });
  assert.deepEqual(png(join(ICONS, '128x128@2x.png')), { width: 256, height: 256, depth: 8, colour: 6 });
  const icns = readFileSync(join(ICONS, 'icon.icns'));
  assert.equal(icns.subarray(0, 4).toString(), 'icns');
  assert.equal(icns.readUInt32BE(4), icns.length);
  const ico = readFileSync(join(ICONS, 'icon.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 5]);
});
