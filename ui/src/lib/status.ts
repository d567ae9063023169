// The rules from what the core reports about a game to what its cover and
// its page show.
import { formatClock, formatSize, percentOf } from './format';
import { firstOfEachId } from './lists';
import type { Catalog, GameStatus, Statuses } from './types';

export const emptyStatus: Readonly<GameStatus> = Object.freeze({
  installed: null,
  latest: null,
  queued: false,
  progress: null,
  ready: null,
  running: false,
  unverified: null,
});

export interface ListedGame {
  id: string;
  title: string;
  description: string;
  cover: string;
  banner: string;
  status: GameStatus;
}

export interface CoverState {
  chip: string | null;
  progress: number | null;
  dim: boolean;
  play: boolean;
}

export type MainAction = 'install' | 'pause' | 'resume' | 'play';

export interface MainButton {
  label: string;
  action: MainAction | null;
  tone: 'plain' | 'accent' | 'ok';
  note: string;
  progress: number | null;
  update: string | null;
}

export function listGames(catalog: Catalog | null, statuses: Statuses): ListedGame[] {
  const games = firstOfEachId(catalog?.games ?? []);
  const listed: ListedGame[] = games.map((game) => ({
    id: game.id,
    title: game.title,
    description: game.description,
    cover: game.cover,
    banner: game.banner,
    status: Object.hasOwn(statuses, game.id) ? statuses[game.id]! : emptyStatus,
  }));
  const known = new Set(games.map((game) => game.id));
  for (const [id, status] of Object.entries(statuses)) {
    if (!known.has(id)) listed.push({ id, title: id, description: '', cover: '', banner: '', status });
  }
  return listed;
}

/** The pair of a download that counts: only a queued game's progress does. */
function activeDownload(status: GameStatus): [number, number] | null {
  return status.queued && status.progress ? status.progress : null;
}

function activePercent(status: GameStatus): number | null {
  const pair = activeDownload(status);
  return pair ? percentOf(pair[0], pair[1]) : null;
}

export function coverState(status: GameStatus, paused: boolean): CoverState {
  const p = activePercent(status);
  const queued = Boolean(status.queued);
  if (!status.installed) {
    const dimmed = (chip: string, progress: number | null = null): CoverState => ({
      chip,
      progress,
      dim: true,
      play: false,
    });
    if (p !== null) return dimmed(paused ? `paused ${p}%` : `installing ${p}%`, p);
    if (queued) return dimmed(paused ? 'paused' : 'queued');
    return dimmed(status.latest != null ? 'not installed' : 'unavailable');
  }
  if (status.running) return { chip: 'running', progress: null, dim: false, play: false };
  const playable = (chip: string | null, progress: number | null = null): CoverState => ({
    chip,
    progress,
    dim: false,
    play: true,
  });
  if (p !== null) return playable(paused ? `update paused ${p}%` : `updating ${p}%`, p);
  if (queued) return playable(paused ? 'update paused' : 'update queued');
  if (status.ready != null) return playable('update ready');
  return playable(null);
}

export function mainButton(
  status: GameStatus,
  paused: boolean,
  speed: number | null,
  first = false,
): MainButton {
  const button = (
    label: string,
    action: MainAction | null,
    note: string,
    more: Partial<Pick<MainButton, 'tone' | 'progress' | 'update'>> = {},
  ): MainButton => ({ label, action, note, tone: 'plain', progress: null, update: null, ...more });
  const pair = activeDownload(status);
  const p = activePercent(status);
  const sizes = pair ? `${formatSize(pair[0])} / ${formatSize(pair[1])}` : '';
  const queued = Boolean(status.queued);
  const latest = status.latest;

  if (status.running) return button('Running', null, 'Stop is in the ⚙ menu');
  const installed = status.installed;
  if (!installed) {
    if (queued && paused) return button('Resume', 'resume', pair ? `Paused · ${sizes}` : 'Paused', { progress: p });
    if (pair) {
      const note =
        speed != null && speed !== 0
          ? `${sizes} · ${formatSize(speed)}/s · ${formatClock((pair[1] - pair[0]) / speed)}`
          : sizes;
      return button('Pause', 'pause', note, { progress: p });
    }
    if (queued && first) return button('Pause', 'pause', 'Starting…');
    if (queued) return button('Queued', null, 'Waits for the downloads before it');
    if (latest == null) return button('Unavailable', null, 'No build for this computer yet');
    const note = status.unverified === latest ? 'This version could not be verified' : `Version ${latest}`;
    return button('Install', 'install', note, { tone: 'accent' });
  }
  if (queued && latest != null) {
    const note = paused
      ? p !== null ? `${latest} paused ${p}%` : `${latest} paused`
      : p !== null ? `${latest} downloading ${p}%` : `${latest} queued`;
    return button(`Play ${installed.version}`, 'play', note, { tone: 'ok', progress: p });
  }
  if (status.ready != null) return button('Play', 'play', `${status.ready} ready, applied on Play`, { tone: 'ok' });
  if (latest != null && latest !== installed.version) {
    const note = status.unverified === latest ? 'This update could not be verified' : `${latest} is out`;
    return button('Play', 'play', note, { tone: 'ok', update: latest });
  }
  return button('Play', 'play', 'up to date', { tone: 'ok' });
}
