// Check module of the chat grouping, run outside the window with `node --test`.
import test from 'node:test';
import assert from 'node:assert/strict';
import { groupDiscordMessages } from './feed-grouping.js';

const T0 = Date.parse('2026-03-01T18:00:00Z');
const at = (seconds) => new Date(T0 + seconds * 1000).toISOString();
const author = { name: 'Nyx', avatarUrl: 'https://cdn.example/nyx.png' };

/** Messages newest first, as the website sends them; `parts` are given oldest first. */
function feed(...parts) {
  return parts.map((p, i) => ({
    id: `m${i}`, channelId: 'c1', channelName: 'général', author, content: `part ${i}`,
    timestamp: at(p.at), url: `https://chat.example/m${i}`, attachments: [], embeds: [], mentions: [], ...p,
  })).map(({ at: _, ...m }) => m).reverse();
}

const ids = (entries) => entries.map((e) => e.id);

test('lists of none and one come back as new lists of the same messages', () => {
  assert.deepEqual(groupDiscordMessages([]), []);
  const one = feed({ at: 0 });
  const out = groupDiscordMessages(one);
  assert.notEqual(out, one);
  assert.equal(out[0], one[0]);
  assert.deepEqual(groupDiscordMessages(null), []);
});

test('neighbours of one author and channel merge within the gap, the bound included', () => {
  const cases = [
    ['exactly 10 s apart', [{ at: 0 }, { at: 10 }], ['m0']],
    ['10.001 s apart', [{ at: 0 }, { at: 10.001 }], ['m1', 'm0']],
    ['a chain 8 s apart', [{ at: 0 }, { at: 8 }, { at: 16 }, { at: 24 }], ['m0']],
    ['another author', [{ at: 0 }, { at: 2, author: { ...author, name: 'Ash' } }], ['m1', 'm0']],
    ['same name, another avatar', [{ at: 0 }, { at: 2, author: { name: 'Nyx', avatarUrl: null } }], ['m1', 'm0']],
    ['a null and a missing avatar', [{ at: 0, author: { name: 'Nyx', avatarUrl: null } }, { at: 2, author: { name: 'Nyx' } }], ['m1', 'm0']],
    ['two null avatars', [{ at: 0, author: { name: 'Nyx', avatarUrl: null } }, { at: 2, author: { name: 'Nyx', avatarUrl: null } }], ['m0']],
    ['another channel', [{ at: 0 }, { at: 2, channelId: 'c2' }], ['m1', 'm0']],
    ['an unparseable time between two close parts', [{ at: 0 }, { at: 1, timestamp: 'yesterday' }, { at: 2 }], ['m2', 'm1', 'm0']],
    ['a merged pair, then an hour later a lone message', [{ at: 0 }, { at: 5 }, { at: 3600 }], ['m2', 'm0']],
  ];
  for (const [name, parts, want] of cases) assert.deepEqual(ids(groupDiscordMessages(feed(...parts))), want, name);
});

test('the gap limit can be chosen', () => {
  const parts = feed({ at: 0 }, { at: 25 });
  assert.deepEqual(ids(groupDiscordMessages(parts, 30)), ['m0']);
  assert.deepEqual(ids(groupDiscordMessages(parts, 10)), ['m1', 'm0']);
});

test('a merged entry carries the oldest part and every part in posting order', () => {
  const a = { id: 'a1', url: 'https://x/a1' };
  const b = { id: 'b1', url: 'https://x/b1' };
  const parts = feed(
    { at: 0, attachments: [a], embeds: [{ title: 'E0' }], mentions: [{ token: '<@1>', label: '@Nyx' }] },
    { at: 4, content: undefined, attachments: [b], embeds: 'none', mentions: [{ token: '<@1>', label: '@Renamed' }, { token: '<@2>', label: '@Ash' }] },
    { at: 8 },
  );
  const [merged] = groupDiscordMessages(parts);
  assert.deepEqual(merged, {
    id: 'm0', channelId: 'c1', channelName: 'général', author, timestamp: at(0), url: 'https://chat.example/m0',
    content: 'part 0\n\npart 2',
    attachments: [a, b],
    embeds: [{ title: 'E0' }],
    mentions: [{ token: '<@1>', label: '@Nyx' }, { token: '<@2>', label: '@Ash' }],
  });
  // Nothing given was changed.
  assert.equal(parts[2].content, 'part 0');
  assert.deepEqual(parts[2].attachments, [a]);
});
