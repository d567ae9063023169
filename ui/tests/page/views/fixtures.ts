// Sample data of the view tests: a catalogue whose artwork the test server
// serves from tests/page/fixtures/asset, statuses in every state, a profile.
// Its times count back from the moment at which the pages' clocks stand.
import { emptyStatus } from '../../../src/lib/status';
import type { Catalog, Game, GameStatus, Installed, Me, Profile, Queue, Statuses } from '../../../src/lib/types';
import { TEST_MOMENT as now } from '../../support/moment';

const day = 86400;

/** Artwork in tests/page/fixtures/asset, named by the SHA-256 of its bytes as the catalogue names it. */
export const ARTWORK: Record<string, { cover: string; banner: string }> = {
  hollow: {
    cover: 'b2c01fa60f18d6e4fc3809537774001c8410e32a32dbdd800487d1d17ec34d17.png',
    banner: '53e38c4f46ae7af587830a882bcdc29bba464f68e73e4ff32d738a1905b1d76c.png',
  },
  emberfall: {
    cover: '972d60aea119b0623b75c6292c55da003441aa9fdc2993ef2799e3f94ff0d178.png',
    banner: '8d03685aaa227d44e34624bc84c36b2f6ddcea3b5c9c4c26438251eecc5c3609.png',
  },
  orbit: { cover: '4802d5c835fa31d19c736ea212c1513bcec89c46c29b9c11247a6eb8c5bd5121.png', banner: '' },
  lantern: { cover: 'f8269a42c1a10099c802ccb51a5d006c6365c9d27b3fa83e4d4c296f40cb322d.png', banner: '' },
};

/** A picture in tests/page/fixtures/picture. */
export const PICTURE = 'ab'.repeat(32);

export const profile: Profile = { uid: 'u1', username: 'mira', picture: '' };

export function game(id: string, title: string, extra: Partial<Game> = {}): Game {
  return {
    id,
    title,
    description: `${title} is a game about ${id}.`,
    cover: ARTWORK[id]?.cover ?? '',
    banner: ARTWORK[id]?.banner ?? '',
    ...extra,
  };
}

export function status(extra: Partial<GameStatus> = {}): GameStatus {
  return { ...emptyStatus, ...extra };
}

export function installed(version: string, extra: Partial<Installed> = {}): Installed {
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

/** A library of five games in the states the covers show. */
export function library(): { catalog: Catalog; statuses: Statuses; queue: Queue } {
  return {
    catalog: {
      games: [
        game('hollow', 'Hollow Tide'),
        game('emberfall', 'Emberfall'),
        game('orbit', 'Orbit Garden'),
        game('lantern', 'Lantern Keep'),
        game('quiet', 'Quiet Harbour'),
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

export const me: Me = {
  profile,
  devices: [
    { id: 1, name: 'desk', created_at: now - 40 * day, last_seen_at: now - 30, current: true },
    { id: 2, name: 'laptop', created_at: now - 400 * day, last_seen_at: now - 3 * day, current: false },
    { id: 3, name: 'steamdeck', created_at: now - 10 * day, last_seen_at: now - day, current: false },
  ],
};
