// The chat message renderer: a message's author and avatar, and its body (the chat markup,
// embed cards, gallery and files) as new elements and text nodes. An address from a message
// becomes clickable only through `safeHref`, and images and videos load only from https
// addresses.
import { t } from './i18n.js';
import { isObject, textOf, safeHref, safeHttpsSrc } from './bridge.js';
import { el, glyph } from './dom.js';
import { formatExact } from './times.js';

const EMOJI_ORIGIN = 'https://cdn.discordapp.com';
// The stand-in avatar: a filled circle drawn in the page, so that nothing is fetched.
const DEFAULT_AVATAR = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 18 18"><circle cx="9" cy="9" r="9" fill="#2a2a36"/></svg>')}`;

function appendText(parent, text) {
  if (text !== '') parent.append(document.createTextNode(text));
}

// The chat service's mark: a rounded head with two eyes.
export const chatGlyph = (className) => glyph(className, '0 0 24 24', [{
  fill: 'currentColor',
  'fill-rule': 'evenodd',
  d: 'M6.5 5.5C8.2 4.6 10 4.2 12 4.2s3.8.4 5.5 1.3c1.8 2.6 2.9 5.6 3 8.9-1.5 1.6-3.3 2.7-5.3 3.3l-1-1.7c.8-.3 1.5-.6 2.1-1.1-3 1.3-5.6 1.3-8.6 0 .6.5 1.3.8 2.1 1.1l-1 1.7c-2-.6-3.8-1.7-5.3-3.3.1-3.3 1.2-6.3 3-8.9zM9 13.6a1.6 1.8 0 1 0 0-3.6 1.6 1.8 0 1 0 0 3.6zm6 0a1.6 1.8 0 1 0 0-3.6 1.6 1.8 0 1 0 0 3.6z',
}]);

const paperclipGlyph = (className) => glyph(className, '0 0 16 16', [{
  fill: 'none', stroke: 'currentColor', 'stroke-width': '1.3', 'stroke-linecap': 'round',
  d: 'M10.5 4.5 5.6 9.4a1.4 1.4 0 0 0 2 2l5.1-5.1a2.8 2.8 0 0 0-4-4L3.4 7.6a4.2 4.2 0 0 0 6 6l4.1-4.1',
}]);

// ---- Author ------------------------------------------------------------------------------------------

export function authorName(message) {
  const name = isObject(message.author) ? message.author.name : undefined;
  return typeof name === 'string' && name !== '' ? name : '?';
}

function avatarSrc(message) {
  return (isObject(message.author) && safeHttpsSrc(message.author.avatarUrl)) || DEFAULT_AVATAR;
}

export function setAvatar(img, message) {
  img.onerror = () => {
    img.onerror = null;
    img.src = DEFAULT_AVATAR;
  };
  img.src = avatarSrc(message);
}

export function channelChip(className, name) {
  const chip = el('span', className);
  chip.append(chatGlyph('discord-glyph'), document.createTextNode(name));
  return chip;
}

// ---- Body --------------------------------------------------------------------------------------------

