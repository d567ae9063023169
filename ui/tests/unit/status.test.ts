import { describe, expect, it } from 'vitest';
import { coverState, emptyStatus, listGames, mainButton, type CoverState } from '../../src/lib/status';
import type { Catalog, GameStatus, Installed } from '../../src/lib/types';

const installed: Installed = {
  version: '1.0',
  size: 10,
  installed_at: 0,
  playtime: 0,
  last_played: null,
  folder: '/g',
  notes: '',
};

function status(fields: Partial<GameStatus>): GameStatus {
  return { ...emptyStatus, ...fields };
}

const game = (id: string, title = id.toUpperCase()) => ({
  id,
  title,
  description: `about ${id}`,
  sort: 1,
  cover: `${id}.webp`,
  banner: `${id}-b.webp`,
  icon: '',
  builds: [],
});

describe('listGames', () => {
  const catalog: Catalog = { games: [game('b'), game('a')] };
  it('keeps the catalogue order, gives unlisted games the empty status and appends games only the statuses know', () => {
    const known = status({ latest: '2' });
    const orphan = status({ installed });
    const list = listGames(catalog, { a: known, z: orphan, b0: orphan });
    expect(list.map((g) => g.id)).toEqual(['b', 'a', 'z', 'b0']);
    expect(list[0]).toEqual({
      id: 'b',
      title: 'B',
      description: 'about b',
      cover: 'b.webp',
      banner: 'b-b.webp',
      status: emptyStatus,
    });
    expect(list[1]!.status).toBe(known);
    expect(list[2]).toEqual({ id: 'z', title: 'z', description: '', cover: '', banner: '', status: orphan });
  });
  it('lists a game that the catalogue names twice once, from its first entry', () => {
    const list = listGames({ games: [game('a'), game('b'), game('a', 'again')] }, {});
    expect(list.map((g) => [g.id, g.title])).toEqual([['a', 'A'], ['b', 'B']]);
  });
  it('with no catalogue lists only the statuses', () => {
    expect(listGames(null, { x: emptyStatus }).map((g) => g.title)).toEqual(['x']);
  });
  it('does not take inherited names for statuses', () => {
    expect(listGames({ games: [game('constructor')] }, {})[0]!.status).toBe(emptyStatus);
  });
});

const cover = (chip: string | null, progress: number | null, dim: boolean, play: boolean): CoverState => ({
  chip,
  progress,
  dim,
  play,
});

describe('coverState', () => {
  const downloading = { queued: true, progress: [1, 4] as [number, number] };
  it.each([
    ['not installed, downloading, paused', status(downloading), true, cover('paused 25%', 25, true, false)],
    ['not installed, downloading', status(downloading), false, cover('installing 25%', 25, true, false)],
    ['not installed, progress [0, 0]', status({ queued: true, progress: [0, 0] }), false, cover('installing 0%', 0, true, false)],
    ['not installed, queued, paused', status({ queued: true }), true, cover('paused', null, true, false)],
    ['not installed, queued', status({ queued: true }), false, cover('queued', null, true, false)],
    ['not installed, has a build', status({ latest: '1' }), false, cover('not installed', null, true, false)],
    ['not installed, no build', emptyStatus, false, cover('unavailable', null, true, false)],
    ['progress while not queued is ignored', status({ latest: '1', progress: [1, 2] }), false, cover('not installed', null, true, false)],
    ['installed and running', status({ installed, running: true, ...downloading }), false, cover('running', null, false, false)],
    ['update downloading, paused', status({ installed, ...downloading }), true, cover('update paused 25%', 25, false, true)],
    ['update downloading', status({ installed, ...downloading }), false, cover('updating 25%', 25, false, true)],
    ['update queued, paused', status({ installed, queued: true }), true, cover('update paused', null, false, true)],
    ['update queued', status({ installed, queued: true }), false, cover('update queued', null, false, true)],
    ['update ready', status({ installed, ready: '2' }), false, cover('update ready', null, false, true)],
    ['installed, nothing pending', status({ installed, latest: '1.0' }), false, cover(null, null, false, true)],
  ])('%s', (_name, given, paused, expected) => {
    expect(coverState(given, paused)).toEqual(expected);
  });
});

