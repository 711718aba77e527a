// Check module of the notice rules, run outside the window with `node --test`.
import test from 'node:test';
import assert from 'node:assert/strict';
import { badgeLabel, normalizeNotices, groupNotices, noticesSignature, formatNoticeStamp, applyStamp } from './notices.js';

test('badge: whole counts from 1 to 99, "99+" above, empty for anything else', () => {
  const cases = [
    [0, ''], [-3, ''], [1, '1'], [12, '12'], [99, '99'], [100, '99+'], [4000, '99+'], [3.7, '3'], [0.4, ''],
    [undefined, ''], [null, ''], [NaN, ''], ['7', ''], [Infinity, ''], [-Infinity, ''],
  ];
  for (const [count, want] of cases) assert.equal(badgeLabel(count), want, String(count));
});

test('cleaning: shapes that are not a list give nothing; fields of the wrong type take their defaults', () => {
  for (const reply of [null, undefined, {}, { notices: 'x' }, { notices: {} }]) assert.deepEqual(normalizeNotices(reply), []);
  const rows = normalizeNotices({
    notices: [
      { id: 4, system: 'dungeon', target: 'crypt', title: '  Crypte  ', disabledAt: '2026-08-21T19:30:00Z', expiresAt: null },
      { description: 'seulement une description' },
      { title: ' \t ', description: '\n ' },
      { id: '5', system: 7, title: 'Arène', description: { html: '<b>' }, disabledAt: 12, expiresAt: 13 },
      null,
      42,
    ],
  });
  assert.deepEqual(rows, [
    { id: 4, system: 'dungeon', target: 'crypt', title: 'Crypte', description: '', disabledAt: '2026-08-21T19:30:00Z', expiresAt: null },
    { id: null, system: '', target: '', title: '', description: 'seulement une description', disabledAt: null, expiresAt: null },
    { id: null, system: '', target: '', title: 'Arène', description: '', disabledAt: null, expiresAt: null },
  ]);
});

test('grouping: one card per system, words and expiry; dated from its earliest row; first-row order', () => {
  const row = (over) => ({ id: 1, system: 'zone', target: 't', title: 'Zone fermée', description: 'Travaux', disabledAt: null, expiresAt: null, ...over });
  const groups = groupNotices([
    row({ id: 1, target: 'a', disabledAt: '2026-05-02T10:00:00Z' }),
    row({ id: 2, system: 'dungeon' }),
    row({ id: 3, target: 'b', disabledAt: '2026-05-01T10:00:00Z' }),
    row({ id: 4, expiresAt: '2026-06-01T00:00:00Z' }),
    row({ id: 5, target: 'c' }),
  ]);
  assert.deepEqual(groups.map((g) => [g.id, g.system, g.expiresAt, g.count, g.disabledAt]), [
    [1, 'zone', null, 3, '2026-05-01T10:00:00Z'],
    [2, 'dungeon', null, 1, null],
    [4, 'zone', '2026-06-01T00:00:00Z', 1, null],
  ]);
  // A group without a date takes the first one a later row brings.
  assert.equal(groupNotices([row({}), row({ disabledAt: '2026-01-01T00:00:00Z' })])[0].disabledAt, '2026-01-01T00:00:00Z');
  // Texts that only differ in where a separator falls stay apart.
  assert.equal(groupNotices([row({ title: 'a|b', description: 'c' }), row({ title: 'a', description: 'b|c' })]).length, 2);
  assert.deepEqual(groupNotices([]), []);
  // The rows given are left as they were.
  const given = [row({}), row({})];
  groupNotices(given);
  assert.equal(Object.hasOwn(given[0], 'count'), false);
});

test('signature: equal lists read alike; a title, an expiry or another notice changes it', () => {
  const list = normalizeNotices({ notices: [{ id: 1, title: 'A', expiresAt: '2026-06-01T00:00:00Z' }, { id: 2, title: 'B' }] });
  const again = normalizeNotices({ notices: [{ id: 1, title: 'A', expiresAt: '2026-06-01T00:00:00Z' }, { id: 2, title: 'B' }] });
  assert.equal(noticesSignature(list), noticesSignature(again));
  assert.notEqual(noticesSignature(list), noticesSignature([{ ...list[0], title: 'A2' }, list[1]]));
  assert.notEqual(noticesSignature(list), noticesSignature([{ ...list[0], expiresAt: '2026-06-02T00:00:00Z' }, list[1]]));
  assert.notEqual(noticesSignature(list), noticesSignature([...list, { ...list[1], id: 3 }]));
  assert.equal(noticesSignature([]), '');
  const a = normalizeNotices({ notices: [{ id: 1, title: 'a:b', description: 'c' }] });
  const b = normalizeNotices({ notices: [{ id: 1, title: 'a', description: 'b:c' }] });
  assert.notEqual(noticesSignature(a), noticesSignature(b));
});

test('dates: parts in local time, filled into the language pattern', () => {
  for (const value of [null, undefined, '', 'soon', 1767600000000]) assert.equal(formatNoticeStamp(value), null, String(value));
  const evening = formatNoticeStamp(new Date(2026, 7, 21, 21, 30).toISOString());
  assert.deepEqual(evening, { day: '21', month: '08', year: '2026', hour: '21', minute: '30' });
  const morning = formatNoticeStamp(new Date(2026, 0, 5, 9, 7).toISOString());
  assert.deepEqual(morning, { day: '05', month: '01', year: '2026', hour: '09', minute: '07' });
  assert.equal(applyStamp('{day}/{month}/{year} à {hour}h{minute}', evening), '21/08/2026 à 21h30');
  assert.equal(applyStamp('{month}/{day}/{year} at {hour}:{minute}', evening), '08/21/2026 at 21:30');
  assert.equal(applyStamp('{day}/{month}/{year}', null), '');
  assert.equal(applyStamp(undefined, evening), '');
  // Only the first of each placeholder is filled; a "$" in a part is taken as it is.
  assert.equal(applyStamp('{day} {day}', { ...evening, day: '$&' }), '$& {day}');
});
