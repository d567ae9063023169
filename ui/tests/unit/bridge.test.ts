import { beforeEach, describe, expect, it } from 'vitest';
import {
  appVersion,
  assetUrl,
  backend,
  listen,
  normalizeError,
  openDialog,
  pictureUrl,
  subscribeCore,
  subscribeUpdate,
} from '../../src/lib/bridge';
import { installStandIn, settle } from '../support/install';
import type { StandIn } from '../support/stand-in';

let standIn: StandIn;
beforeEach(() => {
  standIn = installStandIn();
});

describe('command wrappers', () => {
  const picture = [137, 80, 78];
  const settings = { library: null, auto_update: true, close_to_tray: true, autostart: false };
  const table: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ['startupError', () => backend.startupError(), 'startup_error', {}],
    ['account', () => backend.account(), 'account', {}],
    ['checkCode', () => backend.checkCode(' abc '), 'check_code', { code: ' abc ' }],
    ['checkUsername', () => backend.checkUsername('ann', 'INV-1'), 'check_username', { name: 'ann', invite: 'INV-1' }],
    ['checkUsername without invite', () => backend.checkUsername('ann'), 'check_username', { name: 'ann', invite: null }],
    ['register', () => backend.register('INV', 'ann'), 'register', { invite: 'INV', username: 'ann' }],
    ['redeem', () => backend.redeem('REC-1'), 'redeem', { code: 'REC-1' }],
    ['me', () => backend.me(), 'me', {}],
    ['rename', () => backend.rename('bo'), 'rename', { username: 'bo' }],
    ['renameDevice', () => backend.renameDevice('desk'), 'rename_device', { name: 'desk' }],
    ['setPicture', () => backend.setPicture(new Uint8Array(picture)), 'set_picture', { image: picture }],
    ['clearPicture', () => backend.clearPicture(), 'clear_picture', {}],
    ['linkCode', () => backend.linkCode(), 'link_code', {}],
    ['removeDevice', () => backend.removeDevice(7), 'remove_device', { id: 7 }],
    ['settings', () => backend.settings(), 'settings', {}],
    ['setSettings', () => backend.setSettings(settings), 'set_settings', { settings }],
    ['catalog', () => backend.catalog(), 'catalog', {}],
    ['refreshCatalog', () => backend.refreshCatalog(), 'refresh_catalog', {}],
    ['statuses', () => backend.statuses(), 'statuses', {}],
    ['queue', () => backend.queue(), 'queue', {}],
    ['install', () => backend.install('g'), 'install', { game: 'g' }],
    ['pause', () => backend.pause(), 'pause', {}],
    ['resume', () => backend.resume(), 'resume', {}],
    ['play', () => backend.play('g'), 'play', { game: 'g' }],
    ['stop', () => backend.stop('g'), 'stop', { game: 'g' }],
    ['verify', () => backend.verify('g'), 'verify', { game: 'g' }],
    ['uninstall', () => backend.uninstall('g'), 'uninstall', { game: 'g' }],
    ['latestNotes', () => backend.latestNotes('g'), 'latest_notes', { game: 'g' }],
    ['openFolder', () => backend.openFolder('g'), 'open_folder', { game: 'g' }],
    ['updateStatus', () => backend.updateStatus(), 'update_status', {}],
    ['checkUpdate', () => backend.checkUpdate(), 'check_update', {}],
    ['restartToUpdate', () => backend.restartToUpdate(), 'restart_to_update', {}],
    ['appVersion', () => appVersion(), 'plugin:app|version', {}],
    ['openDialog', () => openDialog({ directory: true, title: 'Library folder' }), 'plugin:dialog|open', { options: { directory: true, title: 'Library folder' } }],
    ['openDialog without options', () => openDialog(), 'plugin:dialog|open', { options: {} }],
  ];

  it.each(table)('%s invokes its command with exactly its arguments', async (_name, call, cmd, args) => {
    standIn.reply(cmd, 'answer');
    await expect(call()).resolves.toBe('answer');
    expect(standIn.calls).toEqual([{ cmd, args }]);
  });

  it('has the 31 wrappers', () => {
    expect(Object.keys(backend)).toHaveLength(31);
  });

  it('passes a failure through unchanged', async () => {
    standIn.fail('play', { code: 'busy', message: 'busy' });
    await expect(backend.play('g')).rejects.toEqual({ code: 'busy', message: 'busy' });
  });
});

