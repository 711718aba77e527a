// Check module of the live-stream rules, run outside the window with `node --test`.
import test from 'node:test';
import assert from 'node:assert/strict';
import { normalizeStreams, streamsSignature, MAX_STREAMS, STREAM_ORIGIN } from './streams.js';

test('cleaning keeps the fields read and builds the address from the slug', () => {
  const [stream] = normalizeStreams({
    streams: [{
      slug: '  Lunvar_TV ', username: '  Lunvar TV ', title: ' Raid du soir ', viewerCount: 41.8,
      thumbnailUrl: 'HTTPS://img.example/t.jpg', avatarUrl: 'https://img.example/a.png',
      url: 'javascript:alert(1)', category: 'MMO', startedAt: '2026-01-01T00:00:00Z',
    }],
  });
  assert.deepEqual(stream, {
    slug: 'lunvar_tv', username: 'Lunvar TV', title: 'Raid du soir', viewerCount: 41,
    thumbnailUrl: 'HTTPS://img.example/t.jpg', avatarUrl: 'https://img.example/a.png', url: `${STREAM_ORIGIN}/lunvar_tv`,
  });
});

test('rows and fields of the wrong shape clean to nothing or to defaults', () => {
  for (const reply of [null, undefined, {}, { streams: 'live' }, { streams: [null, 3, {}] }]) assert.deepEqual(normalizeStreams(reply), []);
  const rows = normalizeStreams({
    streams: [
      { slug: 'two words' },
      { slug: 'x'.repeat(26) },
      { slug: 'é' },
      { slug: 'solo', username: '', title: null, viewerCount: 'many', thumbnailUrl: 'http://img.example/t.jpg', avatarUrl: 'data:image/png;base64,AAAA' },
      { slug: 'count', viewerCount: '12' },
      { slug: 'minus', viewerCount: -4 },
      { slug: 'inf', viewerCount: Infinity },
    ],
  });
  assert.deepEqual(rows.map((s) => [s.slug, s.username, s.title, s.viewerCount, s.thumbnailUrl, s.avatarUrl]), [
    ['solo', 'solo', '', 0, null, null],
    ['count', 'count', '', 12, null, null],
    ['minus', 'minus', '', 0, null, null],
    ['inf', 'inf', '', 0, null, null],
  ]);
  const many = normalizeStreams({ streams: Array.from({ length: 15 }, (_, i) => ({ slug: `s${i}` })) });
  assert.equal(many.length, MAX_STREAMS);
  assert.equal(many[9].slug, 's9');
});

test('signature follows the viewer count and the title; empty for no stream', () => {
  const base = normalizeStreams({ streams: [{ slug: 'a', title: 'T', viewerCount: 5, avatarUrl: 'https://i/a.png' }] });
  const same = normalizeStreams({ streams: [{ slug: 'a', title: 'T', viewerCount: 5, avatarUrl: 'https://i/a.png' }] });
  assert.equal(streamsSignature(base), streamsSignature(same));
  assert.notEqual(streamsSignature(base), streamsSignature([{ ...base[0], viewerCount: 6 }]));
  assert.notEqual(streamsSignature(base), streamsSignature([{ ...base[0], title: 'T2' }]));
  assert.notEqual(streamsSignature(base), streamsSignature([{ ...base[0], avatarUrl: null }]));
  assert.equal(streamsSignature([]), '');
  // A title that looks like the fields after it cannot make two lists read alike.
  const sly = [{ ...base[0], title: 'T:0:1', thumbnailUrl: null, avatarUrl: null }];
  const plain = [{ ...base[0], title: 'T', thumbnailUrl: null, avatarUrl: 'https://i/a.png' }];
  assert.notEqual(streamsSignature(sly), streamsSignature(plain));
});
