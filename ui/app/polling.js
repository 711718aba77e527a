// Website panels: the pollers that read the website through `api_get` while a screen that
// shows their panel is on display, the connection watchdog and the vote reminder. Each panel
// draws itself from a poller's result in its own module (status.js, feed.js, panels.js); this
// module starts them all.
//
// Everything built from website or chat data is made of elements and text nodes; an address
// from that data becomes clickable only through `safeHref`, and images and videos load only
// from https addresses.
import { t, onChange } from './i18n.js';
import { attempt, errorText, forwardLog, invoke, pageNotification, isObject, websiteBaseFrom } from './bridge.js';
import { $ } from './dom.js';
import { renderServerStatus, renderStatusBanner, repaintStatus, setWebsiteBase } from './status.js';
import { renderNews, renderDiscord, redrawFeed } from './feed.js';
import { renderNotices, renderStreams, repaintPanels, wirePanels } from './panels.js';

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
const FIRST_BATCH_IDLE_MS = 600;
const FIRST_BATCH_DELAY_MS = 350;

const SCREENS = { login: 'screen-login', main: 'screen-main' };
const MAIN_ONLY = ['main'];
const BOTH_SCREENS = ['login', 'main'];

const state = {
  started: false,
  active: false,
  timers: new Map(),
  lastRun: new Map(),
  lastCanVote: null,
  streaks: new Map(),
  outage: false,
};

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

// ---- Start ------------------------------------------------------------------------------------------

function askWebsiteBase() {
  attempt(() => invoke('web_base_url', {})).then((answer) => {
    const base = websiteBaseFrom(answer);
    // News links and images built with the development address are built again.
    if (base !== null && setWebsiteBase(base)) redrawFeed();
  }).catch(() => {});
}

function onLanguageChange() {
  repaintStatus();
  repaintPanels();
  redrawFeed();
}

function observeScreens() {
  const observer = new MutationObserver(onScreensChanged);
  for (const id of Object.values(SCREENS)) observer.observe($(id), { attributes: true, attributeFilter: ['class'] });
}

function start() {
  askWebsiteBase();
  wirePanels();
  observeScreens();
  document.addEventListener('visibilitychange', onVisibilityChanged);
  onChange(onLanguageChange);
  if (anyScreenVisible()) startPolling();
}

start();
