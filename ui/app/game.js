// The play deck: the play button with its label, sub line and progress strip, the CDN-offline
// banner, the check and verify chips, the launch overlay and the chips' toast.
//
// The back end owns the game status. The deck keeps the last record of each channel, paints
// the record of the active channel, and turns clicks into commands. Records of the other
// channel wait in the cache until its tab is chosen.
import { onChange } from './i18n.js';
import {
  invoke, pageWindow, attempt, errorText, forwardLog, onEvent, setKeyText, setPlainText,
} from './bridge.js';
import { $, slideInToast } from './dom.js';

const STATUS_EVENT = 'game://status';
const LAUNCH_OVERLAY_MS = 5000;
const CHIP_SETTLE_MS = 450;
const TOAST_VISIBLE_MS = 3200;
const TOAST_FADE_MS = 320;
const DISK_MARKER = 'insufficient-disk-space:';
const CDN_MARKER = 'manifest-unreachable';
const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

const deck = {
  cache: { live: null, beta: null },
  active: 'live',
  booted: new Set(),
  // The record on screen: the active channel's, or the previous channel's until the new one
  // has a record of its own.
  shown: null,
  launchShownAt: 0,
  // The launch under the overlay: its channel, and whether its game has been seen running
  // and then ended (the back end shows the window again at that end).
  launch: null,
};

// ---- Reading a record --------------------------------------------------------------------

function channelOf(record) {
  return record.channel === 'beta' ? 'beta' : 'live';
}

function kindOf(record) {
  const state = record && record.state;
  return state && typeof state.kind === 'string' ? state.kind : 'unknown';
}

/** A field of the back end as text: texts as they are, finite numbers written out, else none. */
function textField(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return undefined;
}

