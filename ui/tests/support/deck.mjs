// Game status records as the back end sends them, and a signed-in main screen with the real
// play deck, for the play deck's tests and screenshots.
import { openShell, waitForBoot, USER } from './harness.mjs';

export const KiB = 1024;
export const MiB = 1024 * KiB;
export const GiB = 1024 * MiB;

/** A `GameStatusEvent`: the state's kind with its fields, and the record's other keys. */
export function status(kind, fields = {}, extra = {}) {
  return { state: { kind, ...fields }, progress: null, manifestOffline: false, channel: 'live', ...extra };
}

export function progress(bytesDone, bytesTotal, bytesPerSec = 0) {
  return { bytesDone, bytesTotal, bytesPerSec, chunksDone: 0, chunksTotal: 0 };
}

/**
 * The main screen of a signed-in player with the real play deck. `game_status` stays pending
 * unless `answers` says otherwise, so a test settles the boot calls itself (live first, then
 * beta for a player with beta access).
 */
export async function openDeck(browser, { answers = {}, user = USER, ...options } = {}) {
  const s = await openShell(browser, {
    ...options,
    gameStub: false,
    answers: { game_status: { pending: true }, game_install: { ok: null }, game_verify: { ok: { checked: 3, mismatches: 0 } }, ...answers },
  });
  await waitForBoot(s);
  await s.emit('auth:ready', { user });
  await s.page.waitForFunction(() => window.__fake.invoked('game_status').length > 0);
  // On a paused clock the boot splash waits for its shortest time before it lets clicks through.
  if (options.clock) await s.page.clock.runFor(400);
  return s;
}

/** Runs in the page: what the play deck shows. */
export function deckView() {
  const button = document.getElementById('play-btn');
  const strip = button.querySelector('.play-btn__progress');
  const banner = document.querySelector('.play-btn__cdn-banner');
  const shown = (el) => Boolean(el) && !el.hidden;
  return {
    state: button.dataset.state ?? null,
    label: button.querySelector('.play-btn__label').textContent,
    sub: button.querySelector('.play-btn__sub').textContent,
    disabled: button.disabled,
    strip: shown(strip) ? strip.style.getPropertyValue('--pct') : null,
    banner: shown(banner) ? banner.textContent : null,
    check: shown(document.getElementById('check-updates-btn')),
    verify: shown(document.getElementById('verify-files-btn')),
  };
}
