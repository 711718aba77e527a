// Settings dialog: a draft of the settings record edited by the controls and saved whole, its
// tabs drawn from the draft (the controls in settings-widgets.js, the Game tab in
// settings-game.js, the About tab and the connection test in settings-about.js, the log viewer
// in log-viewer.js), the footer's status line, and the dialog's opening, saving, resetting and
// closing. The module wires itself to the page when it loads.
//
// The back end owns the record: the dialog keeps the last record it reported (`current`) and
// a deep copy that the controls edit (`draft`); Save sends the draft in one call.
import { t, onChange, setLanguage } from './i18n.js';
import { call, listen, attempt, errorText, forwardLog, ask } from './bridge.js';
import { $, el, button } from './dom.js';
import { buildLogViewer, stopLogViewer } from './log-viewer.js';
import { onUpdaterStatus } from './updater.js';
import { group, row, toggle, select, textField, stepSlider, languagePicker } from './settings-widgets.js';
import { buildGame, refreshInstallLocation } from './settings-game.js';
import { buildAbout, connectionTestGroup } from './settings-about.js';

// ---- Constants ------------------------------------------------------------------------------

const TABS = ['general', 'game', 'updates', 'network', 'logs', 'about'];
const BANDWIDTH_STEPS = [0, 1, 2, 5, 10, 20, 50, 100];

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

// ---- What the tabs use of the dialog --------------------------------------------------------

/** The draft's members by dotted key, the footer's status line, closing, and the redraw of a
 *  tab that is the open one. */
const form = {
  get: (key) => getAt(state.draft, key),
  edit,
  set: setStatus,
  ok: showOk,
  error: showError,
  close: closeDialog,
  redraw: (tab) => {
    if (isShown() && state.tab === tab) drawTab();
  },
};

/** The port as typed: a number, or 0 when the text is not one. */
function parsePort(text) {
  const trimmed = text.trim();
  const n = Number(trimmed);
  return trimmed !== '' && Number.isFinite(n) ? n : 0;
}

const bandwidthLabel = (mbps) => (mbps === 0 ? t('settings.network.bandwidth.unlimited') : `${mbps} MB/s`);

// ---- Clicks, language preview ---------------------------------------------------------------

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
  game: () => buildGame(content, form),
  updates: buildUpdates,
  network: buildNetwork,
  logs: () => buildLogViewer(content, form),
  about: () => buildAbout(content, form),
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
  state.picker = languagePicker(form.get('general.language'), previewLanguage);
  content.append(
    group('settings.appearance', row('settings.language', 'settings.language.hint', state.picker.root)),
    group('settings.startup',
      row('settings.start_with_system', 'settings.start_with_system.hint', toggle(form, 'general.startWithSystem')),
      row('settings.tray', 'settings.tray.hint', toggle(form, 'general.minimizeToTray')),
      row('settings.min_on_play', 'settings.min_on_play.hint', toggle(form, 'general.minimizeOnGameStart')),
      row('settings.hwaccel', 'settings.hwaccel.hint', toggle(form, 'general.hardwareAcceleration'))),
    group('settings.notifications', row('settings.vote_reminder', 'settings.vote_reminder.hint', toggle(form, 'general.voteReminder'))),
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
    group('settings.updates.game', row('settings.updates.auto_game', 'settings.updates.auto_game.hint', toggle(form, 'updates.autoUpdateGame'))),
  );
}

function buildNetwork() {
  const manual = form.get('network.proxyMode') === 'manual';
  const mode = select(form, 'network.proxyMode', [['auto', 'settings.network.proxy.mode.auto'],
    ['none', 'settings.network.proxy.mode.none'], ['manual', 'settings.network.proxy.mode.manual']], drawTab);
  const proxyRows = manual ? [
    row('settings.network.proxy.host', null, textField(form, 'network.proxyHost', { code: true, placeholderKey: 'settings.network.proxy.host.placeholder' })),
    row('settings.network.proxy.port', null, textField(form, 'network.proxyPort', {
      code: true, placeholderKey: 'settings.network.proxy.port.placeholder',
      shown: (port) => (port ? String(port) : ''), parse: parsePort,
    })),
    row('settings.network.proxy.user', 'settings.network.proxy.user.hint', textField(form, 'network.proxyUser', { placeholderKey: 'settings.network.proxy.user.placeholder' })),
  ] : [];
  const bandwidth = stepSlider(form, 'network.bandwidthMbps', BANDWIDTH_STEPS, bandwidthLabel);
  content.append(
    group('settings.network.download', row('settings.network.bandwidth', 'settings.network.bandwidth.hint', bandwidth)),
    group('settings.network.proxy', row('settings.network.proxy.mode', 'settings.network.proxy.mode.hint', mode), ...proxyRows),
    connectionTestGroup(),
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
  await refreshInstallLocation(form);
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

async function checkUpdates() {
  setStatus({ key: 'settings.updates.checking' });
  try {
    await call('updater_check');
    showOk('settings.updates.checked');
  } catch (error) {
    showError(error);
  }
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
