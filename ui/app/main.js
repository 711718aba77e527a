// Page shell: boot splash, sign-in and main screens, session events, error overlay with retry,
// title bar, user menu, links to the website, log forwarding and the render pause.
//
// The page holds no back-end state: it subscribes to the session events first, then asks
// `auth_status` once (which also tells of an outage the boot probe found before then), and every
// later event moves it on.
import { t } from './i18n.js';
import { startI18n } from './i18n-start.js';
import {
  invoke, listen, pageWindow, attempt, errorText, forwardLog, onEvent, openUrl, setKeyText, clearKeyText,
  safeHref, isObject, DEV_WEBSITE_BASE, websiteBaseFrom,
} from './bridge.js';
import { $, slideInToast, registerPopup, closeOtherPopups } from './dom.js';

const BOOT_SPLASH_MIN_MS = 350;
const BOOT_HINT_MS = 900;
const BOOT_FALLBACK_MS = 6000;
const ADMIN_ROLE_MIN = 7;
const TOAST_VISIBLE_MS = 4000;
const TOAST_FADE_MS = 320;
const WINDOW_OPS = { min: 'minimize', max: 'toggleMaximize', close: 'close' };

const moduleStart = performance.now();

const win = pageWindow;

const body = document.body;

const state = {
  websiteBase: DEV_WEBSITE_BASE,
  splashHidden: false,
  retryInFlight: false,
  hintTimer: null,
  channelHandlerInstalled: false,
  windowFocused: true,
};


// ---- Scale, platform, title bar, render pause ------------------------------------------------

function installScaleListener() {
  if (typeof window.__brivaneApplyAppScale !== 'function') return;
  let pending = false;
  window.addEventListener('resize', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      window.__brivaneApplyAppScale();
    });
  }, { passive: true });
  // The window may have been resized between the inline script's first scale and this
  // listener (a window placed by its manager while the page loads): scale to the size now.
  window.__brivaneApplyAppScale();
}

function setPlatformClass() {
  const mac = /mac/i.test(navigator.platform || '');
  body.classList.add(mac ? 'platform-macos' : 'platform-windows');
}

function runWindowOp(cmd, method) {
  if (!win) return;
  attempt(() => win[method]()).catch((error) => {
    forwardLog('warn', 'titlebar cmd failed', { cmd, error: errorText(error) });
  });
}

function wireTitlebar() {
  for (const btn of document.querySelectorAll('.titlebar__btn[data-win-cmd]')) {
    btn.addEventListener('click', (event) => {
      event.preventDefault();
      const cmd = btn.getAttribute('data-win-cmd');
      if (Object.hasOwn(WINDOW_OPS, cmd)) runWindowOp(cmd, WINDOW_OPS[cmd]);
    });
  }
  // The title bar's strip and the main screen's wordmark move the window; a double click on
  // them toggles the maximized state, as a system title bar would.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-drag-region]');
    if (!region || event.target.closest('button, a, input, select, textarea')) return;
    event.preventDefault();
    if (event.detail === 2) runWindowOp('max', 'toggleMaximize');
    else runWindowOp('drag', 'startDragging');
  });
}

function updateRenderPause() {
  const paused = !state.windowFocused || document.visibilityState === 'hidden';
  document.documentElement.classList.toggle('is-render-paused', paused);
}

function wireRenderPause() {
  const setFocus = (focused) => {
    state.windowFocused = focused;
    updateRenderPause();
  };
  if (win && typeof win.onFocusChanged === 'function') {
    // The page's own blur also fires when focus moves inside the window, so it is not used here.
    attempt(() => win.onFocusChanged((event) => setFocus(Boolean(event && event.payload)))).catch(() => {});
  } else {
    window.addEventListener('blur', () => setFocus(false));
    window.addEventListener('focus', () => setFocus(true));
  }
  document.addEventListener('visibilitychange', updateRenderPause);
  updateRenderPause();
}

// ---- Boot splash and error overlay -----------------------------------------------------------

function setHint(key) {
  setKeyText($('boot-splash-hint'), key);
}

