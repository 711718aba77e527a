// The website as the panels read it: replies of every endpoint the pollers ask through
// `api_get`, as answers of the page-side API stand-in, and images for the outside addresses
// those replies name. Times are relative to the fake clock's start (SITE_NOW).

export const SITE_NOW = Date.parse('2026-01-05T10:00:01Z');
export const ago = (seconds) => new Date(SITE_NOW - seconds * 1000).toISOString();

const ISO_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

/** The replies with every time moved so that SITE_NOW becomes `now` (for pages on a real clock). */
export function movedTo(now, value) {
  if (typeof value === 'string' && ISO_TIME.test(value)) return new Date(Date.parse(value) + (now - SITE_NOW)).toISOString();
  if (Array.isArray(value)) return value.map((v) => movedTo(now, v));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, movedTo(now, v)]));
  return value;
}

export const PATHS = {
  serverStatus: '/api/server-status',
  statusBanner: '/api/launcher/status',
  notices: '/api/launcher/notices',
  news: '/api/news?limit=3',
  discord: '/api/launcher/discord',
  streams: '/api/launcher/streams',
  voteReminder: '/api/launcher/vote-status',
};

/** Stand-in answers for the endpoints: `replies` maps a poller name to its reply (or to
 *  { err } / { pending }); missing ones answer an empty but valid reply. */
export function siteAnswers(replies = {}) {
  const defaults = {
    serverStatus: { online: true, players: 128 },
    statusBanner: { banner: null },
    notices: { notices: [] },
    news: { news: [] },
    discord: { messages: [] },
    streams: { streams: [] },
    voteReminder: { canVote: false },
  };
  const answers = {};
  for (const [name, path] of Object.entries(PATHS)) {
    const reply = Object.hasOwn(replies, name) ? replies[name] : defaults[name];
    const wrapped = reply && typeof reply === 'object' && (Object.hasOwn(reply, 'err') || Object.hasOwn(reply, 'pending')) ? reply : { ok: reply };
    answers[`api_get ${path}`] = wrapped;
  }
  return answers;
}

const svgImage = (w, h, body) => ({
  contentType: 'image/svg+xml',
  body: `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${body}</svg>`,
});

/** Images on the outside addresses that the replies below name. */
export const REMOTE = {
  'https://lunvar.test/uploads/winter.jpg': svgImage(800, 325, '<defs><linearGradient id="s" x2="0" y2="1"><stop offset="0" stop-color="#1d3a6b"/><stop offset="1" stop-color="#a8c8ef"/></linearGradient></defs><rect width="800" height="325" fill="url(#s)"/><path d="M0 260 160 130l120 90 150-150 170 170 200-110v195H0z" fill="#f2f6fb"/><path d="M0 300 220 200l180 80 200-90 200 60v75H0z" fill="#c8d6e6"/>'),
  'https://img.lunvar.test/forge.png': svgImage(800, 325, '<defs><radialGradient id="f" cx=".7" cy=".6" r=".7"><stop offset="0" stop-color="#ffb347"/><stop offset=".5" stop-color="#a3320b"/><stop offset="1" stop-color="#1b0a05"/></radialGradient></defs><rect width="800" height="325" fill="url(#f)"/><rect x="420" y="180" width="220" height="70" rx="10" fill="#2b2b30"/><rect x="470" y="120" width="40" height="60" fill="#3b3b42"/>'),
  'https://cdn.chat.test/avatars/nyx.png': svgImage(64, 64, '<rect width="64" height="64" fill="#7c3aed"/><circle cx="32" cy="26" r="12" fill="#f5d0fe"/><path d="M10 64c2-14 12-20 22-20s20 6 22 20z" fill="#f5d0fe"/>'),
  'https://cdn.chat.test/avatars/orin.png': svgImage(64, 64, '<rect width="64" height="64" fill="#0e7490"/><circle cx="32" cy="26" r="12" fill="#cffafe"/><path d="M10 64c2-14 12-20 22-20s20 6 22 20z" fill="#cffafe"/>'),
  'https://cdn.chat.test/attachments/raid.png': svgImage(560, 320, '<rect width="560" height="320" fill="#23324a"/><circle cx="420" cy="90" r="50" fill="#fde68a"/><path d="M0 320 140 150l100 90 120-130 200 210z" fill="#0f172a"/>'),
  'https://cdn.chat.test/attachments/boss.png': svgImage(400, 400, '<rect width="400" height="400" fill="#4a044e"/><circle cx="200" cy="200" r="120" fill="#f0abfc"/>'),
  'https://cdn.chat.test/embeds/thumb.png': svgImage(112, 112, '<rect width="112" height="112" rx="12" fill="#fbd200"/><path d="M30 80 56 30l26 50z" fill="#0c0c14"/>'),
  'https://streams.test/avatars/lunvar_tv.png': svgImage(72, 72, '<rect width="72" height="72" fill="#14532d"/><path d="M18 52V20h10v22h18v10z" fill="#53fc18"/>'),
};

