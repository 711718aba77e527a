// The settings dialog's log viewer: the back end's recent log records, polled while the tab is
// drawn, with chips for sources and levels, a search, following the newest record, copying,
// the log folder and wiping.
import { t } from './i18n.js';
import { call, writeClipboard, errorText, forwardLog, ask } from './bridge.js';
import { el, button, slideInToast } from './dom.js';

const SOURCES = ['launcher', 'auth', 'updater', 'download', 'network', 'webview', 'game', 'gamelink', 'settings'];
const LEVELS = ['debug', 'info', 'warn', 'error'];
const LOG_FIRST_LOAD = 2000;
const LOG_POLL_LIMIT = 500;
const LOG_POLL_MS = 1500;
const LOG_KEEP = 10000;
const LOG_DRAWN = 1000;
const FOLLOW_SLACK_PX = 16;
const SHARE_TOAST_MS = 5500;
const SHARE_TOAST_FADE_MS = 350;

const logState = {
  records: [],
  sources: new Set(SOURCES),
  levels: new Set(['info', 'warn', 'error']),
  search: '',
  followTail: true,
  expanded: new Set(),
  lastTs: null,
};
const logRun = { timer: null, drawing: 0, inFlight: false, list: null, count: null, follow: null };
let shareToastShown = false;

// The dialog's footer status: { set, ok, error }, given by the dialog when it draws the tab.
let status = null;


/** Lower case without accents, so that a search matches both ways. */
function foldText(text) {
  return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

const fieldsOf = (rec) => (rec && rec.fields && typeof rec.fields === 'object' ? rec.fields : {});
const hasFields = (rec) => Object.keys(fieldsOf(rec)).length > 0;
const rowKey = (rec) => [rec.t, '|', rec.src, '|', rec.msg].join('');

/** Sources outside the known nine have no chip and are always shown. */
function passes(rec, needle) {
  const known = SOURCES.includes(rec.src);
  if (known && !logState.sources.has(rec.src)) return false;
  if (!logState.levels.has(rec.level)) return false;
  if (!needle) return true;
  return foldText(`${rec.msg ?? ''} ${JSON.stringify(fieldsOf(rec))}`).includes(needle);
}

function filteredRecords() {
  const needle = foldText(logState.search.trim());
  return logState.records.filter((rec) => passes(rec, needle));
}

/** "2026-05-18T17:25:00.123456Z" shows as "17:25:00.123"; another shape shows unchanged. */
function rowTime(ts) {
  if (typeof ts !== 'string') return '';
  const m = /T(\d{2}:\d{2}:\d{2})(?:\.(\d+))?/.exec(ts);
  if (!m) return ts;
  return m[2] ? `${m[1]}.${m[2].slice(0, 3)}` : m[1];
}

function rec2line(rec) {
  const level = String(rec.level ?? '').toUpperCase().padEnd(5, ' ');
  const fields = hasFields(rec) ? ` ${JSON.stringify(fieldsOf(rec))}` : '';
  return `${rec.t ?? ''} ${level} [${rec.src ?? ''}] ${rec.msg ?? ''}${fields}`;
}

function logRow(rec) {
  const key = rowKey(rec);
  const open = logState.expanded.has(key);
  const r = el('div', open ? 'logrow is-expanded' : 'logrow');
  r.append(el('span', 'logrow__time', rowTime(rec.t)),
    el('span', `logrow__level logrow__level--${rec.level}`, rec.level ?? ''),
    el('span', 'logrow__src', rec.src ?? ''),
    el('span', 'logrow__msg', rec.msg ?? ''));
  if (hasFields(rec)) {
    r.classList.add('has-fields');
    r.addEventListener('click', () => {
      if (logState.expanded.has(key)) logState.expanded.delete(key);
      else logState.expanded.add(key);
      paintLogs();
    });
    if (open) r.append(el('pre', 'logrow__fields', JSON.stringify(fieldsOf(rec), null, 2)));
  }
  return r;
}

function paintLogs() {
  const list = logRun.list;
  if (!list) return;
  const visible = filteredRecords();
  logRun.count.textContent = t('settings.logs.count', { visible: visible.length, total: logState.records.length });
  if (visible.length === 0) {
    list.replaceChildren(el('div', 'logs__empty', t('settings.logs.empty')));
    return;
  }
  list.replaceChildren(...visible.slice(-LOG_DRAWN).map(logRow));
  if (logState.followTail) list.scrollTop = list.scrollHeight;
}

function keepRecords(records) {
  logState.records = records.length > LOG_KEEP ? records.slice(-LOG_KEEP) : records;
  if (records.length > 0) logState.lastTs = records[records.length - 1].t;
}

function forgetRecords() {
  logState.records = [];
  logState.lastTs = null;
  paintLogs();
}

/** One request at a time; an answer for an earlier drawing of the tab is dropped. */
function logRequest(args, apply, failed) {
  const drawing = logRun.drawing;
  logRun.inFlight = true;
  call('log_recent', { args }).then((answer) => {
    if (drawing !== logRun.drawing) return;
    apply(Array.isArray(answer) ? answer : []);
  }, (error) => {
    if (drawing === logRun.drawing && failed) failed(error);
  }).finally(() => {
    if (drawing === logRun.drawing) logRun.inFlight = false;
  });
}

function firstLoad() {
  logRequest({ limit: LOG_FIRST_LOAD }, (records) => {
    logState.records = [];
    logState.lastTs = null;
    keepRecords(records.slice());
    paintLogs();
  }, (error) => status.set({ raw: `Erreur logs : ${errorText(error)}`, kind: 'error' }));
}

function poll() {
  if (logRun.inFlight) return;
  logRequest({ limit: LOG_POLL_LIMIT, after: logState.lastTs }, (records) => {
    if (records.length === 0) return;
    keepRecords(logState.records.concat(records));
    paintLogs();
  });
}

/** Stops the polling; an answer still in flight is dropped. */
export function stopLogViewer() {
  if (logRun.timer !== null) clearInterval(logRun.timer);
  logRun.timer = null;
  logRun.drawing += 1;
  logRun.inFlight = false;
  logRun.list = null;
}

function chip(label, on, onClick, extraClass) {
  const c = el('span', extraClass ? `chip ${extraClass}` : 'chip', label);
  c.setAttribute('role', 'button');
  c.tabIndex = 0;
  c.classList.toggle('is-on', on);
  c.addEventListener('click', onClick);
  c.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onClick();
    }
  });
  return c;
}

