// A chat message's body in the page: the inline and block rules on a table of messages,
// embeds and attachments, and hostile or huge messages that must stay text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot } from './support/harness.mjs';

let browser;
let shell;
test.before(async () => {
  browser = await launchBrowser();
  shell = await openShell(browser);
  await waitForBoot(shell);
});
test.after(async () => {
  await shell.close();
  await browser.close();
});

/** Runs in the page: renders each case and writes the result as a compact shape, such as
 *  strong("a ",em("b")). Attributes that matter are listed in brackets. */
function render({ cases, kind }) {
  const shape = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.data);
    if (node.nodeType === Node.DOCUMENT_FRAGMENT_NODE) return [...node.childNodes].map(shape).join(',');
    if (node.localName === 'svg') return 'svg';
    let head = node.localName + (node.getAttribute('class') ? `.${node.getAttribute('class').split(' ').join('.')}` : '');
    const attrs = ['data-open', 'alt', 'src', 'tabindex', 'role', 'aria-label', 'controls', 'preload']
      .filter((a) => node.hasAttribute(a)).map((a) => `${a}=${node.getAttribute(a)}`);
    if (node.hasAttribute('href') && node.getAttribute('href') !== '#') attrs.push(`href=${node.getAttribute('href')}`);
    if (node.style && node.style.getPropertyValue('--embed-color')) attrs.push(`color=${node.style.getPropertyValue('--embed-color')}`);
    if (attrs.length) head += `[${attrs.join(' ')}]`;
    const kids = [...node.childNodes].map(shape).join(',');
    return kids ? `${head}(${kids})` : head;
  };
  return import('/app/chat-render.js').then((m) => cases.map((c) => {
    const out = kind === 'body' ? m.buildRichBody(c) : m.renderMarkdown(c.text, c.mentions);
    out.normalize();
    return shape(out);
  }));
}

async function shapes(kind, cases) {
  return shell.page.evaluate(render, { kind, cases });
}

const emoji = (id, ext) => `https://cdn.discordapp.com/emojis/${id}.${ext}`;
// The page and this process share the time zone.
const exactFr = (iso) => new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' }).format(Date.parse(iso));

test('inline rules: priority, nesting, code, spoilers, links, mentions, pings and emoji', async () => {
  const table = [
    ['**bold** and *it*', 'strong("bold")," and ",em("it")'],
    ['__b__ _i_ ~~s~~', 'strong("b")," ",em("i")," ",s("s")'],
    ['**a *b* c**', 'strong("a ",em("b")," c")'],
    ['**a *b***', 'strong("a *b"),"*"'],
    ['``', '"``"'],
    ['`` then `x`', '"`` then `x`"'],
    ['`a **b**`', 'code("a **b**")'],
    ['```let x = 1;```', 'pre("let x = 1;")'],
    ['||secret **now**||', 'span.discord-list__spoiler[tabindex=0]("secret ",strong("now"))'],
    ['see https://lunvar.test/a_b_c ok', '"see ",a.discord-link[data-open=https://lunvar.test/a_b_c]("https://lunvar.test/a_b_c")," ok"'],
    ['xhttps://lunvar.test', '"xhttps://lunvar.test"'],
    ['[the guide](https://lunvar.test/guide)', 'a.discord-link[data-open=https://lunvar.test/guide]("the guide")'],
    ['[**label**](https://lunvar.test)', 'a.discord-link[data-open=https://lunvar.test]("**label**")'],
    ['[click](data:text/html,x)', '"click"'],
    ['[x](javascript:alert(1))', '"x)"'],
    // An empty label is no masked link; the address after it is a bare one, ")" included.
    ['[](https://lunvar.test) [a] (b)', '"[](",a.discord-link[data-open=https://lunvar.test)]("https://lunvar.test)")," [a] (b)"'],
    ['<@77> <@!77> <@&5> <#9>', 'span.discord-list__mention("@Orin")," ",span.discord-list__mention("@utilisateur")," ",span.discord-list__mention("@rôle")," ",span.discord-list__mention("#salon")'],
    ['<:blob:42> <a:party_1:43>', `img.discord-emoji[alt=:blob: src=${emoji(42, 'png')}]," ",img.discord-emoji[alt=:party_1: src=${emoji(43, 'gif')}]`],
    ['@everyone @here @hereafter', 'span.discord-list__mention("@everyone")," ",span.discord-list__mention("@here")," @hereafter"'],
    ['a < b > c <@x>', '"a < b > c <@x>"'],
  ];
  const got = await shapes('markdown', table.map(([text]) => ({ text, mentions: [{ token: '<@77>', label: '@Orin' }, { token: '<@77>', label: '@Later' }] })));
  table.forEach(([text, want], i) => assert.equal(got[i], want, text));
});

