// The shared feed panel: news cards and chat entries merged in time order, the repaint
// signature, the live-stream block, the chat entries' clicks and the message view.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, settingsWith } from './support/harness.mjs';
import { siteAnswers, ago, REMOTE } from './support/site.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

/** The sign-in screen (the feed pollers run there) on a fake clock, past the first batch. */
async function feedPage(replies, options = {}) {
  const s = await openShell(browser, { clock: true, remote: REMOTE, ...options, answers: siteAnswers(replies) });
  await waitForBoot(s);
  await s.page.clock.runFor(600);
  return s;
}

const setReply = (s, path, answer) => s.page.evaluate(([p, a]) => window.__fake.setAnswer(`api_get ${p}`, a), [path, answer]);

function feedItems() {
  return [...document.querySelectorAll('#feed-list > li')].map((li) => {
    if (li.matches('.feed__skeleton')) return 'skeleton';
    if (li.matches('.panel__empty')) return `empty:${li.textContent}`;
    if (li.matches('.feed__item--news')) {
      const card = li.querySelector('.news-card');
      return {
        news: card.querySelector('.news-card__title').textContent,
        open: card.getAttribute('data-open'),
        noImage: card.classList.contains('news-card--no-image'),
        img: card.querySelector('img')?.getAttribute('src') ?? null,
        excerpt: card.querySelector('.news-card__excerpt')?.textContent ?? null,
        author: card.querySelector('.news-card__author')?.textContent ?? null,
        time: card.querySelector('time').textContent,
      };
    }
    return { chat: li.querySelector('.discord-msg__author').textContent, time: li.querySelector('time').textContent };
  });
}

const NEWS_ITEM = (over) => ({ id: 1, title: 'T', content: '', imageUrl: null, createdAt: ago(60), ...over });
const CHAT_ITEM = (over) => ({ id: 'c1', channelId: 'x', author: { name: 'Nyx', avatarUrl: null }, content: 'hi', timestamp: ago(60), ...over });

test('news cards: excerpt, image from the website, a failing image, author and time; failures keep the last list', async () => {
  const s = await feedPage({ news: { err: 'network error: timed out' }, discord: { err: 'network error: timed out' } });
  // A failed first tick replaces the placeholders with the empty line.
  assert.deepEqual(await s.page.evaluate(feedItems), ['empty:Rien à afficher pour le moment.']);
  await setReply(s, '/api/news?limit=3', {
    ok: {
      news: [
        NEWS_ITEM({ id: 41, title: 'Hiver', content: '<p>Des <b>flocons</b>,\n\n  un   donjon&nbsp;: <i>glacé</i> &#233;t&#xE9; &amp; &bogus; &#0;</p>', imageUrl: '/uploads/winter.jpg', author: { nickname: 'Maëlle' }, createdAt: ago(2 * 3600) }),
        NEWS_ITEM({ id: 'x/y', title: undefined, content: `${'<'.repeat(3)}${'é'.repeat(300)}`, imageUrl: 'https://img.test/missing.png', createdAt: 'soon' }),
        NEWS_ITEM({ id: 39, imageUrl: 'http://plain.test/a.png', createdAt: ago(86_400) }),
        'not a news item',
      ],
    },
  });
  await s.page.clock.runFor(300_000);
  await s.page.waitForFunction(() => document.querySelectorAll('.news-card--no-image').length === 2);
  const [first, second, third] = await s.page.evaluate(feedItems);
  assert.deepEqual(first, { news: 'Hiver', open: 'https://lunvar.test/news/41', noImage: false, img: 'https://lunvar.test/uploads/winter.jpg', excerpt: 'Des flocons , un donjon : glacé été & &bogus; &#0;', author: 'Maëlle', time: 'il y a 2 heures' });
  assert.deepEqual(second, { news: 'T', open: 'https://lunvar.test/news/39', noImage: true, img: null, excerpt: null, author: null, time: 'hier' });
  // An unparseable date sorts as oldest and has no label; the failed image left the card.
  assert.deepEqual({ ...third, excerpt: third.excerpt.length }, { news: '', open: 'https://lunvar.test/news/x%2Fy', noImage: true, img: null, excerpt: 180, author: null, time: '' });
  assert.ok(third.excerpt.startsWith('<<<ééé'));

  // A later failure keeps the last news.
  await setReply(s, '/api/news?limit=3', { err: 'server returned 502: bad gateway' });
  await s.page.clock.runFor(300_000);
  assert.equal((await s.page.evaluate(feedItems)).length, 3);
  await s.close();
});