export const NEWS = {
  news: [
    {
      id: 41,
      title: 'Les fêtes d’hiver arrivent sur Lunvar avec un titre très long qui passe sur deux lignes au moins',
      content: '<p>Des <b>flocons</b>, des cadeaux et   un nouveau donjon glacé&nbsp;: la saison d’hiver ouvre ses portes ce week-end pour tout le monde, avec des quêtes quotidiennes.</p>',
      imageUrl: '/uploads/winter.jpg',
      author: { nickname: 'Maëlle' },
      createdAt: ago(2 * 3600),
    },
    {
      id: 40,
      title: 'Notes de mise à jour 3.8',
      content: 'La forge reçoit de nouvelles recettes.',
      imageUrl: 'https://img.lunvar.test/forge.png',
      author: { nickname: 'Equipe Lunvar' },
      createdAt: ago(3 * 86400),
    },
    { id: 39, title: 'Tournoi de printemps', content: '', imageUrl: null, createdAt: ago(9 * 86400) },
  ],
};

const nyx = { name: 'Nyx', avatarUrl: 'https://cdn.chat.test/avatars/nyx.png' };
const orin = { name: 'Orin le Sage', avatarUrl: 'https://cdn.chat.test/avatars/orin.png' };

/** Chat messages, newest first; the first two are parts of one message 4 s apart. */
export const CHAT = {
  messages: [
    {
      id: '9002', channelId: 'c-annonces', channelName: 'annonces', author: nyx, timestamp: ago(600 - 4),
      content: '- Départ : **21h** place du marché\n- Niveau 40+ conseillé\n> Pensez aux potions !', url: 'https://chat.test/c/9002',
      attachments: [{ id: 'a1', url: 'https://cdn.chat.test/attachments/raid.png', contentType: 'image/png', filename: 'raid.png' }],
      embeds: [], mentions: [],
    },
    {
      id: '9001', channelId: 'c-annonces', channelName: 'annonces', author: nyx, timestamp: ago(600),
      content: '# Raid ce soir\nRejoignez <@&55> sur https://lunvar.test/raid_du_soir ou demandez à <@77> ||la surprise||', url: 'https://chat.test/c/9001',
      attachments: [], embeds: [], mentions: [{ token: '<@77>', label: '@Orin le Sage' }],
    },
    {
      id: '8990', channelId: 'c-general', channelName: 'général', author: orin, timestamp: ago(5400),
      content: 'Regardez la nouvelle carte <:lunvar:1234567> et le guide [ici](https://lunvar.test/guide) `v3.8`',
      url: 'https://chat.test/c/8990',
      attachments: [
        { id: 'a2', url: 'https://cdn.chat.test/attachments/boss.png', contentType: null, filename: 'SPOILER_boss.png' },
        { id: 'a3', url: 'https://cdn.chat.test/attachments/notes.txt', contentType: 'text/plain', filename: 'notes.txt' },
      ],
      embeds: [{
        color: 16371200, title: 'Guide du donjon glacé', url: 'https://lunvar.test/guide', description: 'Trois étages, **un boss** et des coffres.',
        thumbnailUrl: 'https://cdn.chat.test/embeds/thumb.png', author: { name: 'Wiki Lunvar' },
        fields: [{ name: 'Niveau', value: '40+', inline: true }, { name: 'Durée', value: '45 min', inline: true }],
        footer: { text: 'wiki.lunvar.test' }, timestamp: ago(5400),
      }],
      mentions: [],
    },
    {
      id: '8970', channelId: 'c-general', channelName: null, author: { name: 'Ash', avatarUrl: null }, timestamp: ago(2 * 86400),
      content: '', url: null, attachments: [], embeds: [], mentions: [],
    },
  ],
};

export const STREAMS = {
  streams: [
    { slug: 'lunvar_tv', username: 'Lunvar TV', title: 'Raid du soir en direct avec toute la guilde, venez nombreux !', viewerCount: 1234, avatarUrl: 'https://streams.test/avatars/lunvar_tv.png' },
    { slug: 'maelle', username: 'Maëlle', title: '', viewerCount: 87, avatarUrl: null },
  ],
};

export const NOTICES = {
  notices: [
    { id: 7, system: 'dungeon', target: 'crypt', title: 'Crypte des Anciens', description: 'Fermée le temps de corriger un problème de butin.', disabledAt: '2026-01-05T08:30:00Z', expiresAt: '2026-01-06T18:00:00Z' },
    { id: 6, system: 'zone', target: 'north-1', title: 'Pics du Nord', description: 'Zone en maintenance.', disabledAt: '2026-01-05T07:00:00Z', expiresAt: null },
    { id: 5, system: 'zone', target: 'north-2', title: 'Pics du Nord', description: 'Zone en maintenance.', disabledAt: '2026-01-05T06:00:00Z', expiresAt: null },
    { id: 4, system: 'shop', target: 'x', title: '', description: 'Boutique en jeu indisponible.', disabledAt: null, expiresAt: null },
  ],
};

export const BANNER = { banner: { kind: 'maintenance', message: 'Redémarrage des serveurs à 14h.' } };