const allSourcesOn = () => SOURCES.every((s) => logState.sources.has(s));

function sourceChips() {
  const rowEl = el('div', 'logs__chips');
  const chips = new Map();
  const paint = () => {
    all.classList.toggle('is-on', allSourcesOn());
    for (const [src, c] of chips) c.classList.toggle('is-on', logState.sources.has(src));
  };
  const all = chip(t('settings.logs.all'), allSourcesOn(), () => {
    logState.sources = allSourcesOn() ? new Set() : new Set(SOURCES);
    paint();
    paintLogs();
  });
  rowEl.append(el('span', 'logs__chip-label', t('settings.logs.sources')), all);
  for (const src of SOURCES) {
    const c = chip(src, logState.sources.has(src), () => {
      if (logState.sources.has(src)) logState.sources.delete(src);
      else logState.sources.add(src);
      paint();
      paintLogs();
    });
    chips.set(src, c);
    rowEl.append(c);
  }
  return rowEl;
}

function levelChips() {
  const rowEl = el('div', 'logs__chips');
  rowEl.append(el('span', 'logs__chip-label', t('settings.logs.level')));
  for (const level of LEVELS) {
    const c = chip(level, logState.levels.has(level), () => {
      const on = !logState.levels.has(level);
      if (on) logState.levels.add(level);
      else logState.levels.delete(level);
      c.classList.toggle('is-on', on);
      if (level === 'debug') {
        call('log_set_level', { level: on ? 'debug' : 'info' })
          .catch((error) => forwardLog('warn', 'log_set_level failed', { error: errorText(error) }));
      }
      paintLogs();
    }, `chip--lvl-${level}`);
    rowEl.append(c);
  }
  return rowEl;
}

function showShareSafety() {
  if (shareToastShown) return;
  shareToastShown = true;
  const toast = el('div', 'logs-toast', t('settings.logs.share_safety'));
  toast.setAttribute('role', 'status');
  slideInToast(toast, document.body, SHARE_TOAST_MS, SHARE_TOAST_FADE_MS);
}

function copyLogs() {
  const text = filteredRecords().map(rec2line).join('\n');
  writeClipboard(text).then(() => {
    status.ok('settings.logs.copy.done');
    showShareSafety();
  }, status.error);
}

function openLogFolder() {
  call('log_open_folder').then(showShareSafety, status.error);
}

async function wipeLogs() {
  if (!(await ask(t('settings.logs.wipe.confirm')))) return;
  try {
    const n = await call('log_wipe');
    forgetRecords();
    status.ok('settings.logs.wipe.done', { n: n ?? 0 });
  } catch (error) {
    status.error(error);
  }
}

function onListScroll() {
  const list = logRun.list;
  if (!list || !logState.followTail) return;
  if (list.scrollHeight - list.scrollTop - list.clientHeight >= FOLLOW_SLACK_PX) {
    logState.followTail = false;
    if (logRun.follow) logRun.follow.checked = false;
  }
}

/** Draws the viewer into `container` and starts polling; `footer` is the dialog's status ({ set, ok, error }). */
export function buildLogViewer(container, footer) {
  status = footer;
  const root = el('div', 'logs');
  const search = el('input', 'logs__search');
  search.type = 'search';
  search.placeholder = t('settings.logs.filter');
  search.value = logState.search;
  search.addEventListener('input', () => {
    logState.search = search.value;
    paintLogs();
  });
  const follow = el('input');
  follow.type = 'checkbox';
  follow.checked = logState.followTail;
  follow.addEventListener('change', () => {
    logState.followTail = follow.checked;
    if (follow.checked) paintLogs();
  });
  const followLabel = el('label', 'logs__follow');
  followLabel.append(follow, document.createTextNode(t('settings.logs.follow')));
  const searchRow = el('div', 'logs__search-row');
  searchRow.append(search, followLabel,
    button('ghost sm', t('settings.logs.copy'), copyLogs),
    button('ghost sm', t('settings.logs.folder'), openLogFolder));
  const toolbar = el('div', 'logs__toolbar');
  toolbar.append(sourceChips(), levelChips(), searchRow);

  const wrap = el('div', 'logs__list-wrap');
  const list = el('div', 'logs__list');
  list.id = 'logs-list';
  list.addEventListener('scroll', onListScroll);
  wrap.append(list);

  const foot = el('div', 'logs__foot');
  const count = el('span', 'logs__count');
  count.id = 'logs-count';
  foot.append(count, el('span', 'logs__foot-spacer'),
    button('ghost sm', t('settings.logs.clear'), forgetRecords),
    button('danger sm', t('settings.logs.wipe'), wipeLogs));
  root.append(toolbar, wrap, foot);
  container.append(root);

  logRun.list = list;
  logRun.count = count;
  logRun.follow = follow;
  firstLoad();
  logRun.timer = setInterval(poll, LOG_POLL_MS);
}

