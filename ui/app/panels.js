// The notice centre (the bell and its popover), the live-stream block and the message view of
// a chat message.
import { t, intlLocale } from './i18n.js';
import { textOf, safeHref } from './bridge.js';
import { $, el, glyph, registerPopup, closeOtherPopups } from './dom.js';
import { badgeLabel, normalizeNotices, groupNotices, noticesSignature, formatNoticeStamp, applyStamp } from './notices.js';
import { normalizeStreams, streamsSignature } from './streams.js';
import { formatExact } from './times.js';
import { authorName, setAvatar, chatGlyph, buildRichBody } from './chat-render.js';

const NOTICES_CLOSE_MS = 220;
const NOTICES_GAP = 10;
const NOTICES_MARGIN = 12;
const NOTICES_TITLEBAR = 32;
const NOTICES_ARROW_INSET = 16;

const state = {
  notices: [],
  noticesSignature: null,
  noticesCloseTimer: null,
  streams: [],
  streamsSignature: null,
  modalReturnFocus: null,
};

const warningGlyph = (className) => glyph(className, '0 0 16 16', [
  { fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4', 'stroke-linejoin': 'round', d: 'M8 1.8 15 14H1z' },
  { fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4', 'stroke-linecap': 'round', d: 'M8 6.2v3.6M8 11.7v.1' },
]);

// ---- Notice centre ------------------------------------------------------------------------------------

export function renderNotices(reply) {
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
  if (open) closeOtherPopups('notices');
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
  registerPopup('notices', () => { if (noticesOpen()) setNoticesOpen(false); });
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
  // On the way down, as the user menu's: a click whose handler stops it still closes the popover.
  document.addEventListener('click', (event) => {
    if (noticesOpen() && !(event.target instanceof Node && root.contains(event.target))) setNoticesOpen(false);
  }, true);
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

export function renderStreams(reply) {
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

// ---- Message view ------------------------------------------------------------------------------------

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

/** Draws the notices and the streams again in the current language. */
export function repaintPanels() {
  paintNotices(true);
  paintStreams(true);
}

/** Wires the notice centre and the message view to the page. */
export function wirePanels() {
  wireNotices();
  wireMessageModal();
}
