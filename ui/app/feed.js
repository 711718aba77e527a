// The shared feed: news and chat merged in time order, in every feed list of the page, and the
// chat entries, which open the message view.
import { isObject, textOf, setKeyText } from './bridge.js';
import { el } from './dom.js';
import { groupDiscordMessages } from './feed-grouping.js';
import { timeOf, formatRelative, formatExact } from './times.js';
import { buildNewsItem } from './status.js';
import { openMessageModal } from './panels.js';
import { authorName, setAvatar, channelChip, buildRichBody } from './chat-render.js';

const state = {
  news: null,
  chat: null,
  feedSignature: null,
};

export function renderNews(result) {
  if (result === null && state.news !== null) return;
  state.news = isObject(result) && Array.isArray(result.news) ? result.news.filter(isObject) : [];
  renderFeed();
}

export function renderDiscord(result) {
  if (result === null && state.chat !== null) return;
  const messages = isObject(result) && Array.isArray(result.messages) ? result.messages.filter(isObject) : [];
  state.chat = groupDiscordMessages(messages);
  renderFeed();
}

function contentLength(content) {
  if (content === undefined || content === null) return 0;
  return (typeof content === 'string' ? content : String(content)).length;
}

function feedEntries() {
  const entries = [
    ...(state.chat ?? []).map((item) => ({ kind: 'discord', item, key: timeOf(item.timestamp) ?? 0 })),
    ...(state.news ?? []).map((item) => ({ kind: 'news', item, key: timeOf(item.createdAt) ?? 0 })),
  ];
  // Stable: at equal times chat entries stay before news items, each in its own order.
  return entries.sort((a, b) => b.key - a.key);
}

function feedSignature(entries) {
  return entries.map(({ kind, item, key }) => {
    const counts = kind === 'discord'
      ? [Array.isArray(item.attachments) ? item.attachments.length : 0, Array.isArray(item.embeds) ? item.embeds.length : 0]
      : [0, 0];
    // The id is quoted, so no id can make two feeds read alike.
    return [kind, JSON.stringify(item.id ?? null), key, contentLength(item.content), ...counts].join(':');
  }).join('|');
}

function refreshTimeLabels() {
  for (const time of document.querySelectorAll('.feed-list time[datetime]')) {
    time.textContent = formatRelative(time.getAttribute('datetime'));
  }
}

function renderFeed(force = false) {
  if (state.news === null && state.chat === null) return;
  const entries = feedEntries();
  const signature = feedSignature(entries);
  if (!force && signature === state.feedSignature) {
    refreshTimeLabels();
    return;
  }
  state.feedSignature = signature;
  for (const list of document.querySelectorAll('.feed-list')) {
    if (entries.length === 0) {
      const empty = el('li', 'panel__empty');
      setKeyText(empty, 'feed.empty');
      list.replaceChildren(empty);
    } else {
      list.replaceChildren(...entries.map(({ kind, item }) => (kind === 'discord' ? buildDiscordItem(item) : buildNewsItem(item))));
    }
  }
}

/** Draws the feed again once it was drawn (the website base or the language changed). */
export function redrawFeed() {
  if (state.feedSignature !== null) renderFeed(true);
}

// ---- Chat entries -------------------------------------------------------------------------------------

/** One feed entry for a (merged) chat message. */
export function buildDiscordItem(message) {
  const item = el('li', 'feed__item feed__item--discord');
  const block = el('div', 'discord-msg discord-msg--clickable');
  block.setAttribute('role', 'button');
  block.tabIndex = 0;
  const avatar = el('img', 'discord-msg__avatar');
  avatar.alt = '';
  avatar.draggable = false;
  setAvatar(avatar, message);

  const head = el('div', 'discord-msg__head');
  head.append(el('span', 'discord-msg__author', authorName(message)));
  const channelName = textOf(message.channelName);
  if (channelName !== '') head.append(channelChip('discord-msg__channel', channelName));
  const time = el('time', 'discord-msg__time', formatRelative(message.timestamp));
  time.setAttribute('datetime', textOf(message.timestamp));
  const exact = formatExact(message.timestamp);
  if (exact !== '') time.title = exact;
  head.append(time);

  const content = el('div', 'discord-msg__content');
  const wrapper = el('div', 'feed__discord');
  wrapper.append(buildRichBody(message));
  content.append(wrapper);
  const body = el('div', 'discord-msg__body');
  body.append(head, content);
  block.append(avatar, body);
  item.append(block);

  watchOverflow(content, wrapper);
  block.addEventListener('click', (event) => {
    if (!leftToLinks(block, event.target)) openMessageModal(message);
  });
  block.addEventListener('keydown', (event) => {
    if (event.target !== block || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    openMessageModal(message);
  });
  return item;
}

/** Marks a clamped body that hides part of its message, now and whenever the message grows. */
function watchOverflow(content, wrapper) {
  const mark = () => content.classList.toggle('is-overflowing', content.scrollHeight - content.clientHeight > 1);
  requestAnimationFrame(mark);
  if (typeof ResizeObserver === 'function') new ResizeObserver(mark).observe(wrapper);
}

/** Whether a click inside a chat entry belongs to a link rather than to the entry. */
function leftToLinks(block, target) {
  if (!(target instanceof Element)) return false;
  const opener = target.closest('[data-open], [data-open-path]');
  if (opener && block.contains(opener)) return true;
  const link = target.closest('a[href]');
  return Boolean(link && block.contains(link) && link.getAttribute('href') !== '#');
}