describe('normalizeError', () => {
  it.each([
    ['a framework refusal', 'Command foo not found', { code: 'unknown', message: 'Command foo not found' }],
    ['a command failure', { code: 'offline', message: 'down' }, { code: 'offline', message: 'down' }],
    ['code without message', { code: 'offline' }, { code: 'unknown', message: '[object Object]' }],
    ['a numeric code', { code: 404, message: 'gone' }, { code: '404', message: 'gone' }],
    ['a script error', new TypeError('x is not a function'), { code: 'unknown', message: 'TypeError: x is not a function' }],
    ['null', null, { code: 'unknown', message: 'null' }],
  ])('%s', (_name, value, record) => {
    expect(normalizeError(value)).toEqual(record);
  });
});

describe('image addresses', () => {
  const digest = 'ab'.repeat(32);
  it.each([
    [pictureUrl, digest, `qvrl://localhost/picture%2F${digest}`],
    [assetUrl, `${digest}.webp`, `qvrl://localhost/asset%2F${digest}.webp`],
    [assetUrl, "a-b_c.d!~*'()", "qvrl://localhost/asset%2Fa-b_c.d!~*'()"],
    [assetUrl, 'a b/ü', 'qvrl://localhost/asset%2Fa%20b%2F%C3%BC'],
  ])('%o of %s', (build, name, url) => {
    expect(build(name)).toBe(url);
  });
});

describe('subscriptions', () => {
  it.each([
    ['core', subscribeCore],
    ['update', subscribeUpdate],
  ] as const)('%s: listens for every target, hands over the payload, calls onReady after the registration', async (event, subscribe) => {
    const payloads: unknown[] = [];
    let readyAt = -1;
    subscribe(
      (payload: unknown) => payloads.push(payload),
      () => {
        readyAt = standIn.calls.length;
      },
    );
    expect(readyAt).toBe(-1);
    await settle();
    expect(readyAt).toBe(1);
    expect(standIn.calls[0]).toEqual({
      cmd: 'plugin:event|listen',
      args: { event, target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    standIn.emit(event, { state: 'idle' });
    standIn.emit('other', { state: 'x' });
    expect(payloads).toEqual([{ state: 'idle' }]);
  });

  it('stop drops the listener and unlistens', async () => {
    const payloads: unknown[] = [];
    const stop = subscribeCore((payload) => payloads.push(payload));
    await settle();
    await stop();
    expect(standIn.callsOf('plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'core', eventId: 1 } },
    ]);
    standIn.emit('core', { event: 'queue' });
    expect(payloads).toEqual([]);
  });

  it('stopping before the registration completes unlistens once it completes', async () => {
    standIn.hold('plugin:event|listen');
    let ready = false;
    const stop = subscribeCore(
      () => {},
      () => {
        ready = true;
      },
    );
    const stopped = stop();
    await settle();
    expect(standIn.callsOf('plugin:event|unlisten')).toHaveLength(0);
    standIn.take('plugin:event|listen')[0]!.proceed();
    await stopped;
    expect(ready).toBe(true);
    expect(standIn.listening('core')).toBe(0);
    expect(standIn.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('a failed registration never calls onReady and its stop does nothing', async () => {
    standIn.fail('plugin:event|listen', 'not allowed');
    let ready = false;
    const stop = subscribeCore(
      () => {},
      () => {
        ready = true;
      },
    );
    await stop();
    expect(ready).toBe(false);
    expect(standIn.callsOf('plugin:event|unlisten')).toHaveLength(0);
  });

  it.each([
    [undefined, { kind: 'Any' }],
    ['main', { kind: 'AnyLabel', label: 'main' }],
    [{ kind: 'Window', label: 'x' }, { kind: 'Window', label: 'x' }],
  ])('listen with target %o sends %o', async (target, sent) => {
    await listen('core', () => {}, target === undefined ? undefined : { target });
    expect(standIn.calls[0]!.args['target']).toEqual(sent);
  });
});