function hideBootSplash(force = false) {
  if (!force && body.classList.contains('is-boot-error')) return;
  if (state.splashHidden) return;
  state.splashHidden = true;
  clearTimeout(state.hintTimer);
  state.hintTimer = null;
  setHint('boot.ready');
  const wait = Math.max(0, BOOT_SPLASH_MIN_MS - (performance.now() - moduleStart));
  setTimeout(() => {
    // An error overlay raised meanwhile keeps the splash up.
    if (!state.splashHidden || body.classList.contains('is-boot-error')) return;
    // Said once the splash has faded out: until then it takes the clicks meant for the screen.
    const splash = $('boot-splash');
    const faded = (event) => {
      if (event.target !== splash || event.propertyName !== 'opacity') return;
      splash.removeEventListener('transitionend', faded);
      forwardLog('info', 'splash faded out');
    };
    splash.addEventListener('transitionend', faded);
    body.classList.remove('is-booting');
  }, wait);
}

function armBootTimers() {
  setHint('boot.connecting');
  state.hintTimer = setTimeout(() => {
    state.hintTimer = null;
    if (!state.splashHidden) setHint('boot.checking_session');
  }, BOOT_HINT_MS);
  setTimeout(() => {
    if (state.splashHidden || body.classList.contains('is-boot-error')) return;
    forwardLog('warn', 'boot splash timed out — forcing login screen');
    onAuthNeedsLogin(undefined);
  }, BOOT_FALLBACK_MS);
}

function resetRetryButton() {
  const btn = $('boot-splash-retry');
  btn.classList.remove('is-retrying');
  btn.disabled = false;
  setKeyText($('boot-splash-retry-label'), 'boot.error.retry');
}

function showBootError() {
  body.classList.add('is-booting', 'is-boot-error');
  state.splashHidden = false;
  clearTimeout(state.hintTimer);
  state.hintTimer = null;
  setKeyText($('boot-splash-error-title'), 'boot.error.title');
  setKeyText($('boot-splash-error-hint'), 'boot.error.hint');
  resetRetryButton();
}

function dismissServerDownOverlay() {
  body.classList.remove('is-boot-error');
  resetRetryButton();
  hideBootSplash(true);
}

function showServerDownToast() {
  const splash = $('boot-splash');
  for (const old of splash.querySelectorAll('.boot-splash__toast')) old.remove();
  const toast = document.createElement('div');
  toast.className = 'boot-splash__toast';
  toast.setAttribute('role', 'status');
  toast.setAttribute('aria-live', 'polite');
  const dot = document.createElement('span');
  dot.className = 'boot-splash__toast-dot';
  const text = document.createElement('span');
  setKeyText(text, 'boot.error.toast');
  toast.append(dot, text);
  slideInToast(toast, splash, TOAST_VISIBLE_MS, TOAST_FADE_MS);
}

function retryBoot() {
  if (state.retryInFlight) return;
  state.retryInFlight = true;
  const btn = $('boot-splash-retry');
  btn.classList.add('is-retrying');
  btn.disabled = true;
  setKeyText($('boot-splash-retry-label'), 'boot.error.retrying');
  // The outcome arrives as a session event; only a failure of the call itself is handled here.
  attempt(() => invoke('auth_retry_silent_refresh', {})).catch((error) => {
    forwardLog('warn', 'retry IPC failed', { error: errorText(error) });
    state.retryInFlight = false;
    resetRetryButton();
    showServerDownToast();
  });
}

// ---- Screens, sign-in, sign-out ----------------------------------------------------------------

function showScreen(name) {
  $('screen-login').classList.toggle('is-visible', name === 'login');
  $('screen-main').classList.toggle('is-visible', name === 'main');
}

function setLoginStatus(key, vars, isError = false) {
  const el = $('login-status');
  setKeyText(el, key, vars);
  el.classList.toggle('is-error', isError);
}

function clearLoginStatus() {
  const el = $('login-status');
  clearKeyText(el);
  el.classList.remove('is-error');
}

function setLoginWaiting(waiting) {
  const btn = $('login-btn');
  btn.disabled = waiting;
  btn.classList.toggle('is-waiting', waiting);
}

function resetLoginScreen() {
  setLoginWaiting(false);
  clearLoginStatus();
}

async function startLogin() {
  setLoginWaiting(true);
  setLoginStatus('login.status.opening');
  try {
    const reply = await invoke('auth_start_login', {});
    const url = reply && reply.auth_url;
    if (typeof url !== 'string' || url === '') throw 'the sign-in reply carries no address';
    setLoginStatus('login.status.waiting');
    await openUrl(url);
  } catch (error) {
    const text = errorText(error);
    setLoginWaiting(false);
    setLoginStatus('login.error.generic', { error: text }, true);
    forwardLog('error', 'auth_start_login failed', { error: text });
  }
}

