import { beforeEach, describe, expect, it } from 'vitest';
import { LiveState } from '../../src/lib/live.svelte';
import { RateMeter } from '../../src/lib/rateMeter';
import { emptyStatus } from '../../src/lib/status';
import type { GameStatus, Queue } from '../../src/lib/types';
import { installStandIn, settle } from '../support/install';
import type { StandIn } from '../support/stand-in';

describe('RateMeter', () => {
  it('gives no rate before a second has passed', () => {
    const meter = new RateMeter(5);
    expect(meter.add(0, 0)).toBeNull();
    expect(meter.add(0.5, 1_000_000)).toBeNull();
    expect(meter.add(1.0, 2_000_000)).toBe(2_000_000);
  });
  it('keeps the newest sample that is at least a window old', () => {
    const meter = new RateMeter(5);
    let rate: number | null = null;
    for (let t = 0; t <= 10; t++) rate = meter.add(t, t * 1_000_000);
    expect(meter.samples.map(([t]) => t)).toEqual([5, 6, 7, 8, 9, 10]);
    expect(rate).toBe(1_000_000);
  });
  it('starts again when the bytes go back', () => {
    const meter = new RateMeter(5);
    meter.add(0, 0);
    meter.add(2, 2_000_000);
    expect(meter.add(3, 100)).toBeNull();
    expect(meter.samples).toEqual([[3, 100]]);
    expect(meter.add(3.5, 200)).toBeNull();
    expect(meter.add(4, 1100)).toBe(1000);
  });
});

const status = (fields: Partial<GameStatus> = {}): GameStatus => ({ ...emptyStatus, queued: true, ...fields });
const queue = (games: string[], paused = false): Queue => ({ games, paused });

