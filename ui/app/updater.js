// The update modal: while a launcher update is offered, being installed or installed, or the
// running version is below the website's minimum, a modal that cannot be dismissed covers the
// window. Everything it shows follows from the back end's last `UpdaterStatus`.
import { onChange } from './i18n.js';
import { invoke, attempt, errorText, forwardLog, onEvent, setKeyText, setPlainText } from './bridge.js';
import { $ } from './dom.js';

// Under the lock the rest of the page can be reached neither by pointer nor by keyboard.
const LOCKED_REGIONS = ['.app-deck', '#message-modal', '#settings-modal'];

// The page's own followers of the records (the settings dialog's Updates tab).
const followers = new Set();

/** Calls `handler` with the last record applied, if any, and with every later one. */
export function onUpdaterStatus(handler) {
  followers.add(handler);
  if (modal.last) handler(modal.last);
}

const modal = {
  last: null,
  // An install was asked for, and neither has the call failed nor has the back end reported
  // the install running: the button stays disabled whatever the records say, so the page
  // never asks twice. Once the install runs, the records decide again.
  installRequested: false,
};

/** A text field that counts only when it is a non-empty text. */
function presentText(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

function byteCount(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The modal's byte figures: 512 B, 2 kB, 5.0 MB. */
export function formatSize(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  if (value < 1024) return `${value} B`;
  if (value < 1024 * 1024) return `${(value / 1024).toFixed(0)} kB`;
  return `${(value / (1024 * 1024)).toFixed(1)} MB`;
}

/**
 * What one record asks of the modal, in plain terms. A release that this launcher cannot
 * install (it does not lie in its own application folder) locks nothing: only the minimum
 * version does, and then only a new installation by hand helps.
 */
function readStatus(record) {
  const available = record.can_self_update === false ? null : presentText(record.available_version);
  const error = presentText(record.error);
  const installing = record.installing === true;
  const autoInstalling = record.auto_installing === true;
  const finished = record.finished === true;
  return {
    available,
    error,
    finished,
    locked: available !== null || installing || autoInstalling || finished || record.min_version_violation === true,
    // The back end clears auto_installing when an install fails, so the button comes back.
    inFlight: installing || (autoInstalling && error === null),
    done: byteCount(record.bytes_done),
    total: byteCount(record.bytes_total),
  };
}

function setLocked(locked) {
  const el = $('forced-update');
  el.hidden = !locked;
  el.setAttribute('aria-hidden', locked ? 'false' : 'true');
  document.body.classList.toggle('has-forced-update', locked);
  for (const selector of LOCKED_REGIONS) {
    const region = document.querySelector(selector);
    if (region) region.inert = locked;
  }
}

function paintTitle(s) {
  let key = 'update.forced.title.required';
  if (s.finished) key = 'update.forced.title.installed';
  else if (s.inFlight) key = 'update.forced.title.installing';
  setKeyText($('forced-update-title'), key);
}

function paintLead(s) {
  const lead = $('forced-update-lead');
  if (s.error !== null && s.available === null) setPlainText(lead, s.error);
  else if (s.finished) setKeyText(lead, 'update.forced.lead.restarting');
  else if (s.inFlight && s.available !== null) setKeyText(lead, 'update.forced.lead.installing', { version: s.available });
  else if (s.available !== null) setKeyText(lead, 'update.forced.lead.available', { version: s.available });
  else setKeyText(lead, 'update.forced.lead.outdated');
}

function paintButton(s) {
  const button = $('forced-update-btn');
  button.hidden = s.inFlight || s.finished;
  button.disabled = s.available === null || modal.installRequested;
  setKeyText(button, s.available !== null ? 'update.forced.btn' : 'update.forced.btn.unavailable');
}

function paintHint(s) {
  const hint = $('forced-update-hint');
  if (s.error !== null && s.available !== null) setPlainText(hint, s.error);
  else if (s.error !== null) setKeyText(hint, 'update.forced.hint.reinstall');
  else setPlainText(hint, '');
  hint.hidden = s.error === null;
}

function setFill(width) {
  $('forced-update-progress-fill').style.width = width;
}

function paintProgress(s) {
  const bar = $('forced-update-progress');
  const label = $('forced-update-progress-label');
  if (!s.done && !s.total) {
    bar.hidden = true;
    setFill('0%');
    setPlainText(label, '');
    return;
  }
  bar.hidden = false;
  if (s.total) {
    setFill(`${Math.max(0, Math.min(100, ((s.done ?? 0) / s.total) * 100))}%`);
    setPlainText(label, `${formatSize(s.done ?? 0)} / ${formatSize(s.total)}`);
  } else {
    // No size announced: a bar that shows activity, and the bytes so far.
    setFill('30%');
    setKeyText(label, 'update.bytes.downloaded', { size: formatSize(s.done) });
  }
}

function apply(record) {
  if (!record || typeof record !== 'object' || Object.keys(record).length === 0) return;
  modal.last = record;
  for (const follower of followers) follower(record);
  if (record.installing === true) modal.installRequested = false;
  const s = readStatus(record);
  setLocked(s.locked);
  if (!s.locked) return;
  paintTitle(s);
  paintLead(s);
  paintButton(s);
  paintHint(s);
  paintProgress(s);
}

function installNow() {
  const button = $('forced-update-btn');
  if (modal.installRequested) return;
  modal.installRequested = true;
  button.disabled = true;
  // On success the application restarts; the failure's text reaches the player through the
  // next status record, as its hint.
  attempt(() => invoke('updater_install_now', {})).catch((error) => {
    forwardLog('warn', 'updater_install_now failed', { error: errorText(error) });
    modal.installRequested = false;
    if (modal.last) apply(modal.last);
  });
}

function start() {
  onEvent('launcher://update-status', apply);
  onEvent('launcher://update-available', apply);
  $('forced-update-btn').addEventListener('click', installNow);
  onChange(() => {
    if (modal.last) apply(modal.last);
  });
  // A lock that began before the page loaded shows at once; a failure waits for the events.
  attempt(() => invoke('updater_status', {})).then(apply, () => {});
}

start();