test('the merged feed: newest first, chat before news at equal times; an unchanged feed only moves its time labels', async () => {
  const at = ago(600);
  const s = await feedPage({
    news: { news: [NEWS_ITEM({ id: 7, title: 'Same time', createdAt: at }), NEWS_ITEM({ id: 8, title: 'Newest', createdAt: ago(30) })] },
    discord: { messages: [CHAT_ITEM({ id: 'm2', author: { name: 'Orin', avatarUrl: null }, timestamp: at }), CHAT_ITEM({ id: 'm1', timestamp: ago(7200) })] },
  });
  assert.deepEqual((await s.page.evaluate(feedItems)).map((i) => i.news ?? i.chat), ['Newest', 'Orin', 'Same time', 'Nyx']);
  await s.page.evaluate(() => { for (const li of document.querySelectorAll('#feed-list > li')) li.dataset.mark = 'old'; });
  await s.page.clock.runFor(60_000 * 3);
  const after = await s.page.evaluate(() => ({
    marks: [...document.querySelectorAll('#feed-list > li')].map((li) => li.dataset.mark),
    times: [...document.querySelectorAll('#feed-list time')].map((t) => t.textContent),
  }));
  assert.deepEqual(after.marks, ['old', 'old', 'old', 'old']);
  // The labels as of the last tick, three minutes on.
  assert.deepEqual(after.times, ['il y a 3 minutes', 'il y a 13 minutes', 'il y a 13 minutes', 'il y a 2 heures']);
  // A message more, or a longer one, rebuilds it.
  await setReply(s, '/api/launcher/discord', { ok: { messages: [CHAT_ITEM({ id: 'm2', author: { name: 'Orin', avatarUrl: null }, timestamp: at, content: 'edited!' }), CHAT_ITEM({ id: 'm1', timestamp: ago(7200) })] } });
  await s.page.clock.runFor(60_000);
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#feed-list > li')].map((li) => li.dataset.mark ?? 'new')), ['new', 'new', 'new', 'new']);
  // The language: texts and times follow.
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.deepEqual((await s.page.evaluate(feedItems)).map((i) => i.time), ['5 minutes ago', '14 minutes ago', '14 minutes ago', '2 hours ago']);
  assert.equal(await s.page.textContent('.news-card__tag'), 'News');
  await s.close();
});

