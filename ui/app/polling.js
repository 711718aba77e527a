// Website panels: the pollers that read the website through `api_get` while a screen that
// shows their panel is on display, the connection watchdog, the server chip, the status
// banner, the shared feed (news and chat merged in time order), the vote reminder, the notice
// centre, the live-stream block, the chat entries with their message view, and the renderer
// of a chat message's body.
//
// Everything built from website or chat data is made of elements and text nodes; an address
// from that data becomes clickable only through `safeHref`, and images and videos load only
// from https addresses.
import { t, intlLocale, onChange } from './i18n.js';
import {
  attempt, errorText, forwardLog, invoke, pageNotification, setKeyText, clearKeyText,
  safeHref, safeHttpsSrc, DEV_WEBSITE_BASE, websiteBaseFrom,
} from './bridge.js';
import { badgeLabel, normalizeNotices, groupNotices, noticesSignature, formatNoticeStamp, applyStamp } from './notices.js';
import { normalizeStreams, streamsSignature } from './streams.js';
import { groupDiscordMessages } from './feed-grouping.js';

export const INTERVALS = Object.freeze({
  serverStatus: 30_000,
  statusBanner: 60_000,
  notices: 60_000,
  news: 300_000,
  discord: 60_000,
  streams: 60_000,
  voteReminder: 60_000,
});
export const HEALTH_FAIL_STREAK = 2;
export const HEALTH_DOWN_THRESHOLD = 3;
const EXCERPT_LENGTH = 180;
const FIRST_BATCH_IDLE_MS = 600;
const FIRST_BATCH_DELAY_MS = 350;
const BANNER_KINDS = ['info', 'warning', 'maintenance'];

const NOTICES_CLOSE_MS = 220;
const NOTICES_GAP = 10;
const NOTICES_MARGIN = 12;
const NOTICES_TITLEBAR = 32;
const NOTICES_ARROW_INSET = 16;

const EMOJI_ORIGIN = 'https://cdn.discordapp.com';
// The stand-in avatar: a filled circle drawn in the page, so that nothing is fetched.
const DEFAULT_AVATAR = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 18 18"><circle cx="9" cy="9" r="9" fill="#2a2a36"/></svg>')}`;

const SCREENS = { login: 'screen-login', main: 'screen-main' };
const MAIN_ONLY = ['main'];
const BOTH_SCREENS = ['login', 'main'];

const $ = (id) => document.getElementById(id);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const textOf = (value) => (typeof value === 'string' ? value : '');

const state = {
  websiteBase: DEV_WEBSITE_BASE,
  started: false,
  active: false,
  timers: new Map(),
  lastRun: new Map(),
  serverReported: false,
  serverStatus: null,
  bannerReported: false,
  banner: null,
  news: null,
  chat: null,
  feedSignature: null,
  lastCanVote: null,
  streaks: new Map(),
  outage: false,
  notices: [],
  noticesSignature: null,
  noticesCloseTimer: null,
  streams: [],
  streamsSignature: null,
  modalReturnFocus: null,
  relative: null,
  exact: null,
};

// ---- Small element builders ---------------------------------------------------------------------