test('block rules: headings, sub-text, quotes, bullets and kept blank lines', async () => {
  const table = [
    ['# One\n## Two\n### Three', 'div.discord-list__h.discord-list__h--1("One"),div.discord-list__h.discord-list__h--2("Two"),div.discord-list__h.discord-list__h--3("Three")'],
    ['#### four\n#x', '"#### four",br,"#x"'],
    ['-# small print', 'div.discord-list__subtext("small print")'],
    ['> a\n>\n> **c**\nafter', 'blockquote("a",br,br,strong("c")),"after"'],
    ['>no space', '">no space"'],
    ['- a\n* b\n-c', 'ul.discord-list__bullets(li("a"),li("b")),"-c"'],
    ['a\n\nb\n', '"a",br,br,"b",br'],
    ['```\ncode\n```', '"```",br,"code",br,"```"'],
    ['# Title\r', 'div.discord-list__h.discord-list__h--1("Title\\r")'],
    ['', ''],
  ];
  const got = await shapes('markdown', table.map(([text]) => ({ text })));
  table.forEach(([text, want], i) => assert.equal(got[i], want, JSON.stringify(text)));
});

test('embeds, gallery, spoiler attachments and files', async () => {
  const [card, media] = await shapes('body', [
    {
      content: '',
      mentions: [{ token: '<@1>', label: '@Nyx' }],
      embeds: [
        {
          color: 16711680, thumbnailUrl: 'https://cdn.test/t.png', author: { name: 'Wiki', iconUrl: 'http://cdn.test/i.png' },
          title: 'Guide', url: 'https://lunvar.test/g', description: 'by <@1>',
          fields: [{ name: 'A', value: '**1**', inline: true }, { name: 'B', value: '2' }], imageUrl: 'data:image/png;base64,AAAA',
        },
        { color: 0, title: 'Plain', url: 'ftp://x.test', footer: {}, timestamp: '2026-01-05T09:30:00Z' },
        'not an embed',
      ],
    },
    {
      content: 'pics',
      attachments: [
        { id: 1, url: 'https://cdn.test/cat.png', contentType: null, filename: 'SPOILER_cat.png' },
        { id: 2, url: 'https://cdn.test/clip', contentType: 'video/mp4', filename: 'clip' },
        { id: 3, url: 'http://cdn.test/plain.JPG', contentType: null, filename: 'plain.JPG' },
        { id: 4, url: 'ftp://files.test/notes.txt', contentType: 'text/plain', filename: 'notes.txt' },
        { id: 5, url: 'https://files.test/SPOILER_', contentType: null, filename: 'SPOILER_' },
      ],
    },
  ]);
  assert.equal(card, [
    'div.discord-embed[color=#ff0000](img.discord-embed__thumb[alt= src=https://cdn.test/t.png],div.discord-embed__author(span("Wiki")),',
    'a.discord-embed__title[data-open=https://lunvar.test/g]("Guide"),div.discord-embed__desc("by ",span.discord-list__mention("@Nyx")),',
    'div.discord-embed__fields(div.discord-embed__field.discord-embed__field--inline(div.discord-embed__field-name("A"),div.discord-embed__field-value(strong("1"))),',
    'div.discord-embed__field(div.discord-embed__field-name("B"),div.discord-embed__field-value("2")))),',
    `div.discord-embed(div.discord-embed__title("Plain"),div.discord-embed__footer(span("${exactFr('2026-01-05T09:30:00Z')}")))`,
  ].join(''));
  assert.equal(media, [
    '"pics",div.discord-msg__gallery(div.discord-spoiler[tabindex=0 role=button aria-label=Afficher le contenu masqué](',
    'img.discord-msg__gallery-img[alt=cat.png src=https://cdn.test/cat.png],span.discord-spoiler__tag("SPOILER")),',
    'video.discord-msg__gallery-video[src=https://cdn.test/clip controls= preload=metadata]),',
    'ul.discord-msg__files(li.discord-msg__file(span(svg,span("notes.txt"))),li.discord-msg__file(a[data-open=https://files.test/SPOILER_](svg,span("fichier"))))',
  ].join(''));
});

/** Runs in the page: the body of one message put in the document, and what it is made of. */
function inspect(message) {
  return import('/app/chat-render.js').then((m) => {
    const holder = document.createElement('div');
    holder.append(m.buildRichBody(message));
    document.body.append(holder);
    const elements = [...holder.querySelectorAll('*')];
    const report = {
      text: holder.textContent,
      tags: [...new Set(elements.map((e) => e.localName))].sort(),
      handlers: elements.flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
      links: [...holder.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('data-open')]),
      sources: [...holder.querySelectorAll('[src]')].map((e) => e.getAttribute('src')),
    };
    holder.remove();
    return report;
  });
}