async function logout() {
  const btn = $('logout-btn');
  btn.disabled = true;
  try {
    await invoke('auth_logout', {});
  } catch (error) {
    forwardLog('warn', 'auth_logout failed', { error: errorText(error) });
  } finally {
    // No session event follows a sign-out: the page switches by itself.
    btn.disabled = false;
    showScreen('login');
    resetLoginScreen();
  }
}

// ---- Signed-in pieces, channel strip, play deck -----------------------------------------------

let gameModule = null;

function loadGame() {
  if (!gameModule) {
    gameModule = import('./game.js').catch((error) => {
      gameModule = null;
      throw error;
    });
  }
  return gameModule;
}

function displayName(user) {
  if (user && typeof user.nickname === 'string') return user.nickname;
  if (user && typeof user.login === 'string') return user.login;
  return '?';
}

function avatarInitial(name) {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : '?';
}

function fillSignedIn(user) {
  const name = displayName(user);
  $('profile-nickname').textContent = name;
  $('user-menu-avatar').textContent = avatarInitial(name);
  $('user-menu-login').textContent = user && typeof user.login === 'string' ? user.login : '';
  const role = user && typeof user.role === 'number' ? user.role : -Infinity;
  $('user-menu-admin').hidden = !(role >= ADMIN_ROLE_MIN);
}

function selectChannel(channel) {
  const strip = $('channel-tabs');
  strip.setAttribute('data-channel', channel);
  $('play-btn').setAttribute('data-channel', channel);
  for (const tab of strip.querySelectorAll('.channel-tab')) {
    const active = (tab.getAttribute('data-channel') === 'beta' ? 'beta' : 'live') === channel;
    tab.classList.toggle('is-active', active);
    tab.setAttribute('aria-selected', active ? 'true' : 'false');
  }
  loadGame().then((game) => game.setActiveChannel(channel)).catch((error) => {
    forwardLog('warn', 'channel switch failed', { error: errorText(error), channel });
  });
}

function onChannelTabClick(event) {
  const tab = event.target instanceof Element ? event.target.closest('.channel-tab') : null;
  if (!tab) return;
  selectChannel(tab.getAttribute('data-channel') === 'beta' ? 'beta' : 'live');
}

function applyBetaTabVisibility(betaAccess) {
  const strip = $('channel-tabs');
  strip.hidden = !betaAccess;
  if (betaAccess && !state.channelHandlerInstalled) {
    strip.addEventListener('click', onChannelTabClick);
    state.channelHandlerInstalled = true;
  }
  // An account without beta access is put back on the live channel it can use.
  if (!betaAccess && strip.getAttribute('data-channel') === 'beta') selectChannel('live');
}

function bootPlayDeck(betaAccess) {
  loadGame().then((game) => {
    attempt(() => game.startGameModule()).catch((error) => {
      forwardLog('warn', 'game module boot failed', { error: errorText(error) });
    });
    applyBetaTabVisibility(betaAccess);
    game.enableBetaChannel(betaAccess);
  }).catch((error) => {
    forwardLog('warn', 'game module boot failed', { error: errorText(error) });
  });
}

// ---- Session events ------------------------------------------------------------------------------

function onAuthReady(payload) {
  state.retryInFlight = false;
  body.classList.remove('is-boot-error');
  hideBootSplash();
  const user = payload && payload.user && typeof payload.user === 'object' ? payload.user : null;
  fillSignedIn(user);
  showScreen('main');
  const betaAccess = Boolean(user && user.betaAccess === true);
  forwardLog('info', 'auth ready', { account_id: user ? user.id ?? null : null, beta_access: betaAccess });
  bootPlayDeck(betaAccess);
}

function onAuthNeedsLogin(payload) {
  state.retryInFlight = false;
  body.classList.remove('is-boot-error');
  hideBootSplash();
  showScreen('login');
  resetLoginScreen();
  if (payload && payload.reason === 'session-expired') {
    setLoginStatus('login.error.sessionExpired', undefined, true);
  }
}

