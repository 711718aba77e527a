// Settings dialog: a draft of the settings record edited by the controls and saved whole, the
// maintenance actions of the game install, the update check, the connection test strip, the
// log viewer (log-viewer.js) and the About tab. The module wires itself to the page when it loads.
//
// The back end owns the record: the dialog keeps the last record it reported (`current`) and
// a deep copy that the controls edit (`draft`); Save sends the draft in one call.
import { t, onChange, setLanguage } from './i18n.js';
import { call, writeClipboard, listen, attempt, errorText, forwardLog, openUrl, chooseFolder, ask } from './bridge.js';
import { $, el, button } from './dom.js';
import { buildLogViewer, stopLogViewer } from './log-viewer.js';
import { onUpdaterStatus } from './updater.js';

// ---- Constants ------------------------------------------------------------------------------

const TABS = ['general', 'game', 'updates', 'network', 'logs', 'about'];
const BANDWIDTH_STEPS = [0, 1, 2, 5, 10, 20, 50, 100];
const DEFAULT_APP_NAME = 'Lunvar Launcher';
const PLACEHOLDER = '—';
const SYSTEM_NAMES = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const LINKS = [['website', 'settings.about.website'], ['discord', 'settings.about.discord'],
  ['support', 'settings.about.support'], ['privacy', 'settings.about.privacy']];
const PROBE_NAMES = { 'Site web': 'settings.network.target.site', 'État du serveur': 'settings.network.target.server',
  'CDN des mises à jour': 'settings.network.target.cdn' };

// ---- State ----------------------------------------------------------------------------------

const modal = $('settings-modal');
const content = $('settings-content');
const saveBtn = $('settings-save');
const resetBtn = $('settings-reset');
const footStatus = $('settings-foot-status');

const state = {
  current: null,
  draft: null,
  tab: 'general',
  location: { text: null, installed: false },
  installedHere: false,
  about: null,
  status: null,
  picker: null,
  // Why this launcher cannot update itself ({ key, vars }), from the last update status; null
  // while it can.
  selfUpdate: null,
};

const copyRecord = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const isShown = () => modal && !modal.hidden;

function getAt(record, key) {
  return key.split('.').reduce((obj, part) => (obj == null ? undefined : obj[part]), record);
}

function setAt(record, key, value) {
  const parts = key.split('.');
  const last = parts.pop();
  let obj = record;
  for (const part of parts) {
    if (obj[part] === null || typeof obj[part] !== 'object') obj[part] = {};
    obj = obj[part];
  }
  obj[last] = value;
}

// ---- Elements -------------------------------------------------------------------------------

function group(titleKey, ...rows) {
  const g = el('section', 'settings__group');
  if (titleKey) g.append(el('h3', 'settings__group-title', t(titleKey)));
  g.append(...rows.filter(Boolean));
  return g;
}

/** A row: the label (with its hint when there is one) and the control. */
function row(labelKey, hint, control, { stacked = false } = {}) {
  const r = el('div', stacked ? 'settings__row settings__row--stacked' : 'settings__row');
  const label = el('div', 'settings__label');
  label.append(el('span', 'settings__label-text', t(labelKey)));
  if (hint instanceof Node) label.append(hint);
  else if (hint) label.append(el('span', 'settings__label-hint', t(hint)));
  const ctrl = el('div', 'settings__control');
  ctrl.append(control);
  r.append(label, ctrl);
  return r;
}

// ---- Footer status --------------------------------------------------------------------------

/** One message at a time; kept as a key so it follows a language change. */
function setStatus(message) {
  state.status = message;
  paintStatus();
}

function paintStatus() {
  const m = state.status;
  footStatus.classList.toggle('is-ok', !!m && m.kind === 'ok');
  footStatus.classList.toggle('is-error', !!m && m.kind === 'error');
  if (!m) footStatus.textContent = '';
  else footStatus.textContent = m.raw !== undefined ? m.raw : t(m.key, m.vars);
}