const INLINE_RULES = [
  { mark: '```', tag: 'pre', nested: false },
  { mark: '`', tag: 'code', nested: false },
  { mark: '||', tag: 'span', className: 'discord-list__spoiler', nested: true, focusable: true },
  { mark: '**', tag: 'strong', nested: true },
  { mark: '__', tag: 'strong', nested: true },
  { mark: '~~', tag: 's', nested: true },
  { mark: '*', tag: 'em', nested: true },
  { mark: '_', tag: 'em', nested: true },
];
const PINGS = ['@everyone', '@here'];
// A user ("@", also "@!"), role ("@&") or channel ("#") mention, or a custom emoji. Anchored
// at one "<" by the sticky flag, with no quantifier that can retry another's characters.
const MENTION = /<(?:(@!?|@&|#)\d+|(a?):(\w+):(\d+))>/y;
const HEADING = /^(#{1,3})\s+(.+)$/s;
const SUBTEXT = /^-#\s+(.+)$/s;
const BULLET = /^[-*]\s+(.+)$/s;
const IMAGE_NAME = /\.(?:png|jpe?g|gif|webp|avif|bmp|svg)$/i;
const VIDEO_NAME = /\.(?:mp4|webm|mov|m4v|ogv)$/i;
const isWordChar = (c) => c !== undefined && /\w/.test(c);
const isSpace = (c) => /\s/.test(c);

/** A link that the page shell opens in the browser, or the label as text when the address is not http(s). */
export function externalLink(address, label) {
  const href = safeHref(address);
  if (!href) return document.createTextNode(label);
  const link = el('a', 'discord-link', label);
  link.href = '#';
  link.setAttribute('data-open', href);
  return link;
}

/** An https image that removes itself when it fails to load; null for any other address. */
export function safeImg(src, className, alt = '') {
  const url = safeHttpsSrc(src);
  if (!url) return null;
  const img = el('img', className);
  img.alt = alt;
  img.draggable = false;
  img.decoding = 'async';
  img.loading = 'lazy';
  img.addEventListener('error', () => img.remove());
  img.src = url;
  return img;
}

/** An https video with its controls; using them never opens the message view. */
export function safeVideo(src, className) {
  const url = safeHttpsSrc(src);
  if (!url) return null;
  const video = el('video', className);
  video.controls = true;
  video.preload = 'metadata';
  video.playsInline = true;
  video.addEventListener('click', (event) => event.stopPropagation());
  video.addEventListener('error', () => video.remove());
  video.src = url;
  return video;
}

/** "#rrggbb" for a colour number above 0, else null. */
export function intToHex(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null;
  return `#${(Math.trunc(value) & 0xffffff).toString(16).padStart(6, '0')}`;
}

function delimitedFinder(line, rule) {
  const size = rule.mark.length;
  return (from) => {
    const open = line.indexOf(rule.mark, from);
    if (open < 0) return null;
    const close = line.indexOf(rule.mark, open + size);
    if (close < 0) return null;
    // Empty content gives nothing while the search starts at or before this opening.
    if (close === open + size) return { start: open, end: close + size, build: null };
    const inner = line.slice(open + size, close);
    return { start: open, end: close + size, build: (labels) => ruleNode(rule, inner, labels) };
  };
}

function ruleNode(rule, inner, labels) {
  const node = el(rule.tag, rule.className);
  if (rule.focusable) node.tabIndex = 0;
  if (rule.nested) appendInlineWith(node, inner, labels);
  else node.textContent = inner;
  return node;
}

function maskedLinkFinder(line) {
  // Where the last address scan stopped: any later scan that starts inside it stops there too.
  let scanFrom = -1;
  let scanStop = -1;
  const addressEnd = (from) => {
    if (from >= scanFrom && from <= scanStop) return scanStop;
    let at = from;
    while (at < line.length && line[at] !== ')' && !isSpace(line[at])) at += 1;
    scanFrom = from;
    scanStop = at;
    return at;
  };
  return (from) => {
    let open = line.indexOf('[', from);
    while (open >= 0) {
      // The label cannot hold "]": every "[" before this "]" would fail the same way.
      const labelEnd = line.indexOf(']', open + 1);
      if (labelEnd < 0) return null;
      if (labelEnd > open + 1 && line[labelEnd + 1] === '(') {
        const end = addressEnd(labelEnd + 2);
        if (end > labelEnd + 2 && line[end] === ')') {
          const label = line.slice(open + 1, labelEnd);
          const address = line.slice(labelEnd + 2, end);
          return { start: open, end: end + 1, build: () => externalLink(address, label) };
        }
      }
      open = line.indexOf('[', labelEnd + 1);
    }
    return null;
  };
}

function mentionNode(token, kind, labels) {
  const generic = kind === '#' ? 'feed.discord.channel' : kind === '@&' ? 'feed.discord.role' : 'feed.discord.user';
  return el('span', 'discord-list__mention', labels?.get(token) ?? t(generic));
}

/** A custom emoji's image; when it fails to load, its ":name:" text takes its place. */
function emojiNode(animated, name, id) {
  const img = el('img', 'discord-emoji');
  img.alt = `:${name}:`;
  img.draggable = false;
  img.addEventListener('error', () => img.replaceWith(document.createTextNode(img.alt)), { once: true });
  img.src = `${EMOJI_ORIGIN}/emojis/${id}.${animated ? 'gif' : 'png'}`;
  return img;
}

function mentionFinder(line) {
  return (from) => {
    for (let open = line.indexOf('<', from); open >= 0; open = line.indexOf('<', open + 1)) {
      MENTION.lastIndex = open;
      const m = MENTION.exec(line);
      if (!m) continue;
      const [token, kind, animated, name, id] = m;
      const build = kind !== undefined ? (labels) => mentionNode(token, kind, labels) : () => emojiNode(animated === 'a', name, id);
      return { start: open, end: open + token.length, build };
    }
    return null;
  };
}

function pingFinder(line, word) {
  return (from) => {
    for (let at = line.indexOf(word, from); at >= 0; at = line.indexOf(word, at + 1)) {
      if (!isWordChar(line[at + word.length])) return { start: at, end: at + word.length, build: () => el('span', 'discord-list__mention', word) };
    }
    return null;
  };
}

function bareAddressFinder(line) {
  return (from) => {
    for (let at = line.indexOf('http', from); at >= 0; at = line.indexOf('http', at + 1)) {
      const scheme = line.startsWith('https://', at) ? 8 : line.startsWith('http://', at) ? 7 : 0;
      if (scheme === 0 || isWordChar(line[at - 1])) continue;
      let end = at + scheme;
      while (end < line.length && !isSpace(line[end]) && line[end] !== '<' && line[end] !== '>' && line[end] !== '"') end += 1;
      if (end === at + scheme) continue;
      const address = line.slice(at, end);
      return { start: at, end, build: () => externalLink(address, address) };
    }
    return null;
  };
}

/**
 * Appends one line in the chat markup to `parent`. Each step takes the candidate that starts
 * first (at equal starts, the one found first: the rules in order, then masked links,
 * mentions and emoji, pings, bare addresses). A finder's last answer stays good while the
 * position has not passed its start, so each finder walks the line about once.
 */
function appendInlineWith(parent, line, labels) {
  const finders = [
    ...INLINE_RULES.map((rule) => delimitedFinder(line, rule)),
    maskedLinkFinder(line), mentionFinder(line), ...PINGS.map((word) => pingFinder(line, word)), bareAddressFinder(line),
  ];
  const found = finders.map(() => undefined);
  let at = 0;
  for (;;) {
    let best = null;
    for (let i = 0; i < finders.length; i += 1) {
      if (found[i] === undefined || (found[i] !== null && found[i].start < at)) found[i] = finders[i](at);
      const candidate = found[i];
      if (candidate && candidate.build && (!best || candidate.start < best.start)) best = candidate;
    }
    if (!best) {
      appendText(parent, line.slice(at));
      return;
    }
    appendText(parent, line.slice(at, best.start));
    parent.append(best.build(labels));
    at = best.end;
  }
}

function mentionLabels(mentions) {
  if (!Array.isArray(mentions) || mentions.length === 0) return null;
  const labels = new Map();
  for (const m of mentions) {
    if (isObject(m) && typeof m.token === 'string' && typeof m.label === 'string' && !labels.has(m.token)) labels.set(m.token, m.label);
  }
  return labels;
}

/** Appends the inline rendering of one line to `parent`. */
export function appendInline(parent, line, mentions) {
  appendInlineWith(parent, textOf(line), mentionLabels(mentions));
}

function lineKind(line) {
  let m = HEADING.exec(line);
  if (m) return { kind: 'heading', level: m[1].length, text: m[2] };
  m = SUBTEXT.exec(line);
  if (m) return { kind: 'subtext', text: m[1] };
  if (line === '>' || line.startsWith('> ')) return { kind: 'quote', text: line.slice(2) };
  m = BULLET.exec(line);
  if (m) return { kind: 'bullet', text: m[1] };
  return { kind: 'text', text: line };
}

function renderBlocks(text, labels) {
  const out = document.createDocumentFragment();
  const lines = text.split('\n').map(lineKind);
  for (let i = 0; i < lines.length;) {
    const { kind } = lines[i];
    if (kind === 'heading' || kind === 'subtext') {
      const block = el('div', kind === 'heading' ? `discord-list__h discord-list__h--${lines[i].level}` : 'discord-list__subtext');
      appendInlineWith(block, lines[i].text, labels);
      out.append(block);
      i += 1;
      continue;
    }
    let end = i;
    while (end < lines.length && lines[end].kind === kind) end += 1;
    const run = lines.slice(i, end);
    if (kind === 'bullet') {
      const list = el('ul', 'discord-list__bullets');
      for (const line of run) {
        const entry = el('li');
        appendInlineWith(entry, line.text, labels);
        list.append(entry);
      }
      out.append(list);
    } else {
      const target = kind === 'quote' ? el('blockquote') : out;
      run.forEach((line, n) => {
        if (n > 0) target.append(el('br'));
        appendInlineWith(target, line.text, labels);
      });
      if (kind === 'quote') out.append(target);
    }
    i = end;
  }
  return out;
}

/** A chat markup text in, a new fragment of elements and text nodes out. */
export function renderMarkdown(text, mentions) {
  return renderBlocks(textOf(text), mentionLabels(mentions));
}

/** Wraps media that the poster marked as a spoiler: blurred until the first activation. */
export function spoilerWrap(media) {
  const wrap = el('div', 'discord-spoiler');
  wrap.setAttribute('role', 'button');
  wrap.tabIndex = 0;
  wrap.setAttribute('aria-label', t('feed.discord.spoilerReveal'));
  const tag = el('span', 'discord-spoiler__tag', t('feed.discord.spoiler'));
  wrap.append(media, tag);
  const reveal = (event) => {
    if (wrap.classList.contains('is-revealed')) return;
    event.preventDefault();
    event.stopPropagation();
    wrap.classList.add('is-revealed');
    wrap.removeAttribute('role');
    wrap.removeAttribute('tabindex');
    wrap.removeAttribute('aria-label');
    tag.remove();
  };
  wrap.addEventListener('click', reveal);
  wrap.addEventListener('keydown', (event) => {
    if (event.target === wrap && (event.key === 'Enter' || event.key === ' ')) reveal(event);
  });
  return wrap;
}

/** "image", "video" or "file". */
export function attachKind(attachment) {
  const type = textOf(attachment.contentType);
  const name = textOf(attachment.filename);
  if (type.startsWith('image/') || IMAGE_NAME.test(name)) return 'image';
  if (type.startsWith('video/') || VIDEO_NAME.test(name)) return 'video';
  return 'file';
}

function displayName(attachment) {
  const name = textOf(attachment.filename);
  const shown = name.startsWith('SPOILER_') ? name.slice('SPOILER_'.length) : name;
  return shown === '' ? t('feed.discord.file') : shown;
}

function embedPart(className, text, labels) {
  const part = el('div', className);
  part.append(renderBlocks(text, labels));
  return part;
}

export function buildEmbedCard(embed, labels) {
  const card = el('div', 'discord-embed');
  const colour = intToHex(embed.color);
  if (colour) card.style.setProperty('--embed-color', colour);
  const thumb = safeImg(embed.thumbnailUrl, 'discord-embed__thumb');
  if (thumb) card.append(thumb);
  if (isObject(embed.author)) {
    const author = el('div', 'discord-embed__author');
    const icon = safeImg(embed.author.iconUrl, 'discord-embed__icon');
    if (icon) author.append(icon);
    author.append(el('span', '', textOf(embed.author.name)));
    card.append(author);
  }
  const title = textOf(embed.title);
  if (title !== '') {
    const href = safeHref(embed.url);
    const heading = el(href ? 'a' : 'div', 'discord-embed__title', title);
    if (href) {
      heading.href = '#';
      heading.setAttribute('data-open', href);
    }
    card.append(heading);
  }
  if (typeof embed.description === 'string' && embed.description !== '') card.append(embedPart('discord-embed__desc', embed.description, labels));
  const fields = Array.isArray(embed.fields) ? embed.fields.filter(isObject) : [];
  if (fields.length > 0) {
    const grid = el('div', 'discord-embed__fields');
    for (const field of fields) {
      const cell = el('div', field.inline === true ? 'discord-embed__field discord-embed__field--inline' : 'discord-embed__field');
      cell.append(embedPart('discord-embed__field-name', textOf(field.name), labels), embedPart('discord-embed__field-value', textOf(field.value), labels));
      grid.append(cell);
    }
    card.append(grid);
  }
  const image = safeImg(embed.imageUrl, 'discord-embed__image');
  if (image) card.append(image);
  const footer = isObject(embed.footer) ? embed.footer : null;
  const when = formatExact(embed.timestamp);
  if (footer || when !== '') {
    const foot = el('div', 'discord-embed__footer');
    const icon = safeImg(footer?.iconUrl, 'discord-embed__icon');
    if (icon) foot.append(icon);
    const words = footer ? textOf(footer.text) : '';
    foot.append(el('span', '', words + (words !== '' && when !== '' ? ' • ' : '') + when));
    card.append(foot);
  }
  return card;
}

function galleryItem(attachment, kind) {
  const media = kind === 'video'
    ? safeVideo(attachment.url, 'discord-msg__gallery-video')
    : safeImg(attachment.url, 'discord-msg__gallery-img', displayName(attachment));
  if (!media) return null;
  return textOf(attachment.filename).startsWith('SPOILER_') ? spoilerWrap(media) : media;
}

function fileRow(attachment) {
  const row = el('li', 'discord-msg__file');
  const href = safeHref(attachment.url);
  const holder = href ? el('a') : el('span');
  if (href) {
    holder.href = '#';
    holder.setAttribute('data-open', href);
  }
  holder.append(paperclipGlyph('discord-msg__file-icon'), el('span', '', displayName(attachment)));
  row.append(holder);
  return row;
}

/** A chat message's body: its markup, embed cards, gallery and files, as new elements. */
export function buildRichBody(message) {
  const body = document.createDocumentFragment();
  const labels = mentionLabels(message.mentions);
  body.append(renderBlocks(textOf(message.content), labels));
  for (const embed of Array.isArray(message.embeds) ? message.embeds : []) {
    if (isObject(embed)) body.append(buildEmbedCard(embed, labels));
  }
  const attachments = (Array.isArray(message.attachments) ? message.attachments : []).filter(isObject);
  const media = attachments.filter((a) => attachKind(a) !== 'file');
  const files = attachments.filter((a) => attachKind(a) === 'file');
  const gallery = el('div', 'discord-msg__gallery');
  for (const attachment of media) {
    const item = galleryItem(attachment, attachKind(attachment));
    if (item) gallery.append(item);
  }
  if (gallery.childElementCount > 0) body.append(gallery);
  if (files.length > 0) {
    const list = el('ul', 'discord-msg__files');
    list.append(...files.map(fileRow));
    body.append(list);
  }
  return body;
}
