import { percentOf } from '../lib/format';
import type { ListedGame } from '../lib/status';
import type { Queue } from '../lib/types';

export interface DownloadRow {
  id: string;
  title: string;
  percent: number | null;
}

/** One row per queued game, in queue order, titled from the game list. */
export function downloadRows(queue: Queue, games: readonly ListedGame[]): DownloadRow[] {
  return queue.games.map((id) => {
    const entry = games.find((game) => game.id === id);
    const progress = entry?.status.progress;
    return {
      id,
      title: entry ? entry.title : id,
      percent: progress ? percentOf(progress[0], progress[1]) : null,
    };
  });
}

/** The downloads button's text, or null while the queue is empty. */
export function downloadsSummary(queue: Queue, rows: readonly DownloadRow[]): string | null {
  const head = rows[0];
  if (!head) return null;
  const text = head.percent === null ? head.title : `${head.title} ${head.percent}%`;
  return queue.paused ? `Paused · ${text}` : `↓ ${text}`;
}

/** What a row says beside its title; the position is the row's current one. */
export function rowStateText(row: DownloadRow, position: number, paused: boolean): string {
  if (row.percent !== null) return `${row.percent}%`;
  if (position === 0) return paused ? 'paused' : 'starting';
  return 'waiting';
}