test('chat entries: read-more mark, links left to the page shell, the message view and its button', async () => {
  const long = Array.from({ length: 30 }, (_, i) => `ligne ${i}`).join('\n');
  const s = await feedPage({
    discord: {
      messages: [
        CHAT_ITEM({ id: 'short', content: 'voir [le guide](https://lunvar.test/guide) ou https://lunvar.test/x', url: null, channelName: 'général', timestamp: ago(30) }),
        CHAT_ITEM({ id: 'long', content: long, url: 'https://chat.test/c/long', author: { name: 'Orin', avatarUrl: 'https://cdn.chat.test/avatars/orin.png' }, timestamp: ago(3600) }),
        CHAT_ITEM({
          id: 'spoiler', content: 'regardez', author: { name: 'Ash', avatarUrl: 'http://plain.test/a.png' }, timestamp: ago(7200),
          attachments: [{ id: 'a', url: 'https://cdn.chat.test/attachments/boss.png', contentType: null, filename: 'SPOILER_boss.png' }],
        }),
      ],
    },
  });
  const entry = (id) => `#feed-list > li:nth-child(${['short', 'long', 'spoiler'].indexOf(id) + 1}) .discord-msg`;
  const overflowing = (id) => s.page.$eval(`${entry(id)} .discord-msg__content`, (c) => c.classList.contains('is-overflowing'));
  await s.page.waitForFunction((sel) => document.querySelector(`${sel} .discord-msg__content`).classList.contains('is-overflowing'), entry('long'));
  assert.equal(await overflowing('short'), false);
  const hint = await s.page.evaluate((sel) => getComputedStyle(document.querySelector(`${sel} .discord-msg__body`), '::after').content, entry('long'));
  assert.equal(hint, '"Cliquer pour lire la suite"');
  // An entry that grows later, as when its images load, gets the mark then.
  await s.page.evaluate((sel) => {
    const tall = document.createElement('div');
    tall.style.height = '400px';
    document.querySelector(`${sel} .feed__discord`).append(tall);
  }, entry('short'));
  await s.page.waitForFunction((sel) => document.querySelector(`${sel} .discord-msg__content`).classList.contains('is-overflowing'), entry('short'));
  // Avatars: the author's https image, else the drawn stand-in.
  const avatars = await s.page.evaluate(() => [...document.querySelectorAll('.discord-msg__avatar')].map((i) => i.getAttribute('src').slice(0, 30)));
  assert.deepEqual(avatars, ['data:image/svg+xml,%3Csvg%20xm', 'https://cdn.chat.test/avatars/', 'data:image/svg+xml,%3Csvg%20xm']);

  // A link inside an entry opens the link, not the view.
  const opened = async () => (await s.calls()).filter((c) => c.kind === 'opener').map((c) => c.args);
  await s.page.click(`${entry('short')} a.discord-link >> nth=0`);
  assert.deepEqual(await opened(), ['https://lunvar.test/guide']);
  assert.equal(await s.page.$eval('#message-modal', (m) => m.hidden), true);

  // The view on a message without address: its button is disabled and does nothing.
  await s.page.click(`${entry('short')} .discord-msg__author`);
  const view = () => s.page.evaluate(() => {
    const b = document.getElementById('modal-discord-link');
    return {
      open: !document.getElementById('message-modal').hidden,
      ariaHidden: document.getElementById('message-modal').getAttribute('aria-hidden'),
      bodyClass: document.body.classList.contains('is-modal-open'),
      author: document.getElementById('modal-author').textContent,
      channel: document.getElementById('modal-channel').hidden ? null : document.getElementById('modal-channel').textContent,
      time: document.getElementById('modal-time').getAttribute('datetime'),
      content: document.getElementById('modal-content').textContent,
      button: [b.getAttribute('data-open'), b.getAttribute('aria-disabled'), b.classList.contains('is-disabled')],
      focus: document.activeElement.className,
    };
  });
  await s.page.clock.runFor(20); // the next animation frame moves the focus
  let now = await view();
  assert.deepEqual(now, {
    open: true, ariaHidden: 'false', bodyClass: true, author: 'Nyx', channel: 'général', time: ago(30),
    content: 'voir le guide ou https://lunvar.test/x', button: [null, 'true', true], focus: 'modal__close',
  });
  await s.page.$eval('#modal-discord-link', (b) => b.click());
  assert.equal((await opened()).length, 1);
  assert.equal((await view()).open, true);
  // Escape closes it and gives the focus back to the entry.
  await s.page.keyboard.press('Escape');
  now = await view();
  assert.deepEqual([now.open, now.ariaHidden, now.bodyClass], [false, 'true', false]);
  assert.equal(await s.page.evaluate((sel) => document.activeElement === document.querySelector(sel), entry('short')), true);

  // Enter on a focused entry opens its view; its button opens the message and closes the view.
  await s.page.focus(entry('long'));
  await s.page.keyboard.press('Enter');
  await s.page.clock.runFor(20);
  assert.deepEqual((await view()).button, ['https://chat.test/c/long', null, false]);
  await s.page.click('#modal-discord-link');
  assert.equal((await opened()).at(-1), 'https://chat.test/c/long');
  await s.page.clock.runFor(1);
  assert.equal((await view()).open, false);
  // The backdrop closes it too.
  await s.page.click(`${entry('long')} .discord-msg__author`);
  await s.page.mouse.click(5, 300);
  assert.equal((await view()).open, false);

  // A spoiler attachment: the first click reveals it without opening the view, the next opens it.
  const spoiler = `${entry('spoiler')} .discord-spoiler`;
  await s.page.waitForSelector(`${spoiler} img`, { state: 'attached' });
  await s.page.click(spoiler);
  assert.deepEqual(await s.page.$eval(spoiler, (w) => [w.classList.contains('is-revealed'), w.getAttribute('role'), w.querySelector('.discord-spoiler__tag')]), [true, null, null]);
  assert.equal((await view()).open, false);
  await s.page.click(spoiler);
  assert.equal((await view()).open, true);
  assert.equal((await view()).author, 'Ash');
  await s.close();
});

