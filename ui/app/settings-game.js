// The settings dialog's Game tab: the auto-connect choice, where the game is installed (the
// folder chooser, with a warning when a game already stands at the former place, and the reset
// to the default), the verification and the uninstall. `form` is the dialog's: the draft, the
// footer's status line, closing and redrawing.
import { t } from './i18n.js';
import { call, errorText, forwardLog, chooseFolder, ask } from './bridge.js';
import { el, button } from './dom.js';
import { group, row, select } from './settings-widgets.js';

// The folder the hint names (the draft's, else the back end's default) and whether the game is
// installed there, as of the last answer of `game_install_root`.
const installPlace = { text: null, installed: false };

/** Asks the back end where the game is installed; called before the dialog shows. */
export function refreshInstallLocation(form) {
  return call('game_install_root').then((answer) => {
    const loc = form.get('game.installLocation');
    const root = answer && typeof answer.root === 'string' && answer.root !== '' ? answer.root : null;
    installPlace.text = typeof loc === 'string' && loc !== '' ? loc : root;
    installPlace.installed = !!answer && answer.installed === true;
  }, (error) => forwardLog('warn', 'game_install_root failed', { error: errorText(error) }));
}

function locationHintText() {
  return (installPlace.text ?? t('settings.game.location.default')) + (installPlace.installed ? t('settings.game.location.here') : '');
}

export function buildGame(content, form) {
  const buttons = el('div', 'settings__buttons');
  buttons.append(button('ghost sm', t('settings.game.choose'), () => chooseLocation(form)));
  const loc = form.get('game.installLocation');
  if (loc !== null && loc !== undefined) buttons.append(button('ghost sm', t('settings.game.reset'), () => resetLocation(form)));
  const hint = el('span', 'settings__label-hint settings__location', locationHintText());
  content.append(
    group('settings.game.access', row('settings.game.auto_connect', 'settings.game.auto_connect.hint',
      select(form, 'game.autoConnect', [['characterSelection', 'settings.game.auto_connect.selection'], ['lastCharacter', 'settings.game.auto_connect.last']]))),
    group('settings.game.install',
      row('settings.game.location', hint, buttons, { stacked: true }),
      row('settings.game.verify', 'settings.game.verify.hint', button('ghost sm', t('settings.game.verify.btn'), () => verifyGame(form))),
      row('settings.game.uninstall', 'settings.game.uninstall.hint', button('danger sm', t('settings.game.uninstall.btn'), () => uninstallGame(form)))),
  );
}

async function chooseLocation(form) {
  let folder;
  try {
    const current = form.get('game.installLocation');
    folder = await chooseFolder({ title: t('settings.game.choose.title'), defaultPath: current || undefined });
  } catch (error) {
    form.error(error);
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  if (installPlace.installed && !(await ask(t('settings.game.choose.warn', { folder })))) return;
  form.edit('game.installLocation', folder);
  await refreshInstallLocation(form);
  form.redraw('game');
}

async function resetLocation(form) {
  form.edit('game.installLocation', null);
  await refreshInstallLocation(form);
  form.redraw('game');
}

function verifyGame(form) {
  form.close();
  call('game_verify').catch(() => {});
}

async function uninstallGame(form) {
  if (!(await ask(t('settings.game.uninstall.confirm')))) return;
  try {
    await call('game_uninstall');
    form.ok('settings.game.uninstall.done');
  } catch (error) {
    form.error(error);
  }
}