test('hostile messages render as text: no element, handler, script address or plain-http media from them', async () => {
  const content = [
    '<img src=x onerror="window.pwned=1"> <script>window.pwned=2</script>',
    '[x](javascript:window.pwned=3) [y](JaVaScRiPt:alert(1)) [z](data:text/html;base64,PHNjcmlwdD4=)',
    '[q](https://ok.test/"onmouseover="window.pwned=4) https://ok.test/<b>bold</b>',
    '<a href="https://evil.test">a</a> &lt;b&gt; <iframe src="https://evil.test"></iframe>',
  ].join('\n');
  const report = await shell.page.evaluate(inspect, {
    content,
    embeds: [{ title: '<b>t</b>', url: 'javascript:alert(1)', description: '<svg onload=alert(1)>', imageUrl: 'javascript:alert(1)', thumbnailUrl: 'http://plain.test/t.png' }],
    attachments: [
      { url: 'javascript:alert(1)', filename: 'evil.html', contentType: 'text/html' },
      { url: 'http://plain.test/a.png', filename: 'a.png', contentType: 'image/png' },
      { url: 'data:video/mp4;base64,AAAA', filename: 'b.mp4', contentType: 'video/mp4' },
    ],
  });
  assert.deepEqual(report.handlers, []);
  assert.deepEqual(report.tags, ['a', 'br', 'div', 'li', 'path', 'span', 'svg', 'ul']);
  // Addresses written out in the text are links too, each ending before a quote or a bracket.
  assert.deepEqual(report.links, [
    ['#', 'https://ok.test/"onmouseover="window.pwned=4'], ['#', 'https://ok.test/'],
    ['#', 'https://evil.test'], ['#', 'https://evil.test'],
  ]);
  assert.deepEqual(report.sources, []);
  for (const piece of ['<img src=x onerror="window.pwned=1">', '<script>window.pwned=2</script>', '<iframe src="https://evil.test"></iframe>', '<svg onload=alert(1)>', '&lt;b&gt;']) {
    assert.ok(report.text.includes(piece), piece);
  }
  assert.equal(await shell.page.evaluate(() => window.pwned), undefined);
});

test('huge and adversarial lines render in one pass, every character kept', { timeout: 60_000 }, async () => {
  const n = 60_000;
  // [line, characters shown, elements made]
  const table = [
    ['['.repeat(n), n, 0],
    ['[a]('.repeat(n / 4), n, 0],
    [`<@${'1'.repeat(n)}`, n + 2, 0],
    [`<a:${'w'.repeat(n)}:1`, n + 5, 0],
    ['http'.repeat(n / 4), n, 0],
    [`https://${'x'.repeat(n)}`, n + 8, 1],
    ['*'.repeat(n), n, 0],
    ['`'.repeat(n), n, 0],
    ['@herex'.repeat(n / 6), n, 0],
    ['<'.repeat(n), n, 0],
    ['**_~'.repeat(n / 4), n / 2, n / 6],
    [`- ${'- '.repeat(n / 2)}`, n, 2],
  ];
  const got = await shell.page.evaluate((texts) => import('/app/chat-render.js').then((m) => texts.map((text) => {
    const holder = document.createElement('div');
    holder.append(m.renderMarkdown(text));
    return [holder.textContent.length, holder.querySelectorAll('*').length];
  })), table.map(([line]) => line));
  table.forEach(([line, length, elements], i) => assert.deepEqual(got[i], [length, elements], `${line.slice(0, 12)}…`));
  const breaks = await shell.page.evaluate((text) => import('/app/chat-render.js').then((m) => {
    const holder = document.createElement('div');
    holder.append(m.renderMarkdown(text));
    return holder.querySelectorAll('br').length;
  }), 'a\n'.repeat(20_000));
  assert.equal(breaks, 20_000);
});

test('a custom emoji whose image fails shows its ":name:" text; one that loads stays an image', async () => {
  const s = await openShell(browser, { remote: { [emoji(42, 'png')]: { contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>' } } });
  await waitForBoot(s);
  await s.page.evaluate(() => import('/app/chat-render.js').then((m) => {
    const holder = document.createElement('div');
    holder.id = 'emoji-holder';
    holder.append(m.renderMarkdown('a <:blob:42> b <a:gone:43> c <:missing:44>'));
    document.body.append(holder);
  }));
  // The two outside the stand-in answers are refused, so their images fail.
  await s.page.waitForFunction(() => document.querySelectorAll('#emoji-holder img').length === 1);
  assert.deepEqual(await s.page.$eval('#emoji-holder', (h) => {
    h.normalize();
    return [...h.childNodes].map((n) => (n.nodeType === Node.TEXT_NODE ? n.data : `${n.localName}[alt=${n.alt}]`));
  }), ['a ', 'img[alt=:blob:]', ' b :gone: c :missing:']);
  await s.close();
});
