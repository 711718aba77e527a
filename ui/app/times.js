// Times of the website's and the chat's records, written in the current language.
import { intlLocale } from './i18n.js';

const formats = { locale: null, relative: null, exact: null };

/** The formatters of the current language, made again once the language changes. */
function formatters() {
  const locale = intlLocale();
  if (formats.locale !== locale) {
    formats.locale = locale;
    formats.relative = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    formats.exact = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  }
  return formats;
}

/** Milliseconds since the epoch of a date text, or null for a text that is no date. */
export function timeOf(value) {
  const ms = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isFinite(ms) ? ms : null;
}

/** "3 minutes ago", "yesterday" ... in the current language; empty for a text that is no date. */
export function formatRelative(value) {
  const ms = timeOf(value);
  if (ms === null) return '';
  const seconds = (ms - Date.now()) / 1000;
  const size = Math.abs(seconds);
  let amount = seconds / 86_400;
  let unit = 'day';
  if (size < 60) [amount, unit] = [seconds, 'second'];
  else if (size < 3600) [amount, unit] = [seconds / 60, 'minute'];
  else if (size < 86_400) [amount, unit] = [seconds / 3600, 'hour'];
  return formatters().relative.format(Math.round(amount) || 0, unit);
}

/** The date and time written out in the current language; empty for a text that is no date. */
export function formatExact(value) {
  const ms = timeOf(value);
  return ms === null ? '' : formatters().exact.format(ms);
}
