// The rules of the live-stream block: the streams about the game server that are live on
// Kick, as the website relays them. A card's address is always rebuilt from its checked slug,
// so it can only open the streaming service's channel page. No page element is touched.

export const MAX_STREAMS = 10;
export const STREAM_ORIGIN = 'https://kick.com';

const SLUG = /^[a-z0-9_-]{1,25}$/;

function viewers(value) {
  let n = NaN;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

const httpsOrNull = (value) => (typeof value === 'string' && /^https:\/\//i.test(value) ? value : null);
const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');

function cleanStream(row) {
  const slug = trimmed(row.slug).toLowerCase();
  if (!SLUG.test(slug)) return null;
  return {
    slug,
    username: trimmed(row.username) || slug,
    title: trimmed(row.title),
    viewerCount: viewers(row.viewerCount),
    thumbnailUrl: httpsOrNull(row.thumbnailUrl),
    avatarUrl: httpsOrNull(row.avatarUrl),
    url: `${STREAM_ORIGIN}/${slug}`,
  };
}

/** The reply's streams, cleaned, at most ten, in the website's order. */
export function normalizeStreams(reply) {
  const rows = reply && Array.isArray(reply.streams) ? reply.streams : [];
  const kept = [];
  for (const row of rows) {
    if (kept.length >= MAX_STREAMS) break;
    if (!row || typeof row !== 'object') continue;
    const stream = cleanStream(row);
    if (stream) kept.push(stream);
  }
  return kept;
}

/** What the block shows, as one text: equal lists give equal texts. */
export function streamsSignature(streams) {
  // The title is quoted, so no title can make two lists read alike.
  return streams
    .map((s) => [s.slug, s.viewerCount, JSON.stringify(s.title), s.thumbnailUrl ? 1 : 0, s.avatarUrl ? 1 : 0].join(':'))
    .join('|');
}