describe('mainButton', () => {
  const active = { queued: true, progress: [250_000_000, 1_000_000_000] as [number, number] };
  type Row = [string, GameStatus, boolean, number | null, boolean, Partial<ReturnType<typeof mainButton>>];
  const rows: Row[] = [
    ['1 running', status({ installed, running: true, queued: true, latest: '2' }), false, null, true,
      { label: 'Running', action: null, tone: 'plain', note: 'Stop is in the ⚙ menu', progress: null }],
    ['2 paused with a download', status({ latest: '1', ...active }), true, 5, true,
      { label: 'Resume', action: 'resume', note: 'Paused · 250 MB / 1.0 GB', progress: 25 }],
    ['2 paused, not first', status({ latest: '1', queued: true }), true, null, false,
      { label: 'Resume', action: 'resume', note: 'Paused', progress: null }],
    ['3 downloading with speed', status({ latest: '1', ...active }), false, 2_500_000, true,
      { label: 'Pause', action: 'pause', note: '250 MB / 1.0 GB · 2.5 MB/s · 5:00', progress: 25 }],
    ['3 downloading, speed 0', status({ latest: '1', ...active }), false, 0, true,
      { label: 'Pause', action: 'pause', note: '250 MB / 1.0 GB', progress: 25 }],
    ['3 downloading, no speed', status({ latest: '1', queued: true, progress: [0, 0] }), false, null, true,
      { label: 'Pause', action: 'pause', note: '0 B / 0 B', progress: 0 }],
    ['3 done above total never counts back', status({ queued: true, progress: [12, 10] }), false, 1, true,
      { label: 'Pause', note: '12 B / 10 B · 1 B/s · 0:00', progress: 120 }],
    ['4 first in the queue', status({ latest: '1', queued: true }), false, null, true,
      { label: 'Pause', action: 'pause', note: 'Starting…', progress: null }],
    ['5 queued behind others', status({ latest: '1', queued: true }), false, null, false,
      { label: 'Queued', action: null, note: 'Waits for the downloads before it' }],
    ['6 no build', emptyStatus, false, null, false,
      { label: 'Unavailable', action: null, note: 'No build for this computer yet' }],
    ['7 install', status({ latest: '1.2' }), false, null, false,
      { label: 'Install', action: 'install', tone: 'accent', note: 'Version 1.2' }],
    ['7 install after a failed check', status({ latest: '1.2', unverified: '1.2' }), false, null, false,
      { label: 'Install', action: 'install', tone: 'accent', note: 'This version could not be verified' }],
    ['7 progress while not queued is ignored', status({ latest: '1.2', progress: [5, 10] }), false, 9, false,
      { label: 'Install', note: 'Version 1.2', progress: null }],
    ['8 update paused with a download', status({ installed, latest: '2', ...active }), true, null, true,
      { label: 'Play 1.0', action: 'play', tone: 'ok', note: '2 paused 25%', progress: 25 }],
    ['8 update paused', status({ installed, latest: '2', queued: true }), true, null, true,
      { label: 'Play 1.0', note: '2 paused', progress: null }],
    ['8 update downloading', status({ installed, latest: '2', ...active }), false, null, true,
      { label: 'Play 1.0', note: '2 downloading 25%', progress: 25 }],
    ['8 update queued', status({ installed, latest: '2', queued: true }), false, null, false,
      { label: 'Play 1.0', note: '2 queued', progress: null }],
    ['9 update ready', status({ installed, latest: '3', ready: '2' }), false, null, false,
      { label: 'Play', action: 'play', tone: 'ok', note: '2 ready, applied on Play', update: null }],
    ['10 update out', status({ installed, latest: '2' }), false, null, false,
      { label: 'Play', tone: 'ok', note: '2 is out', update: '2' }],
    ['10 update failed its check', status({ installed, latest: '2', unverified: '2' }), false, null, false,
      { label: 'Play', note: 'This update could not be verified', update: '2' }],
    ['11 up to date', status({ installed, latest: '1.0' }), false, null, false,
      { label: 'Play', action: 'play', tone: 'ok', note: 'up to date', update: null, progress: null }],
    ['11 no build listed', status({ installed }), false, null, false,
      { label: 'Play', note: 'up to date', update: null }],
  ];
  it.each(rows)('row %s', (_name, given, paused, speed, first, expected) => {
    const button = mainButton(given, paused, speed, first);
    expect(button).toMatchObject(expected);
    expect(Object.keys(button).sort()).toEqual(['action', 'label', 'note', 'progress', 'tone', 'update']);
  });
  it('a status that lacks fields counts them as null or false', () => {
    expect(mainButton({ latest: '1' } as GameStatus, false, null)).toMatchObject({ label: 'Install' });
    expect(coverState({} as GameStatus, false)).toEqual(cover('unavailable', null, true, false));
  });
});