describe('LiveState', () => {
  let standIn: StandIn;
  let clock: number;
  let live: LiveState;

  beforeEach(() => {
    standIn = installStandIn();
    standIn
      .reply('statuses', { a: status() })
      .reply('queue', queue(['a']))
      .reply('catalog', { games: [] })
      .reply('refresh_catalog', true);
    clock = 0;
    live = new LiveState(() => clock);
  });

  async function started(): Promise<void> {
    live.start();
    await settle();
    standIn.calls.length = 0;
  }

  it('loads nothing before the listener is registered, then the catalogue, statuses, queue and a refresh', async () => {
    standIn.hold('plugin:event|listen');
    live.start();
    await settle();
    expect(standIn.commands()).toEqual([]);
    standIn.take('plugin:event|listen')[0]!.proceed();
    await settle();
    expect(standIn.commands().sort()).toEqual(['catalog', 'queue', 'refresh_catalog', 'statuses']);
    expect(live.queue).toEqual(queue(['a']));
    expect(live.catalog).toEqual({ games: [] });
  });

  it('stays at its initial values when the registration fails', async () => {
    standIn.fail('plugin:event|listen', 'not allowed');
    live.start();
    await settle();
    expect(standIn.commands()).toEqual([]);
    expect(live.statuses).toEqual({});
  });

  it.each([
    ['catalog', { event: 'catalog' }, ['catalog', 'queue', 'statuses']],
    ['queue', { event: 'queue' }, ['queue', 'statuses']],
    ['installed', { event: 'installed', game: 'a', version: '1' }, ['queue', 'statuses']],
    ['uninstalled', { event: 'uninstalled', game: 'a' }, ['queue', 'statuses']],
    ['ready', { event: 'ready', game: 'a', version: '1' }, ['queue', 'statuses']],
    ['started', { event: 'started', game: 'a' }, ['queue', 'statuses']],
    ['exited', { event: 'exited', game: 'a', played: 5 }, ['queue', 'statuses']],
    ['account', { event: 'account' }, []],
    ['offline', { event: 'offline' }, []],
    ['online', { event: 'online' }, []],
  ])('a %s event reloads %o', async (_name, payload, commands) => {
    await started();
    standIn.emit('core', payload);
    await settle();
    expect(standIn.commands().sort()).toEqual(commands);
  });

  it('offline and online events set the flag', async () => {
    await started();
    standIn.emit('core', { event: 'offline' });
    expect(live.offline).toBe(true);
    standIn.emit('core', { event: 'online' });
    expect(live.offline).toBe(false);
  });

  it('a failed event keeps the core text as sent and reloads', async () => {
    await started();
    standIn.emit('core', { event: 'failed', game: 'a', error: '<b>offline</b>' });
    expect(live.errors).toEqual({ a: '<b>offline</b>' });
    await settle();
    expect(standIn.commands().sort()).toEqual(['queue', 'statuses']);
  });

  it('a disk-full notice stays while the queue is paused and goes with the first load of a running queue', async () => {
    await started();
    standIn.reply('queue', queue(['a'], true));
    standIn.emit('core', { event: 'disk_full', game: 'a', message: 'not enough disk space' });
    expect(live.diskFull).toEqual({ game: 'a', message: 'not enough disk space' });
    await settle();
    expect(live.diskFull).not.toBeNull();
    standIn.reply('queue', queue(['a']));
    standIn.emit('core', { event: 'queue' });
    await settle();
    expect(live.diskFull).toBeNull();
  });

  it('an older load answering last changes nothing, not even problem', async () => {
    await started();
    standIn.hold('statuses');
    const first = live.load();
    const second = live.load();
    const [older, newer] = standIn.take('statuses');
    newer!.resolve({ b: status() });
    await second;
    older!.reject({ code: 'io', message: 'old failure' });
    await first;
    expect(live.statuses).toEqual({ b: status() });
    expect(live.problem).toBeNull();

    standIn.hold('statuses');
    const third = live.load();
    const fourth = live.load();
    const [late, latest] = standIn.take('statuses');
    latest!.resolve({ c: status() });
    await fourth;
    late!.resolve({ old: status() });
    await third;
    expect(Object.keys(live.statuses)).toEqual(['c']);
  });

  it('the latest load failing shows its text and keeps the data; the next good load clears it', async () => {
    await started();
    standIn.fail('queue', { code: 'offline', message: 'x' });
    await live.load();
    expect(live.problem).toBe("Quarvel can't reach the service. Check the connection and try again.");
    expect(live.queue).toEqual(queue(['a']));
    standIn.reply('queue', queue([]));
    await live.load();
    expect(live.problem).toBeNull();
  });

  it('a failed load of unknown words shows the message', async () => {
    await started();
    standIn.fail('statuses', 'Command statuses not found');
    await live.load();
    expect(live.problem).toBe('Command statuses not found');
  });

  it('catalogue loads are numbered apart and a failure changes nothing', async () => {
    await started();
    standIn.hold('catalog');
    const one = live.loadCatalog();
    const two = live.loadCatalog();
    await live.load();
    const [older, newer] = standIn.take('catalog');
    newer!.resolve(null);
    older!.resolve({ games: [{ id: 'x' }] });
    await Promise.all([one, two]);
    expect(live.catalog).toBeNull();
    expect(live.queue).toEqual(queue(['a']));
    standIn.release('catalog').fail('catalog', { code: 'io', message: 'x' });
    await live.loadCatalog();
    expect(live.catalog).toBeNull();
  });

  it.each([
    ['success', () => standIn.reply('refresh_catalog', false), true, false],
    ['offline', () => standIn.fail('refresh_catalog', { code: 'offline', message: 'x' }), false, true],
    ['another failure', () => standIn.fail('refresh_catalog', { code: 'io', message: 'x' }), true, true],
  ])('refresh: %s', async (_name, arrange, before, after) => {
    await started();
    live.offline = before;
    arrange();
    await live.refresh();
    expect(live.offline).toBe(after);
  });

  describe('progress', () => {
    it.each([
      ['not the first of the queue', queue(['b', 'a'])],
      ['a paused queue', queue(['a'], true)],
      ['an empty queue', queue([])],
    ])('is ignored entirely for %s', async (_name, q) => {
      await started();
      live.queue = q;
      live.offline = true;
      standIn.emit('core', { event: 'progress', game: 'a', done: 5, total: 10 });
      expect(live.offline).toBe(true);
      expect(live.statuses['a']!.progress).toBeNull();
      expect(live.rates.size).toBe(0);
      expect(standIn.commands()).toEqual([]);
    });

    it('updates the status in place, clears offline and measures the speed without a command', async () => {
      await started();
      live.offline = true;
      standIn.emit('core', { event: 'progress', game: 'a', done: 0, total: 100 });
      clock = 2;
      standIn.emit('core', { event: 'progress', game: 'a', done: 50, total: 100 });
      expect(live.statuses['a']!.progress).toEqual([50, 100]);
      expect(live.offline).toBe(false);
      expect(live.speed).toEqual({ a: 25 });
      expect(standIn.commands()).toEqual([]);
    });

    it('feeds the meter for an active download whose status is not loaded yet', async () => {
      await started();
      live.statuses = {};
      live.offline = true;
      live.progress('a', 1, 2);
      expect(live.offline).toBe(false);
      expect(live.rates.get('a')!.samples).toEqual([[0, 1]]);
    });

    it('keeps the previous speed while a restarted measurement has no rate', async () => {
      await started();
      live.progress('a', 0, 100);
      clock = 1;
      live.progress('a', 10, 100);
      clock = 2;
      live.progress('a', 5, 100);
      expect(live.speed).toEqual({ a: 10 });
    });

    it('a load whose active download is another game drops the speed and its meter, other meters stay', async () => {
      await started();
      live.progress('a', 0, 100);
      clock = 1;
      live.progress('a', 10, 100);
      live.rates.set('quiet', new RateMeter(5));
      standIn.reply('queue', queue(['b', 'a']));
      await live.load();
      expect(live.speed).toEqual({});
      expect(live.rates.has('a')).toBe(false);
      expect(live.rates.has('quiet')).toBe(true);
    });

    it('a paused queue empties the speed', async () => {
      await started();
      live.progress('a', 0, 100);
      clock = 1;
      live.progress('a', 10, 100);
      standIn.reply('queue', queue(['a'], true));
      await live.load();
      expect(live.speed).toEqual({});
    });
  });

  it('stop ends the subscription', async () => {
    const stop = live.start();
    await settle();
    await stop();
    expect(standIn.listening('core')).toBe(0);
  });
});
