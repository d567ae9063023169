// Sample data shared by the view tests: a catalogue, statuses and a profile.
const now = Math.floor(Date.now() / 1000);
const day = 86400;

export const profile = { uid: 'u1', username: 'mira', picture: '' };
export const pictured = { uid: 'u1', username: 'mira', picture: 'a'.repeat(64) };

export function game(id, title, extra = {}) {
  return {
    id,
    title,
    description: `${title} is a game about ${id}.`,
    cover: `${'c'.repeat(60)}${id.slice(0, 4).padEnd(4, '0')}.png`,
    banner: `banner-${id}.png`,
    ...extra,
  };
}

export function status(extra = {}) {
  return {
    installed: null,
    latest: null,
    queued: false,
    progress: null,
    ready: null,
    running: false,
    unverified: null,
    ...extra,
  };
}

export function installed(version, extra = {}) {
  return {
    version,
    size: 3_400_000_000,
    installed_at: now - 3 * day,
    playtime: 9000,
    last_played: now - 60,
    folder: `/home/mira/.local/share/quarvel/library/${version}`,
    notes: '',
    ...extra,
  };
}

/** A library of five games in every state the covers show. */
export function library() {
  return {
    catalog: {
      games: [
        game('hollow', 'Hollow Tide'),
        game('emberfall', 'Emberfall'),
        game('orbit', 'Orbit Garden'),
        game('lantern', 'Lantern Keep'),
        game('quiet', 'Quiet Harbour', { cover: '' }),
      ],
    },
    statuses: {
      hollow: status({ latest: '1.2.0', installed: installed('1.2.0') }),
      emberfall: status({ latest: '2.0.1', installed: installed('2.0.0') }),
      orbit: status({ latest: '0.9.0', queued: true, progress: [420_000_000, 1_000_000_000] }),
      lantern: status({ latest: '3.1.0', installed: installed('3.1.0'), running: true }),
      quiet: status({ latest: '1.0.0' }),
    },
    queue: { games: ['orbit'], paused: false },
  };
}

export const me = {
  profile,
  devices: [
    { id: 1, name: 'desk', created_at: now - 40 * day, last_seen_at: now - 30, current: true },
    { id: 2, name: 'laptop', created_at: now - 400 * day, last_seen_at: now - 3 * day, current: false },
    { id: 3, name: 'steamdeck', created_at: now - 10 * day, last_seen_at: now - day, current: false },
  ],
};