const showOk = (key, vars) => setStatus({ key, vars, kind: 'ok' });
const showError = (error) => setStatus({ key: 'settings.status.error', vars: { error: errorText(error) }, kind: 'error' });

// ---- Draft and dirty check ------------------------------------------------------------------

const isDirty = () => JSON.stringify(state.draft) !== JSON.stringify(state.current);

function runDirtyCheck() {
  const dirty = isDirty();
  saveBtn.disabled = !dirty;
  setStatus(dirty ? { key: 'settings.status.dirty' } : null);
}

function edit(key, value) {
  setAt(state.draft, key, value);
  runDirtyCheck();
}

function takeRecord(record) {
  state.current = record && typeof record === 'object' ? record : {};
  state.draft = copyRecord(state.current);
}

// ---- Controls -------------------------------------------------------------------------------

function toggle(key) {
  const b = el('button', 'toggle');
  b.type = 'button';
  b.setAttribute('role', 'switch');
  const paint = () => {
    const on = getAt(state.draft, key) === true;
    b.classList.toggle('is-on', on);
    b.setAttribute('aria-checked', String(on));
  };
  b.addEventListener('click', () => {
    edit(key, getAt(state.draft, key) !== true);
    paint();
  });
  paint();
  return b;
}

/** A choice list; a stored value that is none of the options shows the first one. */
function select(key, options, after) {
  const s = el('select', 'settings__select');
  for (const [value, labelKey] of options) {
    const o = el('option', null, t(labelKey));
    o.value = value;
    s.append(o);
  }
  const stored = getAt(state.draft, key);
  s.selectedIndex = Math.max(0, options.findIndex(([value]) => value === stored));
  s.addEventListener('change', () => {
    edit(key, s.value);
    if (after) after();
  });
  return s;
}

function textField(key, { code = false, placeholderKey, shown, parse } = {}) {
  const input = el('input', code ? 'settings__input settings__input--code' : 'settings__input');
  input.type = 'text';
  input.spellcheck = false;
  if (placeholderKey) input.placeholder = t(placeholderKey);
  const stored = getAt(state.draft, key);
  input.value = shown ? shown(stored) : (stored ?? '');
  input.addEventListener('input', () => edit(key, parse ? parse(input.value) : input.value));
  return input;
}

/** The port as typed: a number, or 0 when the text is not one. */
function parsePort(text) {
  const trimmed = text.trim();
  const n = Number(trimmed);
  return trimmed !== '' && Number.isFinite(n) ? n : 0;
}

const bandwidthLabel = (mbps) => (mbps === 0 ? t('settings.network.bandwidth.unlimited') : `${mbps} MB/s`);

function bandwidthSlider() {
  const wrap = el('div', 'slider');
  const range = el('input');
  range.type = 'range';
  range.min = '0';
  range.max = String(BANDWIDTH_STEPS.length - 1);
  range.step = '1';
  const index = Math.max(0, BANDWIDTH_STEPS.indexOf(getAt(state.draft, 'network.bandwidthMbps')));
  range.value = String(index);
  const value = el('span', 'slider__value', bandwidthLabel(BANDWIDTH_STEPS[index]));
  range.addEventListener('input', () => {
    const mbps = BANDWIDTH_STEPS[Number(range.value)] ?? 0;
    value.textContent = bandwidthLabel(mbps);
    edit('network.bandwidthMbps', mbps);
  });
  wrap.append(range, value);
  return wrap;
}

// ---- Language picker ------------------------------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgShape(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