test('live streams: one card per cleaned stream, hidden when none, kept through a failed tick', async () => {
  const s = await feedPage({
    streams: {
      streams: [
        { slug: 'Lunvar_TV', username: 'Lunvar TV', title: 'Raid du soir', viewerCount: 1234, avatarUrl: 'https://streams.test/avatars/lunvar_tv.png', url: 'javascript:alert(1)' },
        { slug: 'élodie' },
        { slug: 'maelle', username: '', title: '', viewerCount: 'many', avatarUrl: 'http://plain.test/a.png' },
      ],
    },
  });
  const block = () => s.page.evaluate(() => ({
    hidden: document.getElementById('live-streams').hidden,
    count: document.getElementById('live-streams-count').textContent,
    cards: [...document.querySelectorAll('.stream-card')].map((c) => ({
      open: c.querySelector('a').getAttribute('data-open'),
      tip: c.querySelector('a').title,
      avatar: c.querySelector('.stream-card__avatar img')?.getAttribute('src') ?? c.querySelector('.stream-card__avatar').textContent,
      name: c.querySelector('.stream-card__name').textContent,
      live: c.querySelector('.stream-card__live').textContent,
      viewers: c.querySelector('.stream-card__viewers').textContent,
    })),
  }));
  const first = await block();
  assert.equal(first.hidden, false);
  assert.equal(first.count, '2');
  assert.deepEqual(first.cards, [
    { open: 'https://kick.com/lunvar_tv', tip: 'Raid du soir', avatar: 'https://streams.test/avatars/lunvar_tv.png', name: 'Lunvar TV', live: 'LIVE', viewers: '1\u202f234 spectateurs' },
    { open: 'https://kick.com/maelle', tip: 'maelle', avatar: 'M', name: 'maelle', live: 'LIVE', viewers: '0 spectateurs' },
  ]);
  await s.page.click('.stream-card a >> nth=0');
  assert.deepEqual((await s.calls()).filter((c) => c.kind === 'opener').map((c) => c.args), ['https://kick.com/lunvar_tv']);
  // A failed tick keeps them; an empty list hides the block.
  await s.page.evaluate(() => { document.querySelector('.stream-card').dataset.mark = 'kept'; });
  await setReply(s, '/api/launcher/streams', { err: 'network error: timed out' });
  await s.page.clock.runFor(60_000);
  assert.equal(await s.page.$eval('.stream-card', (c) => c.dataset.mark), 'kept');
  await s.emit('launcher://settings-changed', settingsWith('en'));
  assert.equal((await block()).cards[0].viewers, '1,234 viewers');
  await setReply(s, '/api/launcher/streams', { ok: { streams: [] } });
  await s.page.clock.runFor(60_000);
  assert.deepEqual(await block(), { hidden: true, count: '', cards: [] });
  await s.close();
});
