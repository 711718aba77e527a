// What the settings dialog reports of the launcher and its connection, without editing the
// draft: the About tab (the build, the updater key's fingerprint, the website's links) and the
// Network tab's connection test. `form` is the dialog's footer status line ({ ok, error }).
import { t } from './i18n.js';
import { call, writeClipboard, errorText, forwardLog, openUrl } from './bridge.js';
import { el, button } from './dom.js';
import { group, row } from './settings-widgets.js';

const DEFAULT_APP_NAME = 'Lunvar Launcher';
const PLACEHOLDER = '—';
const SYSTEM_NAMES = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const LINKS = [['website', 'settings.about.website'], ['discord', 'settings.about.discord'],
  ['support', 'settings.about.support'], ['privacy', 'settings.about.privacy']];
const PROBE_NAMES = { 'Site web': 'settings.network.target.site', 'État du serveur': 'settings.network.target.server',
  'CDN des mises à jour': 'settings.network.target.cdn' };

// The first answer of `about_info`, kept for every later drawing of the tab.
let about = null;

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

/** The Network tab's group: the test's button, and below it the strip of its results. */
export function connectionTestGroup() {
  const strip = el('div', 'net-diag');
  const testGroup = group('settings.network.test',
    row('settings.network.test.label', 'settings.network.test.hint', button('ghost sm', t('settings.network.test.btn'), () => runConnectionTest(strip))));
  testGroup.append(strip);
  return testGroup;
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

export function buildAbout(content, form) {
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
  fpCtrl.append(fp, button('ghost sm', t('settings.about.copy'), () => copyFingerprint(fp, form)));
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
  if (about) {
    fill(about);
    return;
  }
  call('about_info').then((info) => {
    if (!info || typeof info !== 'object') throw 'no information';
    about = info;
    fill(info);
  }).catch((error) => {
    forwardLog('warn', 'about_info failed', { error: errorText(error) });
    version.textContent = t('settings.about.unavailable');
  });
}

function openLink(url) {
  openUrl(url).catch((error) => forwardLog('warn', 'opener open_url failed', { url: String(url), error: errorText(error) }));
}

function copyFingerprint(fp, form) {
  writeClipboard(fp.textContent).then(() => form.ok('settings.about.copy.done'), form.error);
}