function numberField(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function progressOf(record) {
  const p = record.progress && typeof record.progress === 'object' ? record.progress : {};
  return {
    done: numberField(p.bytesDone) ?? 0,
    total: numberField(p.bytesTotal) ?? 0,
    rate: numberField(p.bytesPerSec),
  };
}

/** The deck's byte figures: 512 B, 1.5 KB, 150 MB, 1.0 GB. */
export function formatBytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const digits = n >= 100 || unit === 0 ? 0 : 1;
  return `${n.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

// ---- What a record shows -----------------------------------------------------------------
// A text is either a key with its values ({ key, vars }) or plain text ({ plain }).

const key = (k, vars) => ({ key: k, vars });
const plain = (text) => ({ plain: text });

/** The two sizes of the disk-space marker, or null when the message is not one. */
function diskMarkerSizes(message) {
  if (!message.startsWith(DISK_MARKER)) return null;
  const fields = message.split(':');
  // An empty field counts as 0; a missing one is no number.
  const toNumber = (field) => (field === undefined ? NaN : Number(field));
  const needed = toNumber(fields[1]);
  const available = toNumber(fields[2]);
  return Number.isFinite(needed) && Number.isFinite(available) ? { needed, available } : null;
}

function errorSub(message) {
  const disk = diskMarkerSizes(message);
  if (disk) {
    return key('play.disk_full.sub', { needed: formatBytes(disk.needed), available: formatBytes(disk.available) });
  }
  if (message === CDN_MARKER) return key('play.cdn_offline.sub');
  return message !== '' ? plain(message) : key('play.error.generic');
}

function downloadingSub({ done, total, rate }) {
  if (total === 0) return key('play.downloading');
  const speed = rate !== undefined && rate > 0 ? `${formatBytes(rate)}/s` : '';
  return plain(`${formatBytes(done)} / ${formatBytes(total)} · ${speed}`);
}

function updateSub(state, { total }) {
  const from = textField(state.from) ?? '?';
  const to = textField(state.to) ?? '?';
  const size = numberField(state.deltaBytes) ?? total;
  return plain(`v${from} → v${to} (${formatBytes(size)})`);
}

/** Label, sub line and whether the button can be pressed, for one record. */
function faceOf(record) {
  const state = record.state && typeof record.state === 'object' ? record.state : {};
  const progress = progressOf(record);
  switch (kindOf(record)) {
    case 'not-installed':
      return {
        label: key('play.install'),
        sub: progress.total !== 0
          ? key('play.install.sub.size', { size: formatBytes(progress.total) })
          : key('play.install.sub'),
        enabled: true,
      };
    case 'downloading':
      return { label: key('play.pause'), sub: downloadingSub(progress), enabled: true };
    case 'update':
      return { label: key('play.update'), sub: updateSub(state, progress), enabled: true };
    case 'verifying':
      return { label: key('play.verifying'), sub: key('play.verifying.sub'), enabled: false };
    case 'ready':
      return { label: key('play.action'), sub: key('play.ready.sub', { version: textField(state.version) ?? '?' }), enabled: true };
    case 'running':
      return { label: key('play.running'), sub: key('play.running.sub'), enabled: false };
    case 'error':
      return { label: key('play.retry'), sub: errorSub(textField(state.message) ?? ''), enabled: true };
    default:
      return { label: plain('…'), sub: key('play.detecting.sub'), enabled: false };
  }
}

function writeText(el, text) {
  if (text.key) setKeyText(el, text.key, text.vars);
  else setPlainText(el, text.plain);
}

/** The game content cannot be reached: the record says so, or its error is the CDN marker. */
function cdnOffline(record) {
  if (record.manifestOffline === true) return true;
  return kindOf(record) === 'error' && record.state.message === CDN_MARKER;
}

// ---- Painting ----------------------------------------------------------------------------

function paintProgress(button, record) {
  let strip = button.querySelector('.play-btn__progress');
  if (kindOf(record) !== 'downloading') {
    if (strip) strip.hidden = true;
    return;
  }
  if (!strip) {
    strip = document.createElement('span');
    strip.className = 'play-btn__progress';
    strip.setAttribute('aria-hidden', 'true');
    button.append(strip);
  }
  const { done, total } = progressOf(record);
  const pct = total > 0 ? Math.max(0, Math.min(100, (done / total) * 100)) : 0;
  strip.style.setProperty('--pct', `${pct}%`);
  strip.hidden = false;
}

function paintChips(kind) {
  $('check-updates-btn').hidden = kind !== 'ready';
  $('verify-files-btn').hidden = kind !== 'ready' && kind !== 'error';
}

function cdnBanner() {
  let banner = document.querySelector('.play-btn__cdn-banner');
  if (!banner) {
    banner = document.createElement('div');
    banner.className = 'play-btn__cdn-banner';
    banner.setAttribute('role', 'status');
    banner.setAttribute('aria-live', 'polite');
    const dot = document.createElement('span');
    dot.className = 'play-btn__cdn-dot';
    dot.setAttribute('aria-hidden', 'true');
    const label = document.createElement('span');
    label.className = 'play-btn__cdn-label';
    banner.append(dot, label);
    $('play-btn').after(banner);
  }
  return banner;
}

function paintBanner(record) {
  if (cdnOffline(record)) {
    const banner = cdnBanner();
    setKeyText(banner.querySelector('.play-btn__cdn-label'), 'play.cdn_offline');
    banner.hidden = false;
  } else {
    const banner = document.querySelector('.play-btn__cdn-banner');
    if (banner) banner.hidden = true;
  }
}

function render(record) {
  deck.shown = record;
  const button = $('play-btn');
  const kind = kindOf(record);
  const face = faceOf(record);
  button.setAttribute('data-state', kind);
  const sub = button.querySelector('.play-btn__sub');
  sub.classList.remove('play-btn__sub--booting');
  sub.removeAttribute('aria-hidden');
  writeText(button.querySelector('.play-btn__label'), face.label);
  writeText(sub, face.sub);
  // A long message of the back end is cut to a few lines; the whole of it stays in the tooltip.
  if (kind === 'error' && face.sub.plain !== undefined) sub.title = face.sub.plain;
  else sub.removeAttribute('title');
  button.disabled = !face.enabled;
  paintProgress(button, record);
  paintChips(kind);
  paintBanner(record);
}

// ---- Records in ----------------------------------------------------------------------------

/** Follows the game of the launch under the overlay: "running", then any other record. */
function followLaunch(channel, record) {
  const launch = deck.launch;
  if (!launch || launch.channel !== channel) return;
  if (kindOf(record) === 'running') launch.running = true;
  else if (launch.running) launch.ended = true;
}

function receive(record) {
  if (!record || typeof record !== 'object') return;
  const channel = channelOf(record);
  deck.cache[channel] = record;
  followLaunch(channel, record);
  if (channel === deck.active) render(record);
}

function boot(channel) {
  deck.booted.add(channel);
  attempt(() => invoke('game_status', { channel })).then(receive, (error) => {
    forwardLog('warn', 'game_status failed', { error: errorText(error), channel });
  });
}

// ---- Operations the page shell calls ---------------------------------------------------------

/** Asks the live channel's status; called at every transition to the main screen. */
export function startGameModule() {
  boot('live');
}

/** Asks the beta channel's status once, when the account may use it. */
export function enableBetaChannel(enabled) {
  if (enabled === true && !deck.booted.has('beta')) boot('beta');
}

export function setActiveChannel(name) {
  const channel = name === 'beta' ? 'beta' : 'live';
  if (channel === deck.active) return;
  deck.active = channel;
  if (!deck.booted.has(channel)) boot(channel);
  else if (deck.cache[channel]) render(deck.cache[channel]);
}

export function getActiveChannel() {
  return deck.active;
}

// ---- Play button and launch ------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function showLaunchOverlay() {
  const overlay = $('launch-splash');
  overlay.hidden = false;
  overlay.removeAttribute('data-running');
  void overlay.offsetWidth; // lay it out at 0 % so that the bar starts again
  overlay.setAttribute('data-running', '');
  deck.launchShownAt = performance.now();
}

function hideLaunchOverlay() {
  const overlay = $('launch-splash');
  overlay.hidden = true;
  overlay.removeAttribute('data-running');
}

function hideWindow() {
  if (!pageWindow || typeof pageWindow.hide !== 'function') return;
  attempt(() => pageWindow.hide()).catch((error) => {
    forwardLog('warn', 'window hide failed', { error: errorText(error) });
  });
}

async function launch(channel) {
  const run = { channel, running: false, ended: false };
  deck.launch = run;
  showLaunchOverlay();
  try {
    await invoke('game_play', { channel });
  } catch (error) {
    forwardLog('warn', 'game_play failed', { error: errorText(error), channel });
    hideLaunchOverlay();
    deck.launch = null;
    return;
  }
  await sleep(Math.max(0, LAUNCH_OVERLAY_MS - (performance.now() - deck.launchShownAt)));
  hideLaunchOverlay();
  deck.launch = null;
  // A game that has quit already has had the window shown again: hiding it now would leave
  // the player nothing to click but a tray icon, which many desktops lack.
  if (run.ended) {
    forwardLog('info', 'game ended under the launch overlay — window kept', { channel });
  } else {
    forwardLog('info', 'launch overlay over — window hidden while the game runs', { channel });
    hideWindow();
  }
}

function install(channel) {
  attempt(() => invoke('game_install', { channel })).catch((error) => {
    forwardLog('warn', 'game_install failed', { error: errorText(error), channel });
  });
}

function onPlayClick() {
  const button = $('play-btn');
  // The overlay covers the button during a launch, but the keyboard can still reach it.
  if (button.disabled || !$('launch-splash').hidden) return;
  const channel = deck.active;
  switch (kindOf(deck.cache[channel])) {
    case 'not-installed':
    case 'update':
    case 'error':
      install(channel);
      break;
    case 'ready':
      launch(channel);
      break;
    case 'downloading':
      // The back end has no pause or cancel command.
      forwardLog('info', 'pause click — not yet wired', { channel });
      break;
    default:
      break;
  }
}

// ---- Chips and their toast -------------------------------------------------------------------

function showToast(text, kind) {
  for (const old of document.querySelectorAll('.check-toast')) old.remove();
  const toast = document.createElement('div');
  toast.className = `check-toast check-toast--${kind}`;
  toast.setAttribute('role', 'status');
  toast.setAttribute('aria-live', 'polite');
  writeText(toast, text);
  slideInToast(toast, document.body, TOAST_VISIBLE_MS, TOAST_FADE_MS);
}

/** The toast that answers a manual status check. */
function checkToast(reply) {
  const state = reply && typeof reply === 'object' && reply.state && typeof reply.state === 'object' ? reply.state : {};
  switch (reply && typeof reply === 'object' ? kindOf(reply) : undefined) {
    case 'ready':
      return [key('check.toast.uptodate', { version: textField(state.version) ?? '?' }), 'ok'];
    case 'update':
      return [key('check.toast.update', { from: textField(state.from) ?? '?', to: textField(state.to) ?? '?' }), 'info'];
    case 'not-installed':
      return [key('check.toast.notinstalled'), 'info'];
    case 'error':
      return [key('check.toast.error', { message: textField(state.message) || '?' }), 'error'];
    case 'downloading':
    case 'verifying':
    case 'running':
      return [key('check.toast.running'), 'info'];
    default:
      return [key('check.toast.done'), 'ok'];
  }
}

/** Marks a chip busy; answers false when it already was. */
function claimChip(chip) {
  if (chip.classList.contains('is-spinning')) return false;
  chip.classList.add('is-spinning');
  chip.disabled = true;
  return true;
}

function releaseChip(chip) {
  chip.classList.remove('is-spinning');
  chip.disabled = false;
}

async function onCheckClick() {
  const chip = $('check-updates-btn');
  if (!claimChip(chip)) return;
  let toast;
  try {
    toast = checkToast(await invoke('game_status', { channel: deck.active }));
  } catch (error) {
    const text = errorText(error);
    forwardLog('warn', 'manual game_status failed', { error: text });
    toast = [key('check.toast.failed', { error: text }), 'error'];
  }
  await sleep(CHIP_SETTLE_MS);
  releaseChip(chip);
  showToast(...toast);
}

async function onVerifyClick() {
  const chip = $('verify-files-btn');
  if (!claimChip(chip)) return;
  showToast(key('repair.toast.started'), 'info');
  const channel = deck.active;
  try {
    await invoke('game_verify', { channel });
  } catch (error) {
    forwardLog('warn', 'game_verify failed', { error: errorText(error), channel });
  }
  releaseChip(chip);
}

// ---- Start ---------------------------------------------------------------------------------------

function start() {
  onEvent(STATUS_EVENT, receive);
  $('play-btn').addEventListener('click', onPlayClick);
  $('check-updates-btn').addEventListener('click', () => { onCheckClick(); });
  $('verify-files-btn').addEventListener('click', () => { onVerifyClick(); });
  // The texts module has re-applied the marked texts; paint the figures and messages again.
  onChange(() => {
    if (deck.shown) render(deck.shown);
  });
}

start();