const FLAG_SHAPES = {
  fr: [['rect', { width: 22, height: 15, fill: '#fff' }], ['rect', { width: 7.33, height: 15, fill: '#002654' }],
    ['rect', { x: 14.67, width: 7.33, height: 15, fill: '#ce1126' }]],
  en: [['rect', { width: 22, height: 15, fill: '#012169' }],
    ['path', { d: 'M0 0L22 15M22 0L0 15', stroke: '#fff', 'stroke-width': 3 }],
    ['path', { d: 'M0 0L22 15M22 0L0 15', stroke: '#c8102e', 'stroke-width': 1.2 }],
    ['path', { d: 'M11 0V15M0 7.5H22', stroke: '#fff', 'stroke-width': 4.5 }],
    ['path', { d: 'M11 0V15M0 7.5H22', stroke: '#c8102e', 'stroke-width': 2.5 }]],
  es: [['rect', { width: 22, height: 15, fill: '#aa151b' }], ['rect', { y: 3.75, width: 22, height: 7.5, fill: '#f1bf00' }]],
};

function flag(code) {
  const svg = svgShape('svg', { viewBox: '0 0 22 15', class: 'flag-select__flag', 'aria-hidden': 'true' });
  for (const [tag, attrs] of FLAG_SHAPES[code]) svg.append(svgShape(tag, attrs));
  return svg;
}