function onAuthError(payload) {
  setLoginWaiting(false);
  const message = payload && payload.message !== undefined && payload.message !== null
    ? String(payload.message) : '?';
  setLoginStatus('login.error.failed', { message }, true);
}

function onServerDown(payload) {
  const message = payload && payload.message !== undefined ? payload.message : null;
  forwardLog('warn', 'auth:server-down', { error: message });
  if (state.retryInFlight) {
    state.retryInFlight = false;
    resetRetryButton();
    showServerDownToast();
  } else {
    showBootError();
  }
}

// ---- User menu and links -------------------------------------------------------------------------

function setUserMenuOpen(open) {
  if (open) closeOtherPopups('user-menu');
  $('user-menu').hidden = !open;
  const toggle = $('user-menu-toggle');
  toggle.classList.toggle('open', open);
  toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function wireUserMenu() {
  const wrap = $('user-menu-wrap');
  registerPopup('user-menu', () => setUserMenuOpen(false));
  $('user-menu-toggle').addEventListener('click', (event) => {
    event.stopPropagation();
    setUserMenuOpen($('user-menu').hidden);
  });
  // Listened to on the way down, so that a click whose handler stops it (the notices bell, a
  // spoiler) still closes the menu.
  document.addEventListener('click', (event) => {
    if ($('user-menu').hidden) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !wrap.contains(target) || target.closest('[role="menuitem"]')) setUserMenuOpen(false);
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('user-menu').hidden) setUserMenuOpen(false);
  });
}

/** The address a link element names, or null when it names none we may open. */
function linkAddress(el, websiteBase) {
  const direct = el.getAttribute('data-open');
  if (direct) return safeHref(direct);
  const path = el.getAttribute('data-open-path') || '';
  return path.startsWith('/') ? websiteBase + path : null;
}

function wireLinks() {
  document.addEventListener('click', (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-open], [data-open-path]') : null;
    if (!el) return;
    event.preventDefault();
    const url = linkAddress(el, state.websiteBase);
    if (url === null) {
      const named = el.getAttribute('data-open') || el.getAttribute('data-open-path') || '';
      forwardLog('warn', 'open_url failed', { url: named, error: 'refused address' });
      return;
    }
    openUrl(url).catch((error) => forwardLog('warn', 'open_url failed', { url, error: errorText(error) }));
  });
}

// ---- Start ---------------------------------------------------------------------------------------

function askInitialState() {
  attempt(() => invoke('web_base_url', {})).then((base) => {
    state.websiteBase = websiteBaseFrom(base) ?? state.websiteBase;
  }).catch(() => {});
  attempt(() => invoke('about_info', {})).then((info) => {
    const version = info && info.launcher_version;
    if (typeof version === 'string' && version !== '') $('chrome-version').textContent = `v${version}`;
  }).catch(() => {});
}

function askAuthStatus() {
  attempt(() => invoke('auth_status', {})).then((status) => {
    if (status && status.signed_in === true && status.user) {
      onAuthReady({ user: status.user });
      return;
    }
    onAuthNeedsLogin(undefined);
    // The boot session probe may have found the website down before the page subscribed.
    if (status && isObject(status.server_down)) onServerDown(status.server_down);
  }, (error) => {
    forwardLog('warn', 'auth_status query failed', { error: errorText(error) });
    onAuthNeedsLogin(undefined);
  });
}

function start() {
  startI18n();
  askInitialState();
  installScaleListener();
  setPlatformClass();
  wireTitlebar();
  wireRenderPause();
  armBootTimers();

  $('boot-splash-retry').addEventListener('click', retryBoot);
  document.addEventListener('launcher:connection-lost', () => {
    forwardLog('warn', 'connection-lost surfaced from watchdog');
    showBootError();
  });
  document.addEventListener('launcher:connection-restored', () => {
    forwardLog('info', 'connection-restored — lifting overlay');
    if (body.classList.contains('is-boot-error')) dismissServerDownOverlay();
  });
  wireUserMenu();
  wireLinks();
  $('login-btn').addEventListener('click', () => { startLogin(); });
  $('logout-btn').addEventListener('click', () => { logout(); });

  onEvent('auth:ready', onAuthReady);
  onEvent('auth:needs-login', onAuthNeedsLogin);
  onEvent('auth:error', onAuthError);
  onEvent('auth:server-down', onServerDown);

  forwardLog('info', 'webview boot');
  askAuthStatus();
}

start();
