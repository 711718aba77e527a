// The rules of the notice centre: what the staff switched off in the game, as the website
// relays it. Cleaning the reply, grouping rows that say the same thing, the badge, the repaint
// signature and the dates. No page element is touched and nothing given is changed.

export const BADGE_MAX = 99;

const text = (value) => (typeof value === 'string' ? value : '');
const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');
const textOrNull = (value) => (typeof value === 'string' ? value : null);

function cleanNotice(row) {
  const r = row && typeof row === 'object' ? row : {};
  return {
    id: typeof r.id === 'number' && Number.isFinite(r.id) ? r.id : null,
    system: text(r.system),
    target: text(r.target),
    title: trimmed(r.title),
    description: trimmed(r.description),
    disabledAt: textOrNull(r.disabledAt),
    expiresAt: textOrNull(r.expiresAt),
  };
}

/** The reply's notices, cleaned, without rows that say nothing; the website's order kept. */
export function normalizeNotices(reply) {
  const rows = reply && Array.isArray(reply.notices) ? reply.notices : [];
  return rows.map(cleanNotice).filter((n) => n.title !== '' || n.description !== '');
}

/** Rows of one system with the same words and expiry become one group counting them. */
export function groupNotices(notices) {
  const groups = [];
  const byIdentity = new Map();
  for (const notice of notices) {
    // Compared as a whole: no text can make two identities collide.
    const identity = JSON.stringify([notice.system, notice.title, notice.description, notice.expiresAt ?? '']);
    const group = byIdentity.get(identity);
    if (!group) {
      const opened = { ...notice, count: 1 };
      byIdentity.set(identity, opened);
      groups.push(opened);
      continue;
    }
    group.count += 1;
    if (typeof notice.disabledAt === 'string' && (typeof group.disabledAt !== 'string' || notice.disabledAt < group.disabledAt)) {
      group.disabledAt = notice.disabledAt;
    }
  }
  return groups;
}

/** The bell's count: empty for nothing, "99+" above the maximum. */
export function badgeLabel(count) {
  if (typeof count !== 'number' || !Number.isFinite(count) || count <= 0) return '';
  const whole = Math.floor(count);
  if (whole === 0) return '';
  return whole > BADGE_MAX ? `${BADGE_MAX}+` : String(whole);
}

/** What the popover shows, as one text: equal lists give equal texts. */
export function noticesSignature(notices) {
  // Each text is quoted, so a ":" or "|" inside a title cannot make two lists read alike.
  return notices
    .map((n) => [n.id ?? '?', n.title, n.description, n.expiresAt ?? ''].map((v) => JSON.stringify(v)).join(':'))
    .join('|');
}

const twoDigits = (n) => String(n).padStart(2, '0');

/** The parts of a date and time in the player's time zone, or null when the text is no date. */
export function formatNoticeStamp(value) {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  if (!Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return {
    day: twoDigits(d.getDate()),
    month: twoDigits(d.getMonth() + 1),
    year: String(d.getFullYear()),
    hour: twoDigits(d.getHours()),
    minute: twoDigits(d.getMinutes()),
  };
}

/** The pattern with its first {day}, {month}, {year}, {hour} and {minute} filled from `parts`. */
export function applyStamp(pattern, parts) {
  if (typeof pattern !== 'string' || !parts) return '';
  let out = pattern;
  for (const name of ['day', 'month', 'year', 'hour', 'minute']) {
    out = out.replace(`{${name}}`, () => parts[name]);
  }
  return out;
}
