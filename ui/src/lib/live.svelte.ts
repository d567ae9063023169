// The core's changing data while a signed-in user sees the shell, kept
// current from the "core" event and numbered loads.
import { backend, normalizeError, subscribeCore, type Stop } from './bridge';
import { errorText } from './format';
import { RateMeter } from './rateMeter';
import type { Catalog, CoreEvent, Queue, Statuses } from './types';

const RATE_WINDOW = 5;

export interface DiskFullNotice {
  game: string;
  message: string;
}

function monotonicSeconds(): number {
  return performance.now() / 1000;
}

export class LiveState {
  catalog = $state<Catalog | null>(null);
  statuses = $state<Statuses>({});
  queue = $state<Queue>({ games: [], paused: false });
  offline = $state(false);
  diskFull = $state<DiskFullNotice | null>(null);
  problem = $state<string | null>(null);
  errors = $state<Record<string, string>>({});
  speed = $state<Record<string, number>>({});
  rates = new Map<string, RateMeter>();
  loads = 0;
  catalogs = 0;

  readonly #now: () => number;

  constructor(now: () => number = monotonicSeconds) {
    this.#now = now;
  }

  /** The game being downloaded: the queue's first while the queue runs. */
  get active(): string | null {
    return this.queue.paused ? null : (this.queue.games[0] ?? null);
  }

  start(): Stop {
    return subscribeCore(
      (payload) => this.#handle(payload),
      () => {
        void this.load(true);
        void this.refresh();
      },
    );
  }

  #handle(payload: CoreEvent): void {
    switch (payload.event) {
      case 'catalog':
        void this.load(true);
        break;
      case 'progress':
        this.progress(payload.game, payload.done, payload.total);
        break;
      case 'failed':
        this.errors[payload.game] = payload.error;
        void this.load();
        break;
      case 'disk_full':
        this.diskFull = { game: payload.game, message: payload.message };
        void this.load();
        break;
      case 'offline':
        this.offline = true;
        break;
      case 'online':
        this.offline = false;
        break;
      case 'account':
        break;
      default:
        void this.load();
    }
  }

  async refresh(): Promise<void> {
    try {
      await backend.refreshCatalog();
      this.offline = false;
    } catch (failure) {
      if (normalizeError(failure).code === 'offline') this.offline = true;
    }
  }

  async load(withCatalog = false): Promise<void> {
    if (withCatalog) void this.loadCatalog();
    const number = ++this.loads;
    let statuses: Statuses;
    let queue: Queue;
    try {
      [statuses, queue] = await Promise.all([backend.statuses(), backend.queue()]);
    } catch (failure) {
      if (number === this.loads) this.problem = errorText(normalizeError(failure));
      return;
    }
    if (number !== this.loads) return;
    this.problem = null;
    this.statuses = statuses;
    this.queue = queue;
    if (!queue.paused) this.diskFull = null;
    const active = this.active;
    for (const game of Object.keys(this.speed)) {
      if (game === active) continue;
      delete this.speed[game];
      this.rates.delete(game);
    }
  }

  async loadCatalog(): Promise<void> {
    const number = ++this.catalogs;
    let catalog: Catalog | null;
    try {
      catalog = await backend.catalog();
    } catch {
      return;
    }
    if (number === this.catalogs) this.catalog = catalog;
  }

  progress(game: string, done: number, total: number): void {
    if (this.queue.games[0] !== game || this.queue.paused) return;
    this.offline = false;
    const status = this.statuses[game];
    if (status) status.progress = [done, total];
    let meter = this.rates.get(game);
    if (!meter) {
      meter = new RateMeter(RATE_WINDOW);
      this.rates.set(game, meter);
    }
    const rate = meter.add(this.#now(), done);
    if (rate !== null) this.speed[game] = rate;
  }
}
