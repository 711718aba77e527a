// Chat messages that one author posted seconds apart, in one channel, read as one entry.
//
// The website sends one record per chat message, newest first; `groupDiscordMessages` merges
// runs of neighbours and answers the entries newest first. It touches no page element and
// changes nothing it is given.

export const DEFAULT_MAX_GAP_SECONDS = 10;

function postedAt(message) {
  if (!message || typeof message.timestamp !== 'string') return null;
  const ms = Date.parse(message.timestamp);
  return Number.isFinite(ms) ? ms : null;
}

function sameAuthor(a, b) {
  const x = a.author;
  const y = b.author;
  if (!x || !y || typeof x !== 'object' || typeof y !== 'object') return x === y;
  // A null avatar matches only a null avatar, and a missing one only a missing one.
  if (Object.hasOwn(x, 'avatarUrl') !== Object.hasOwn(y, 'avatarUrl')) return false;
  return x.name === y.name && x.avatarUrl === y.avatarUrl;
}

/** Whether `next`, posted after `previous`, continues its run. */
function continues(previous, next, maxGapMs) {
  if (!previous || !next || typeof previous !== 'object' || typeof next !== 'object') return false;
  const before = postedAt(previous);
  const after = postedAt(next);
  if (before === null || after === null) return false;
  const gap = after - before;
  return gap >= 0 && gap <= maxGapMs && sameAuthor(previous, next) && previous.channelId === next.channelId;
}

const listOf = (value) => (Array.isArray(value) ? value : []);

function uniqueMentions(mentions) {
  const seen = new Set();
  const kept = [];
  for (const mention of mentions) {
    const token = mention && typeof mention === 'object' ? mention.token : undefined;
    if (seen.has(token)) continue;
    seen.add(token);
    kept.push(mention);
  }
  return kept;
}

/** One message from a run of parts in posting order. */
function merge(parts) {
  const first = parts[0];
  return {
    id: first.id,
    channelId: first.channelId,
    channelName: first.channelName,
    author: first.author,
    timestamp: first.timestamp,
    url: first.url,
    content: parts.map((p) => (typeof p.content === 'string' ? p.content : '')).join('\n'),
    attachments: parts.flatMap((p) => listOf(p.attachments)),
    embeds: parts.flatMap((p) => listOf(p.embeds)),
    mentions: uniqueMentions(parts.flatMap((p) => listOf(p.mentions))),
  };
}

/**
 * Merges consecutive messages of one author in one channel posted at most `maxGapSeconds`
 * apart (the bound included, measured between neighbours). `messages` is newest first, and
 * so is the answer.
 */
export function groupDiscordMessages(messages, maxGapSeconds = DEFAULT_MAX_GAP_SECONDS) {
  const list = listOf(messages);
  if (list.length <= 1) return [...list];
  const gapSeconds = typeof maxGapSeconds === 'number' && maxGapSeconds >= 0 ? maxGapSeconds : DEFAULT_MAX_GAP_SECONDS;
  const maxGapMs = gapSeconds * 1000;
  const runs = [];
  let run = [];
  for (const message of [...list].reverse()) {
    if (run.length > 0 && !continues(run[run.length - 1], message, maxGapMs)) {
      runs.push(run);
      run = [];
    }
    run.push(message);
  }
  runs.push(run);
  return runs.map((parts) => (parts.length === 1 ? parts[0] : merge(parts))).reverse();
}
