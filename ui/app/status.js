// The main screen's server chip and status banner, and the news cards of the feed, drawn from
// the website's replies. A news card's address and image come from the website base.
import { t } from './i18n.js';
import { isObject, textOf, setKeyText, clearKeyText, safeHttpsSrc, DEV_WEBSITE_BASE } from './bridge.js';
import { $, el } from './dom.js';
import { formatRelative } from './times.js';

const EXCERPT_LENGTH = 180;
const BANNER_KINDS = ['info', 'warning', 'maintenance'];

const state = {
  websiteBase: DEV_WEBSITE_BASE,
  serverReported: false,
  serverStatus: null,
  bannerReported: false,
  banner: null,
};

/** Takes the website base the back end gave; answers whether it changed. */
export function setWebsiteBase(base) {
  if (base === state.websiteBase) return false;
  state.websiteBase = base;
  return true;
}

// ---- Server chip and status banner --------------------------------------------------------------------

export function renderServerStatus(result) {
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

export function renderStatusBanner(reply) {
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

/** Draws the chip and the banner again in the current language. */
export function repaintStatus() {
  paintServerChip();
  if (state.bannerReported) paintBanner();
}

// ---- News cards ---------------------------------------------------------------------------------------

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

export function buildNewsItem(news) {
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
