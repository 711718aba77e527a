// Reads the character map of a WOFF2 font: which code points the font draws with a glyph of
// its own (formats 4 and 12 of the `cmap` table, the Windows Unicode subtables).
import { brotliDecompressSync } from 'node:zlib';

const GLYF = 10;
const LOCA = 11;
const CMAP = 0;

/** A WOFF2 UIntBase128 at `at`: [value, next offset]. */
function base128(buf, at) {
  let value = 0;
  for (let i = 0; i < 5; i += 1) {
    const byte = buf[at + i];
    if (i === 0 && byte === 0x80) throw new Error('woff2: base128 with a leading zero');
    value = value * 128 + (byte & 0x7f);
    if ((byte & 0x80) === 0) return [value, at + i + 1];
  }
  throw new Error('woff2: base128 longer than five bytes');
}

/** The uncompressed `cmap` table of a WOFF2 file. */
function cmapTable(woff2) {
  if (woff2.subarray(0, 4).toString('latin1') !== 'wOF2') throw new Error('not a WOFF2 font');
  const numTables = woff2.readUInt16BE(12);
  const compressedSize = woff2.readUInt32BE(20);
  let at = 48;
  let offset = 0;
  let cmap = null;
  for (let i = 0; i < numTables; i += 1) {
    const flags = woff2[at];
    at += 1;
    const index = flags & 0x3f;
    const version = flags >> 6;
    if (index === 63) at += 4;
    let length;
    [length, at] = base128(woff2, at);
    // glyf and loca are transformed under version 0, every other table under any other.
    const transformed = index === GLYF || index === LOCA ? version === 0 : version !== 0;
    if (transformed) [length, at] = base128(woff2, at);
    if (index === CMAP) cmap = { offset, length };
    offset += length;
  }
  if (!cmap) throw new Error('woff2: no cmap table');
  const data = brotliDecompressSync(woff2.subarray(at, at + compressedSize));
  return data.subarray(cmap.offset, cmap.offset + cmap.length);
}

function format4(t, into) {
  const segments = t.readUInt16BE(6) / 2;
  const ends = 14;
  const starts = ends + segments * 2 + 2;
  const deltas = starts + segments * 2;
  const ranges = deltas + segments * 2;
  for (let s = 0; s < segments; s += 1) {
    const end = t.readUInt16BE(ends + s * 2);
    const start = t.readUInt16BE(starts + s * 2);
    const delta = t.readUInt16BE(deltas + s * 2);
    const rangeAt = ranges + s * 2;
    const range = t.readUInt16BE(rangeAt);
    for (let c = start; c <= end && c !== 0xffff; c += 1) {
      let glyph;
      if (range === 0) glyph = (c + delta) & 0xffff;
      else {
        const raw = t.readUInt16BE(rangeAt + range + (c - start) * 2);
        glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
      }
      if (glyph !== 0) into.add(c);
    }
  }
}

function format12(t, into) {
  const groups = t.readUInt32BE(12);
  for (let g = 0; g < groups; g += 1) {
    const at = 16 + g * 12;
    const start = t.readUInt32BE(at);
    const end = t.readUInt32BE(at + 4);
    const glyph = t.readUInt32BE(at + 8);
    for (let c = start; c <= end; c += 1) if (glyph + (c - start) !== 0) into.add(c);
  }
}

/** The set of code points that the WOFF2 font `woff2` (a Buffer) maps to a glyph. */
export function mappedCodePoints(woff2) {
  const cmap = cmapTable(woff2);
  const mapped = new Set();
  const count = cmap.readUInt16BE(2);
  for (let i = 0; i < count; i += 1) {
    const platform = cmap.readUInt16BE(4 + i * 8);
    const encoding = cmap.readUInt16BE(6 + i * 8);
    const sub = cmap.subarray(cmap.readUInt32BE(8 + i * 8));
    const unicode = platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10));
    if (!unicode) continue;
    const format = sub.readUInt16BE(0);
    if (format === 4) format4(sub, mapped);
    else if (format === 12) format12(sub, mapped);
  }
  return mapped;
}