/** The picker's caret, drawn: the font has no glyph for a small down-pointing triangle. */
function caret() {
  const svg = svgShape('svg', { viewBox: '0 0 10 6', class: 'flag-select__caret', 'aria-hidden': 'true' });
  svg.append(svgShape('path', { d: 'M1 1l4 4 4-4', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4' }));
  return svg;
}

const LANGUAGES = [['fr', 'settings.language.fr'], ['en', 'settings.language.en'], ['es', 'settings.language.es']];

/** The picker shows French for a stored language other than the three. */
function languagePicker(onPick) {
  const stored = getAt(state.draft, 'general.language');
  const chosen = LANGUAGES.some(([code]) => code === stored) ? stored : 'fr';
  const root = el('div', 'flag-select');
  const btn = el('button', 'flag-select__btn');
  btn.type = 'button';
  btn.setAttribute('aria-haspopup', 'listbox');
  btn.setAttribute('aria-expanded', 'false');
  const menu = el('ul', 'flag-select__menu');
  menu.setAttribute('role', 'listbox');
  menu.hidden = true;
  const options = LANGUAGES.map(([code, key]) => {
    const opt = el('li', 'flag-select__opt');
    opt.setAttribute('role', 'option');
    opt.dataset.value = code;
    opt.append(flag(code), el('span', 'flag-select__label', t(key)));
    opt.addEventListener('click', () => pick(code));
    menu.append(opt);
    return opt;
  });

  function showChosen(code) {
    const [, key] = LANGUAGES.find(([c]) => c === code);
    btn.replaceChildren(flag(code), el('span', 'flag-select__label', t(key)), caret());
    for (const opt of options) {
      const active = opt.dataset.value === code;
      opt.classList.toggle('is-active', active);
      opt.setAttribute('aria-selected', String(active));
    }
  }
  function setOpen(open) {
    root.classList.toggle('is-open', open);
    btn.setAttribute('aria-expanded', String(open));
    menu.hidden = !open;
    if (!open) setHover(-1);
  }
  const hoverIndex = () => options.findIndex((o) => o.classList.contains('is-hover'));
  function setHover(index) {
    options.forEach((o, i) => o.classList.toggle('is-hover', i === index));
  }
  function pick(code) {
    showChosen(code);
    setOpen(false);
    onPick(code);
  }

  btn.addEventListener('click', () => setOpen(!root.classList.contains('is-open')));
  root.addEventListener('keydown', (event) => {
    if (!root.classList.contains('is-open')) return;
    const n = options.length;
    const at = hoverIndex();
    if (event.key === 'Escape') {
      // The dialog's own Escape handling closes the dialog too.
      setOpen(false);
      btn.focus();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setHover(at < 0 ? 0 : (at + 1) % n);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setHover(at < 0 ? n - 1 : (at - 1 + n) % n);
    } else if (event.key === 'Enter' || event.key === ' ') {
      if (at < 0) return;
      event.preventDefault();
      pick(options[at].dataset.value);
    }
  });
  state.picker = { root, close: () => setOpen(false) };
  showChosen(chosen);
  root.append(btn, menu);
  return root;
}

function onDocumentClick(event) {
  const picker = state.picker;
  if (picker && picker.root.classList.contains('is-open') && !picker.root.contains(event.target)) picker.close();
  const closer = event.target instanceof Element ? event.target.closest('[data-settings-close]') : null;
  if (closer && modal.contains(closer)) requestClose();
}

/** Preview: the page switches language at once; closing without saving switches back. */
function previewLanguage(code) {
  edit('general.language', code);
  setLanguage(code);
}

// ---- Tabs -----------------------------------------------------------------------------------

const TAB_BUILDERS = {
  general: buildGeneral,
  game: buildGame,
  updates: buildUpdates,
  network: buildNetwork,
  logs: () => buildLogViewer(content, { set: setStatus, ok: showOk, error: showError }),
  about: buildAbout,
};

function selectTab(tab) {
  state.tab = TABS.includes(tab) ? tab : 'general';
  for (const b of modal.querySelectorAll('.settings__tab')) {
    const active = b.dataset.tab === state.tab;
    b.classList.toggle('is-active', active);
    b.setAttribute('aria-selected', String(active));
  }
  drawTab();
}

/** Every drawing rebuilds the active tab from the draft; the log viewer's polling stops first. */
function drawTab() {
  stopLogViewer();
  state.picker = null;
  content.replaceChildren();
  TAB_BUILDERS[state.tab]();
}

function buildGeneral() {
  content.append(
    group('settings.appearance', row('settings.language', 'settings.language.hint', languagePicker(previewLanguage))),
    group('settings.startup',
      row('settings.start_with_system', 'settings.start_with_system.hint', toggle('general.startWithSystem')),
      row('settings.tray', 'settings.tray.hint', toggle('general.minimizeToTray')),
      row('settings.min_on_play', 'settings.min_on_play.hint', toggle('general.minimizeOnGameStart')),
      row('settings.hwaccel', 'settings.hwaccel.hint', toggle('general.hardwareAcceleration'))),
    group('settings.notifications', row('settings.vote_reminder', 'settings.vote_reminder.hint', toggle('general.voteReminder'))),
  );
}

function locationHintText() {
  const { text, installed } = state.location;
  return (text ?? t('settings.game.location.default')) + (installed ? t('settings.game.location.here') : '');
}

function buildGame() {
  const buttons = el('div', 'settings__buttons');
  buttons.append(button('ghost sm', t('settings.game.choose'), chooseLocation));
  const loc = getAt(state.draft, 'game.installLocation');
  if (loc !== null && loc !== undefined) buttons.append(button('ghost sm', t('settings.game.reset'), resetLocation));
  const hint = el('span', 'settings__label-hint settings__location', locationHintText());
  content.append(
    group('settings.game.access', row('settings.game.auto_connect', 'settings.game.auto_connect.hint',
      select('game.autoConnect', [['characterSelection', 'settings.game.auto_connect.selection'], ['lastCharacter', 'settings.game.auto_connect.last']]))),
    group('settings.game.install',
      row('settings.game.location', hint, buttons, { stacked: true }),
      row('settings.game.verify', 'settings.game.verify.hint', button('ghost sm', t('settings.game.verify.btn'), verifyGame)),
      row('settings.game.uninstall', 'settings.game.uninstall.hint', button('danger sm', t('settings.game.uninstall.btn'), uninstallGame))),
  );
}

/** Why the launcher cannot update itself, as a text key, or null when it can. */
function selfUpdateNote(record) {
  if (!record || record.can_self_update !== false) return null;
  const version = typeof record.available_version === 'string' && record.available_version !== ''
    ? record.available_version : null;
  return version !== null
    ? { key: 'settings.updates.self_update.unavailable.release', vars: { version } }
    : { key: 'settings.updates.self_update.unavailable', vars: undefined };
}

function launcherUpdatesRow() {
  const note = state.selfUpdate;
  if (!note) {
    const locked = el('span', 'settings__locked', t('settings.updates.auto_launcher.locked.value'));
    return row('settings.updates.auto_launcher.locked', 'settings.updates.auto_launcher.locked.hint', locked);
  }
  const manual = el('span', 'settings__locked', t('settings.updates.auto_launcher.manual.value'));
  return row('settings.updates.auto_launcher.locked', el('span', 'settings__label-hint', t(note.key, note.vars)), manual);
}

function buildUpdates() {
  content.append(
    group('settings.updates.launcher',
      launcherUpdatesRow(),
      row('settings.updates.check', 'settings.updates.check.hint', button('ghost sm', t('settings.updates.check.btn'), checkUpdates))),
    group('settings.updates.game', row('settings.updates.auto_game', 'settings.updates.auto_game.hint', toggle('updates.autoUpdateGame'))),
  );
}

function buildNetwork() {
  const manual = getAt(state.draft, 'network.proxyMode') === 'manual';
  const mode = select('network.proxyMode', [['auto', 'settings.network.proxy.mode.auto'],
    ['none', 'settings.network.proxy.mode.none'], ['manual', 'settings.network.proxy.mode.manual']], drawTab);
  const proxyRows = manual ? [
    row('settings.network.proxy.host', null, textField('network.proxyHost', { code: true, placeholderKey: 'settings.network.proxy.host.placeholder' })),
    row('settings.network.proxy.port', null, textField('network.proxyPort', {
      code: true, placeholderKey: 'settings.network.proxy.port.placeholder',
      shown: (port) => (port ? String(port) : ''), parse: parsePort,
    })),
    row('settings.network.proxy.user', 'settings.network.proxy.user.hint', textField('network.proxyUser', { placeholderKey: 'settings.network.proxy.user.placeholder' })),
  ] : [];
  const strip = el('div', 'net-diag');
  const testGroup = group('settings.network.test',
    row('settings.network.test.label', 'settings.network.test.hint', button('ghost sm', t('settings.network.test.btn'), () => runConnectionTest(strip))));
  testGroup.append(strip);
  content.append(
    group('settings.network.download', row('settings.network.bandwidth', 'settings.network.bandwidth.hint', bandwidthSlider())),
    group('settings.network.proxy', row('settings.network.proxy.mode', 'settings.network.proxy.mode.hint', mode), ...proxyRows),
    testGroup,
  );
}

// ---- Opening, saving, resetting, closing ----------------------------------------------------

async function openDialog() {
  let record;
  try {
    record = await call('settings_get');
  } catch (error) {
    forwardLog('warn', 'settings_get failed', { error: errorText(error) });
    return;
  }
  takeRecord(record);
  await refreshInstallLocation();
  modal.hidden = false;
  modal.setAttribute('aria-hidden', 'false');
  runDirtyCheck();
  selectTab(state.tab);
}

async function save() {
  saveBtn.disabled = true;
  setStatus({ key: 'settings.status.saving' });
  try {
    takeRecord(await call('settings_save', { next: state.draft }));
    runDirtyCheck();
    showOk('settings.status.saved');
  } catch (error) {
    saveBtn.disabled = false;
    showError(error);
    forwardLog('warn', 'settings_save failed', { error: errorText(error) });
  }
}

async function resetAll() {
  if (!(await ask(t('settings.confirm.reset')))) return;
  try {
    takeRecord(await call('settings_reset'));
  } catch (error) {
    showError(error);
    return;
  }
  runDirtyCheck();
  showOk('settings.status.reset_done');
  drawTab();
}

async function requestClose() {
  if (!isShown()) return;
  if (!saveBtn.disabled && !(await ask(t('settings.confirm.close')))) return;
  closeDialog();
}

/** Hides first so the language switch back does not redraw a closed dialog. */
function closeDialog() {
  if (!isShown()) return;
  modal.hidden = true;
  modal.setAttribute('aria-hidden', 'true');
  stopLogViewer();
  const { current, draft } = state;
  if (current && draft) {
    const stored = getAt(current, 'general.language');
    if (stored !== getAt(draft, 'general.language')) setLanguage(stored);
  }
}

function onKeydown(event) {
  if (event.key !== 'Escape' || !isShown()) return;
  event.preventDefault();
  closeDialog();
}

function onSettingsChanged(event) {
  if (!isShown()) return;
  const payload = event ? event.payload : undefined;
  if (payload && typeof payload === 'object') state.current = payload;
  if (!saveBtn.disabled) return;
  state.draft = copyRecord(state.current);
  drawTab();
}

function onLanguageChanged() {
  if (!isShown()) return;
  drawTab();
  paintStatus();
}

// ---- Game install ---------------------------------------------------------------------------

async function refreshInstallLocation() {
  let answer;
  try {
    answer = await call('game_install_root');
  } catch (error) {
    forwardLog('warn', 'game_install_root failed', { error: errorText(error) });
    return;
  }
  const loc = getAt(state.draft, 'game.installLocation');
  const root = answer && typeof answer.root === 'string' && answer.root !== '' ? answer.root : null;
  const installed = !!answer && answer.installed === true;
  state.location = { text: typeof loc === 'string' && loc !== '' ? loc : root, installed };
  state.installedHere = installed;
}

async function chooseLocation() {
  let folder;
  try {
    const current = getAt(state.draft, 'game.installLocation');
    folder = await chooseFolder({ title: t('settings.game.choose.title'), defaultPath: current || undefined });
  } catch (error) {
    showError(error);
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  if (state.installedHere && !(await ask(t('settings.game.choose.warn', { folder })))) return;
  edit('game.installLocation', folder);
  await refreshInstallLocation();
  if (isShown() && state.tab === 'game') drawTab();
}

async function resetLocation() {
  edit('game.installLocation', null);
  await refreshInstallLocation();
  if (isShown() && state.tab === 'game') drawTab();
}

function verifyGame() {
  closeDialog();
  call('game_verify').catch(() => {});
}

async function uninstallGame() {
  if (!(await ask(t('settings.game.uninstall.confirm')))) return;
  try {
    await call('game_uninstall');
    showOk('settings.game.uninstall.done');
  } catch (error) {
    showError(error);
  }
}

async function checkUpdates() {
  setStatus({ key: 'settings.updates.checking' });
  try {
    await call('updater_check');
    showOk('settings.updates.checked');
  } catch (error) {
    showError(error);
  }
}

// ---- Connection test ------------------------------------------------------------------------

function stripLine(strip, text, failed = false) {
  strip.replaceChildren(el('div', failed ? 'net-diag__line is-fail' : 'net-diag__line', text));
}

function probeRow(result) {
  const reachable = !!result && result.reachable === true;
  const r = el('div', reachable ? 'net-diag__row is-ok' : 'net-diag__row is-fail');
  const name = typeof result?.name === 'string' ? result.name : '';
  const shownName = Object.hasOwn(PROBE_NAMES, name) ? t(PROBE_NAMES[name]) : name;
  const error = typeof result?.error === 'string' && result.error !== '' ? result.error : t('settings.network.test.unavailable');
  const meta = reachable ? `${result.latency_ms} ms · HTTP ${result.status}` : error;
  r.append(el('span', 'net-diag__dot'), el('span', 'net-diag__name', shownName), el('span', 'net-diag__meta', meta));
  return r;
}

async function runConnectionTest(strip) {
  stripLine(strip, t('settings.network.test.running'));
  try {
    const results = await call('network_test_connection');
    strip.replaceChildren(...(Array.isArray(results) ? results : []).map(probeRow));
  } catch (error) {
    stripLine(strip, t('settings.status.error', { error: errorText(error) }), true);
  }
}

// ---- About ----------------------------------------------------------------------------------

function systemText(info) {
  const os = typeof info.os === 'string' ? info.os : '';
  const name = Object.hasOwn(SYSTEM_NAMES, os) ? SYSTEM_NAMES[os] : (os || '?');
  return `${name} · ${info.arch || '?'}`;
}

function valueRow(labelKey) {
  const value = el('span', 'settings__locked about__value', PLACEHOLDER);
  return { row: row(labelKey, null, value), value };
}

function buildAbout() {
  const identity = el('div', 'about__identity');
  const mark = el('img', 'about__mark');
  mark.src = './assets/logo-mark.webp';
  mark.alt = 'Lunvar';
  const name = el('div', 'about__identity-name', DEFAULT_APP_NAME);
  const version = el('div', 'about__identity-version', PLACEHOLDER);
  mark.addEventListener('error', () => {
    const letter = el('div', 'about__mark about__mark--fallback', (name.textContent || DEFAULT_APP_NAME).charAt(0));
    letter.setAttribute('aria-hidden', 'true');
    mark.replaceWith(letter);
  }, { once: true });
  const text = el('div', 'about__identity-text');
  text.append(name, version);
  identity.append(mark, text);

  const shell = valueRow('settings.about.shell');
  const os = valueRow('settings.about.os');
  const arch = valueRow('settings.about.arch');
  const fpCtrl = el('div', 'about__fp-ctrl');
  const fp = el('code', 'about__fp', PLACEHOLDER);
  fpCtrl.append(fp, button('ghost sm', t('settings.about.copy'), () => copyFingerprint(fp)));
  const links = el('div', 'about__links');
  content.append(identity,
    group('settings.about.build', shell.row, os.row, arch.row),
    group('settings.about.security', row('settings.about.fingerprint', 'settings.about.fingerprint.hint', fpCtrl, { stacked: true })),
    group('settings.about.links', links));

  const fill = (info) => {
    name.textContent = info.name || DEFAULT_APP_NAME;
    version.textContent = `v${info.launcher_version}`;
    shell.value.textContent = info.shell_version || PLACEHOLDER;
    os.value.textContent = systemText(info);
    arch.row.remove();
    fp.textContent = info.pubkey_fingerprint || PLACEHOLDER;
    const addresses = info.links && typeof info.links === 'object' ? info.links : {};
    links.replaceChildren(...LINKS.map(([member, key]) =>
      button('ghost sm about__link-btn', `${t(key)} →`, () => openLink(addresses[member]))));
  };
  if (state.about) {
    fill(state.about);
    return;
  }
  call('about_info').then((info) => {
    if (!info || typeof info !== 'object') throw 'no information';
    state.about = info;
    fill(info);
  }).catch((error) => {
    forwardLog('warn', 'about_info failed', { error: errorText(error) });
    version.textContent = t('settings.about.unavailable');
  });
}

function openLink(url) {
  openUrl(url).catch((error) => forwardLog('warn', 'opener open_url failed', { url: String(url), error: errorText(error) }));
}

function copyFingerprint(fp) {
  writeClipboard(fp.textContent).then(() => showOk('settings.about.copy.done'), showError);
}

// ---- Wiring ---------------------------------------------------------------------------------

function wire() {
  if (!modal || !content) return;
  $('settings-btn')?.addEventListener('click', () => { if (!isShown()) openDialog(); });
  saveBtn.addEventListener('click', save);
  resetBtn.addEventListener('click', resetAll);
  modal.querySelector('.settings__rail')?.addEventListener('click', (event) => {
    const tab = event.target instanceof Element ? event.target.closest('.settings__tab') : null;
    if (tab) selectTab(tab.dataset.tab);
  });
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('keydown', onKeydown);
  onChange(onLanguageChanged);
  attempt(() => listen('launcher://settings-changed', onSettingsChanged)).catch(() => {});
  onUpdaterStatus(onUpdaterRecord);
}

/** Redraws the open Updates tab when what it says of the launcher's updates changes. */
function onUpdaterRecord(record) {
  const note = selfUpdateNote(record);
  if (JSON.stringify(note) === JSON.stringify(state.selfUpdate)) return;
  state.selfUpdate = note;
  if (isShown() && state.tab === 'updates') drawTab();
}

wire();