function el(tag, className, textContent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

function appendText(parent, text) {
  if (text !== '') parent.append(document.createTextNode(text));
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** A glyph of ours, drawn in the current colour and hidden from assistive technology. */
function glyph(className, viewBox, paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', viewBox);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (className) svg.setAttribute('class', className);
  for (const attrs of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    for (const [name, value] of Object.entries(attrs)) path.setAttribute(name, value);
    svg.append(path);
  }
  return svg;
}

// The chat service's mark: a rounded head with two eyes.
const chatGlyph = (className) => glyph(className, '0 0 24 24', [{
  fill: 'currentColor',
  'fill-rule': 'evenodd',
  d: 'M6.5 5.5C8.2 4.6 10 4.2 12 4.2s3.8.4 5.5 1.3c1.8 2.6 2.9 5.6 3 8.9-1.5 1.6-3.3 2.7-5.3 3.3l-1-1.7c.8-.3 1.5-.6 2.1-1.1-3 1.3-5.6 1.3-8.6 0 .6.5 1.3.8 2.1 1.1l-1 1.7c-2-.6-3.8-1.7-5.3-3.3.1-3.3 1.2-6.3 3-8.9zM9 13.6a1.6 1.8 0 1 0 0-3.6 1.6 1.8 0 1 0 0 3.6zm6 0a1.6 1.8 0 1 0 0-3.6 1.6 1.8 0 1 0 0 3.6z',
}]);

const warningGlyph = (className) => glyph(className, '0 0 16 16', [
  { fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4', 'stroke-linejoin': 'round', d: 'M8 1.8 15 14H1z' },
  { fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4', 'stroke-linecap': 'round', d: 'M8 6.2v3.6M8 11.7v.1' },
]);

const paperclipGlyph = (className) => glyph(className, '0 0 16 16', [{
  fill: 'none', stroke: 'currentColor', 'stroke-width': '1.3', 'stroke-linecap': 'round',
  d: 'M10.5 4.5 5.6 9.4a1.4 1.4 0 0 0 2 2l5.1-5.1a2.8 2.8 0 0 0-4-4L3.4 7.6a4.2 4.2 0 0 0 6 6l4.1-4.1',
}]);

// ---- Times ---------------------------------------------------------------------------------------

function timeOf(value) {
  const ms = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isFinite(ms) ? ms : null;
}

function rebuildFormatters() {
  state.relative = new Intl.RelativeTimeFormat(intlLocale(), { numeric: 'auto' });
  state.exact = new Intl.DateTimeFormat(intlLocale(), { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** "3 minutes ago", "yesterday" ... in the current language; empty for a text that is no date. */
export function formatRelative(value) {
  const ms = timeOf(value);
  if (ms === null) return '';
  const seconds = (ms - Date.now()) / 1000;
  const size = Math.abs(seconds);
  let amount = seconds / 86_400;
  let unit = 'day';
  if (size < 60) [amount, unit] = [seconds, 'second'];
  else if (size < 3600) [amount, unit] = [seconds / 60, 'minute'];
  else if (size < 86_400) [amount, unit] = [seconds / 3600, 'hour'];
  return state.relative.format(Math.round(amount) || 0, unit);
}

/** The date and time written out in the current language; empty for a text that is no date. */
export function formatExact(value) {
  const ms = timeOf(value);
  return ms === null ? '' : state.exact.format(ms);
}

// ---- Requests --------------------------------------------------------------------------------------

/** A tick's value that was made without asking the website: it tells nothing about its health. */
class WithoutRequest {
  constructor(value) { this.value = value; }
}

function askWebsite(args, failure) {
  return attempt(() => invoke('api_get', args)).catch((error) => {
    forwardLog('warn', failure, { path: args.path, error: errorText(error) });
    return null;
  });
}

const safeGet = (path) => askWebsite({ path }, 'polling api_get failed');
const safeGetAuth = (path) => askWebsite({ path, requireAuth: true }, 'polling api_get (auth) failed');

async function fetchVoteReminder() {
  let settings;
  try {
    settings = await attempt(() => invoke('settings_get', {}));
  } catch (error) {
    forwardLog('warn', 'vote reminder: settings_get failed', { error: errorText(error) });
    return null;
  }
  if (settings?.general?.voteReminder !== true) return new WithoutRequest({ canVote: false });
  return safeGetAuth('/api/launcher/vote-status');
}

const POLLERS = [
  { name: 'serverStatus', screens: MAIN_ONLY, fetch: () => safeGet('/api/server-status'), render: renderServerStatus },
  { name: 'statusBanner', screens: MAIN_ONLY, fetch: () => safeGet('/api/launcher/status'), render: renderStatusBanner },
  { name: 'notices', screens: MAIN_ONLY, fetch: () => safeGet('/api/launcher/notices'), render: renderNotices },
  { name: 'news', screens: BOTH_SCREENS, fetch: () => safeGet('/api/news?limit=3'), render: renderNews },
  { name: 'discord', screens: BOTH_SCREENS, fetch: () => safeGet('/api/launcher/discord'), render: renderDiscord },
  { name: 'streams', screens: BOTH_SCREENS, fetch: () => safeGet('/api/launcher/streams'), render: renderStreams },
  { name: 'voteReminder', screens: MAIN_ONLY, fetch: fetchVoteReminder, render: renderVoteReminder },
];

// ---- Gate, ticks, start and stop -------------------------------------------------------------------

const screenVisible = (screen) => Boolean($(SCREENS[screen])?.classList.contains('is-visible'));
const anyScreenVisible = () => BOTH_SCREENS.some(screenVisible);
const showsPanel = (poller) => poller.screens.some(screenVisible);

function shouldPoll(poller) {
  return state.active && document.visibilityState !== 'hidden' && showsPanel(poller);
}

async function tick(poller, force = false) {
  if (!force && !shouldPoll(poller)) return;
  const outcome = await poller.fetch();
  const asked = !(outcome instanceof WithoutRequest);
  const result = asked ? outcome : outcome.value;
  try {
    if (asked) recordHealth(poller.name, result !== null);
    poller.render(result);
  } finally {
    // A monotonic clock: a wall clock set back cannot keep a poller from being due.
    state.lastRun.set(poller.name, performance.now());
  }
}

function isDue(poller, now) {
  return !state.lastRun.has(poller.name) || now - state.lastRun.get(poller.name) >= INTERVALS[poller.name];
}

function runDueNow() {
  const now = performance.now();
  for (const poller of POLLERS) {
    if (showsPanel(poller) && isDue(poller, now)) tick(poller, true);
  }
}

function scheduleFirstBatch() {
  const run = () => {
    for (const poller of POLLERS) if (showsPanel(poller)) tick(poller, true);
  };
  // Let the first screen paint before several requests start together.
  if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: FIRST_BATCH_IDLE_MS });
  else setTimeout(run, FIRST_BATCH_DELAY_MS);
}

export function startPolling() {
  state.active = true;
  if (!state.started) {
    state.started = true;
    scheduleFirstBatch();
  } else {
    runDueNow();
  }
  for (const poller of POLLERS) {
    if (!state.timers.has(poller.name)) {
      state.timers.set(poller.name, setInterval(() => { tick(poller); }, INTERVALS[poller.name]));
    }
  }
}

export function stopPolling() {
  state.active = false;
  for (const timer of state.timers.values()) clearInterval(timer);
  state.timers.clear();
}

function onScreensChanged() {
  const visible = anyScreenVisible();
  if (visible && state.timers.size === 0) startPolling();
  else if (visible) runDueNow();
  else if (state.timers.size > 0) stopPolling();
}

function onVisibilityChanged() {
  if (document.visibilityState !== 'hidden' && state.active && anyScreenVisible()) runDueNow();
}

// ---- Connection watchdog -------------------------------------------------------------------------------

function recordHealth(name, ok) {
  if (ok) {
    state.streaks.set(name, 0);
    if (!state.outage) return;
    state.outage = false;
    state.streaks.clear();
    forwardLog('info', 'runtime watchdog: API recovered');
    document.dispatchEvent(new Event('launcher:connection-restored'));
    return;
  }
  state.streaks.set(name, (state.streaks.get(name) ?? 0) + 1);
  if (state.outage) return;
  const downCount = [...state.streaks.values()].filter((n) => n >= HEALTH_FAIL_STREAK).length;
  if (downCount < HEALTH_DOWN_THRESHOLD) return;
  state.outage = true;
  forwardLog('warn', 'runtime watchdog: API down', { downCount });
  document.dispatchEvent(new Event('launcher:connection-lost'));
}

// ---- Server chip and status banner --------------------------------------------------------------------

function renderServerStatus(result) {
  state.serverReported = true;
  state.serverStatus = result;
  paintServerChip();
}

function paintServerChip() {
  if (!state.serverReported) return;
  const result = state.serverStatus;
  const online = result !== null && result !== undefined && Boolean(result.online);
  const players = online ? result.players : undefined;
  $('server-chip').setAttribute('data-state', online ? 'online' : 'offline');
  setKeyText($('server-chip').querySelector('.server-chip__state'), online ? 'server.online' : 'server.offline');
  const count = $('server-players');
  if (players === 1) setKeyText(count, 'server.players.one');
  else if (typeof players === 'number' && Number.isFinite(players)) setKeyText(count, 'server.players.many', { count: players });
  else clearKeyText(count);
}

function renderStatusBanner(reply) {
  state.bannerReported = true;
  state.banner = reply;
  paintBanner();
}

function paintBanner() {
  const banner = $('status-banner');
  const record = isObject(state.banner) && isObject(state.banner.banner) ? state.banner.banner : null;
  const message = record ? textOf(record.message) : '';
  if (message === '') {
    banner.hidden = true;
    banner.textContent = '';
    banner.removeAttribute('data-kind');
    return;
  }
  if (typeof record.kind === 'string') banner.setAttribute('data-kind', record.kind);
  else banner.removeAttribute('data-kind');
  banner.textContent = BANNER_KINDS.includes(record.kind) ? `${t(`status.kind.${record.kind}`)} — ${message}` : message;
  banner.hidden = false;
}

// ---- News and the feed list ------------------------------------------------------------------------------

function renderNews(result) {
  if (result === null && state.news !== null) return;
  state.news = isObject(result) && Array.isArray(result.news) ? result.news.filter(isObject) : [];
  renderFeed();
}

function renderDiscord(result) {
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

// The character references a news text may carry; any other stays as written.
const NAMED_REFERENCES = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', copy: '©', reg: '®', trade: '™', euro: '€', deg: '°',
  hellip: '…', ndash: '–', mdash: '—', lsquo: '‘', rsquo: '’', ldquo: '“', rdquo: '”', laquo: '«', raquo: '»',
  agrave: 'à', acirc: 'â', ccedil: 'ç', eacute: 'é', egrave: 'è', ecirc: 'ê', euml: 'ë', icirc: 'î', iuml: 'ï',
  ocirc: 'ô', oelig: 'œ', ugrave: 'ù', ucirc: 'û', Agrave: 'À', Ccedil: 'Ç', Eacute: 'É', Egrave: 'È',
};
const REFERENCE = /&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z]{2,8}));/g;

function decodeReferences(text) {
  return text.replace(REFERENCE, (whole, decimal, hex, name) => {
    if (name !== undefined) return Object.hasOwn(NAMED_REFERENCES, name) ? NAMED_REFERENCES[name] : whole;
    const code = decimal !== undefined ? Number(decimal) : parseInt(hex, 16);
    return code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : whole;
  });
}

/** The news text without its markup: tags become spaces, character references are read,
 *  white space collapses, 180 characters. */
export function newsExcerpt(content) {
  const source = textOf(content);
  let plain = '';
  let at = 0;
  // A tag runs from "<" to the next ">"; a "<" with no ">" after it is no tag and stays.
  while (at < source.length) {
    const open = source.indexOf('<', at);
    const close = open < 0 ? -1 : source.indexOf('>', open + 1);
    if (close < 0) {
      plain += source.slice(at);
      break;
    }
    plain += `${source.slice(at, open)} `;
    at = close + 1;
  }
  const words = decodeReferences(plain).replace(/\s+/g, ' ').trim();
  return Array.from(words).slice(0, EXCERPT_LENGTH).join('');
}

function newsImageSrc(imageUrl) {
  if (typeof imageUrl !== 'string' || imageUrl === '') return null;
  // A path names a file of the website itself; any other address must be https.
  if (imageUrl.startsWith('/')) return state.websiteBase + imageUrl;
  return safeHttpsSrc(imageUrl);
}

function buildNewsItem(news) {
  const item = el('li', 'feed__item feed__item--news');
  const card = el('a', 'news-card');
  card.href = '#';
  card.setAttribute('role', 'link');
  card.setAttribute('data-open', `${state.websiteBase}/news/${encodeURIComponent(String(news.id ?? ''))}`);
  const src = newsImageSrc(news.imageUrl);
  if (src) {
    const img = el('img', 'news-card__img');
    img.alt = '';
    img.draggable = false;
    img.decoding = 'async';
    img.addEventListener('error', () => {
      card.classList.add('news-card--no-image');
      img.remove();
    });
    img.src = src;
    card.append(img);
  } else {
    card.classList.add('news-card--no-image');
  }
  card.append(el('span', 'news-card__overlay'), el('span', 'news-card__tag', t('feed.tag.news')));
  const content = el('div', 'news-card__content');
  content.append(el('h3', 'news-card__title', textOf(news.title)));
  const excerpt = newsExcerpt(news.content);
  if (excerpt !== '') content.append(el('div', 'news-card__excerpt', excerpt));
  const meta = el('div', 'news-card__meta');
  const nickname = isObject(news.author) ? textOf(news.author.nickname) : '';
  if (nickname !== '') {
    const sep = el('span', 'news-card__sep', '·');
    sep.setAttribute('aria-hidden', 'true');
    meta.append(el('span', 'news-card__author', nickname), sep);
  }
  const time = el('time', 'news-card__time', formatRelative(news.createdAt));
  time.setAttribute('datetime', textOf(news.createdAt));
  meta.append(time);
  content.append(meta);
  card.append(content);
  item.append(card);
  return item;
}

// ---- Vote reminder -----------------------------------------------------------------------------------

function renderVoteReminder(result) {
  if (result === null) return;
  const canVote = isObject(result) && result.canVote === true;
  if (canVote && state.lastCanVote !== true) notifyVoteAvailable();
  state.lastCanVote = canVote;
}

async function notifyVoteAvailable() {
  const notification = pageNotification;
  if (!notification) return;
  try {
    let granted = (await notification.isPermissionGranted()) === true;
    if (!granted) granted = (await notification.requestPermission()) === 'granted';
    if (!granted) return;
    await notification.send({ title: t('notices.vote_reminder.title'), body: t('notices.vote_reminder.body') });
  } catch (error) {
    forwardLog('warn', 'vote reminder notification failed', { error: errorText(error) });
  }
}

// ---- Notice centre ------------------------------------------------------------------------------------

function renderNotices(reply) {
  if (reply === null) return;
  state.notices = normalizeNotices(reply);
  paintNotices();
}

function paintNotices(force = false) {
  const signature = noticesSignature(state.notices);
  if (!force && signature === state.noticesSignature) return;
  state.noticesSignature = signature;
  const groups = groupNotices(state.notices);
  if (groups.length === 0) {
    setNoticesOpen(false);
    $('notices').hidden = true;
    $('notices-badge').textContent = '';
    $('notices-list').replaceChildren();
    return;
  }
  $('notices').hidden = false;
  $('notices-badge').textContent = badgeLabel(groups.length);
  $('notices-list').replaceChildren(...groups.map(noticeCard));
  if (noticesOpen()) positionNoticesPanel();
}

function noticeCard(group) {
  const item = el('li', 'notices__item');
  const tag = el('div', 'notices__tag');
  tag.append(warningGlyph('notices__tag-icon'), el('span', '', t('notices.tag')));
  item.append(tag, el('div', 'notices__item-title', group.title || t('notices.untitled')));
  const since = formatNoticeStamp(group.disabledAt);
  if (since) item.append(el('div', 'notices__item-when', applyStamp(t('notices.at'), since)));
  if (group.description) item.append(el('p', 'notices__item-body', group.description));
  if (group.count > 1) item.append(el('div', 'notices__item-count', t('notices.count', { count: group.count })));
  const until = formatNoticeStamp(group.expiresAt);
  if (until) item.append(el('div', 'notices__item-eta', applyStamp(t('notices.until'), until)));
  return item;
}

const noticesOpen = () => !$('notices-panel').hidden;

function cancelNoticesClose() {
  clearTimeout(state.noticesCloseTimer);
  state.noticesCloseTimer = null;
}

function setNoticesOpen(open) {
  cancelNoticesClose();
  $('notices-panel').hidden = !open;
  $('notices-btn').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) positionNoticesPanel();
}

function closeNoticesSoon() {
  cancelNoticesClose();
  state.noticesCloseTimer = setTimeout(() => {
    state.noticesCloseTimer = null;
    setNoticesOpen(false);
  }, NOTICES_CLOSE_MS);
}

function keyboardFocus(target) {
  try {
    return target instanceof Element && target.matches(':focus-visible');
  } catch {
    return false;
  }
}

function wireNotices() {
  const root = $('notices');
  root.addEventListener('pointerenter', () => setNoticesOpen(true));
  root.addEventListener('pointerleave', closeNoticesSoon);
  $('notices-btn').addEventListener('click', (event) => {
    event.stopPropagation();
    setNoticesOpen(!noticesOpen());
  });
  // Only a focus with a keyboard ring opens it, so that a click does not open and at once close it.
  root.addEventListener('focusin', (event) => {
    if (keyboardFocus(event.target)) setNoticesOpen(true);
  });
  root.addEventListener('focusout', (event) => {
    if (event.relatedTarget instanceof Element && !root.contains(event.relatedTarget)) closeNoticesSoon();
  });
  document.addEventListener('click', (event) => {
    if (noticesOpen() && !(event.target instanceof Node && root.contains(event.target))) setNoticesOpen(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && noticesOpen()) setNoticesOpen(false);
  });
  window.addEventListener('resize', () => {
    if (noticesOpen()) positionNoticesPanel();
  });
}

/**
 * Places the open popover beside the bell, inside the window and below the title bar, with its
 * pointer at the bell's middle. The page is zoomed as a whole and engines differ in whether
 * they report boxes before or after the zoom, so the boxes are brought to the page's own
 * pixels, in which the popover's left and top are set (the bell's measured width against its
 * laid-out width gives the factor).
 */
export function positionNoticesPanel() {
  const panel = $('notices-panel');
  const bellButton = $('notices-btn');
  const bell = bellButton.getBoundingClientRect();
  const view = document.documentElement.getBoundingClientRect();
  const scale = bellButton.offsetWidth > 0 && bell.width > 0 ? bell.width / bellButton.offsetWidth : 1;
  const px = (length) => length / scale;
  const width = panel.offsetWidth;
  const height = panel.offsetHeight;
  const windowWidth = px(view.width);
  const windowHeight = px(view.height);
  const bellLeft = px(bell.left - view.left);
  const bellRight = px(bell.right - view.left);
  const bellMiddle = px(bell.top - view.top + bell.height / 2);

  let left = bellRight + NOTICES_GAP;
  let side = 'right';
  if (left + width > windowWidth - NOTICES_MARGIN) {
    const onLeft = bellLeft - NOTICES_GAP - width;
    if (onLeft >= NOTICES_MARGIN) {
      left = onLeft;
      side = 'left';
    } else {
      left = Math.max(NOTICES_MARGIN, windowWidth - NOTICES_MARGIN - width);
    }
  }
  const lowestTop = NOTICES_TITLEBAR + NOTICES_MARGIN;
  const highestTop = windowHeight - NOTICES_MARGIN - height;
  const top = Math.max(lowestTop, Math.min(bellMiddle - height / 2, highestTop));
  const arrow = Math.max(NOTICES_ARROW_INSET, Math.min(bellMiddle - top, height - NOTICES_ARROW_INSET));

  panel.setAttribute('data-side', side);
  panel.style.left = `${Math.round(left)}px`;
  panel.style.top = `${Math.round(top)}px`;
  panel.style.setProperty('--notices-arrow-top', `${Math.round(arrow)}px`);
}

// ---- Live streams -----------------------------------------------------------------------------------

function renderStreams(reply) {
  if (reply === null) return;
  state.streams = normalizeStreams(reply);
  paintStreams();
}

function paintStreams(force = false) {
  const signature = streamsSignature(state.streams);
  if (!force && signature === state.streamsSignature) return;
  state.streamsSignature = signature;
  const count = state.streams.length;
  $('live-streams').hidden = count === 0;
  $('live-streams-count').textContent = count === 0 ? '' : String(count);
  $('live-streams-list').replaceChildren(...state.streams.map(streamCard));
}

function initialOf(name) {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : '?';
}

function streamCard(stream) {
  const card = el('div', 'stream-card');
  const link = el('a', 'stream-card__link');
  // As every link here: "#" never moves the window itself; the page shell opens data-open.
  link.href = '#';
  link.setAttribute('data-open', stream.url);
  link.title = stream.title || stream.username;
  const avatar = el('span', 'stream-card__avatar');
  if (stream.avatarUrl) {
    const img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.draggable = false;
    img.addEventListener('error', () => avatar.replaceChildren(initialOf(stream.username)));
    img.src = stream.avatarUrl;
    avatar.append(img);
  } else {
    avatar.textContent = initialOf(stream.username);
  }
  const head = el('div', 'stream-card__head');
  head.append(el('span', 'stream-card__name', stream.username), el('span', 'stream-card__live', t('streams.live')));
  const viewers = new Intl.NumberFormat(intlLocale()).format(stream.viewerCount);
  const body = el('div', 'stream-card__body');
  body.append(head, el('div', 'stream-card__title', stream.title), el('div', 'stream-card__viewers', t('streams.viewers', { count: viewers })));
  link.append(avatar, body);
  card.append(link);
  return card;
}

// ---- Chat entries and the message view --------------------------------------------------------------

function authorName(message) {
  const name = isObject(message.author) ? message.author.name : undefined;
  return typeof name === 'string' && name !== '' ? name : '?';
}

function avatarSrc(message) {
  return (isObject(message.author) && safeHttpsSrc(message.author.avatarUrl)) || DEFAULT_AVATAR;
}

function setAvatar(img, message) {
  img.onerror = () => {
    img.onerror = null;
    img.src = DEFAULT_AVATAR;
  };
  img.src = avatarSrc(message);
}

function channelChip(className, name) {
  const chip = el('span', className);
  chip.append(chatGlyph('discord-glyph'), document.createTextNode(name));
  return chip;
}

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

const messageModalOpen = () => !$('message-modal').hidden;

export function openMessageModal(message) {
  const modal = $('message-modal');
  const avatar = $('modal-avatar');
  setAvatar(avatar, message);
  avatar.hidden = false;
  $('modal-author').textContent = authorName(message);
  const channel = $('modal-channel');
  channel.replaceChildren();
  const channelName = textOf(message.channelName);
  if (channelName !== '') channel.append(chatGlyph('discord-glyph'), document.createTextNode(channelName));
  channel.hidden = channelName === '';
  const time = $('modal-time');
  const exact = formatExact(message.timestamp);
  time.textContent = exact;
  if (exact !== '') time.setAttribute('datetime', message.timestamp);
  else time.removeAttribute('datetime');
  const content = $('modal-content');
  content.replaceChildren(buildRichBody(message));
  content.scrollTop = 0;

  const button = $('modal-discord-link');
  const url = safeHref(message.url);
  if (url) {
    button.setAttribute('data-open', url);
    button.removeAttribute('aria-disabled');
    button.classList.remove('is-disabled');
  } else {
    button.removeAttribute('data-open');
    button.setAttribute('aria-disabled', 'true');
    button.classList.add('is-disabled');
  }
  if (!messageModalOpen()) state.modalReturnFocus = document.activeElement;
  modal.hidden = false;
  modal.setAttribute('aria-hidden', 'false');
  document.body.classList.add('is-modal-open');
  requestAnimationFrame(() => modal.querySelector('.modal__close')?.focus());
}

export function closeMessageModal() {
  const modal = $('message-modal');
  if (modal.hidden) return;
  modal.hidden = true;
  modal.setAttribute('aria-hidden', 'true');
  document.body.classList.remove('is-modal-open');
  const back = state.modalReturnFocus;
  state.modalReturnFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function wireMessageModal() {
  const modal = $('message-modal');
  modal.addEventListener('click', (event) => {
    const closer = event.target instanceof Element ? event.target.closest('[data-modal-close]') : null;
    if (!closer || !modal.contains(closer)) return;
    event.preventDefault();
    closeMessageModal();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !messageModalOpen()) return;
    event.preventDefault();
    closeMessageModal();
  });
  // The page shell's link handler opens the address; the view closes once that click is done.
  $('modal-discord-link').addEventListener('click', (event) => {
    if (event.currentTarget.classList.contains('is-disabled')) {
      event.preventDefault();
      return;
    }
    setTimeout(closeMessageModal, 0);
  });
}

// ---- A chat message's body ----------------------------------------------------------------------------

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

function emojiNode(animated, name, id) {
  const img = el('img', 'discord-emoji');
  img.alt = `:${name}:`;
  img.draggable = false;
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

// ---- Start ------------------------------------------------------------------------------------------

function askWebsiteBase() {
  attempt(() => invoke('web_base_url', {})).then((answer) => {
    const base = websiteBaseFrom(answer);
    if (base === null || base === state.websiteBase) return;
    state.websiteBase = base;
    // News links and images built with the development address are built again.
    if (state.feedSignature !== null) renderFeed(true);
  }).catch(() => {});
}

function onLanguageChange() {
  rebuildFormatters();
  paintServerChip();
  if (state.bannerReported) paintBanner();
  paintNotices(true);
  paintStreams(true);
  renderFeed(true);
}

function observeScreens() {
  const observer = new MutationObserver(onScreensChanged);
  for (const id of Object.values(SCREENS)) observer.observe($(id), { attributes: true, attributeFilter: ['class'] });
}

function start() {
  rebuildFormatters();
  askWebsiteBase();
  wireNotices();
  wireMessageModal();
  observeScreens();
  document.addEventListener('visibilitychange', onVisibilityChanged);
  onChange(onLanguageChange);
  if (anyScreenVisible()) startPolling();
}

start();
