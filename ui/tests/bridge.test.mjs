// The address checks every link and every outside image or video passes, outside the page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { safeHref, safeHttpsSrc, websiteBaseFrom } from '../app/bridge.js';

test('links: only absolute http and https addresses, as written', () => {
  const cases = [
    ['https://lunvar.test/x?y=1#z', true], ['http://lunvar.test', true], ['HTTPS://LUNVAR.TEST/A', true],
    ['javascript:alert(1)', false], ['JavaScript://%0aalert(1)', false], ['data:text/html,<b>x</b>', false],
    ['ftp://files.test/x', false], ['mailto:a@b.test', false], ['//lunvar.test/x', false], ['/news/1', false],
    ['https:lunvar.test', false], ['https://', false], ['', false], [null, false], [42, false],
    // The parser would drop these characters, so the address checked is not the one opened.
    [' https://lunvar.test', false], ['https://lunvar.test ', false], ['https://lun var.test', false],
    ['https://lunvar.test/\nx', false], ['java\tscript:alert(1)', false], ['https://lunvar.test/\u0000', false],
  ];
  for (const [text, ok] of cases) assert.equal(safeHref(text), ok ? text : null, JSON.stringify(text));
});

test('media: only https addresses', () => {
  assert.equal(safeHttpsSrc('https://cdn.test/a.png'), 'https://cdn.test/a.png');
  for (const text of ['http://cdn.test/a.png', 'data:image/png;base64,AAAA', 'blob:https://x/1', 'file:///etc/passwd', '/a.png']) {
    assert.equal(safeHttpsSrc(text), null, text);
  }
});

test('the website base loses its trailing slashes; no answer gives none', () => {
  assert.equal(websiteBaseFrom('https://lunvar.test///'), 'https://lunvar.test');
  assert.equal(websiteBaseFrom('https://lunvar.test'), 'https://lunvar.test');
  for (const answer of ['', null, undefined, 7, {}]) assert.equal(websiteBaseFrom(answer), null);
  // A long run of slashes is trimmed in one pass.
  assert.equal(websiteBaseFrom(`https://x${'/'.repeat(200_000)}`), 'https://x');
});
