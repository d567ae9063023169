import { beforeEach, describe, expect, it } from 'vitest';
import { UpdateState } from '../../src/lib/update.svelte';
import { installStandIn, settle } from '../support/install';
import type { StandIn } from '../support/stand-in';

describe('UpdateState', () => {
  let standIn: StandIn;
  let update: UpdateState;
  beforeEach(() => {
    standIn = installStandIn();
    update = new UpdateState();
  });

  it('starts idle with no error', () => {
    expect(update.status).toEqual({ state: 'idle' });
    expect(update.error).toBe('');
  });

  it('asks for the status only after the listener is registered; the answer overwrites an earlier event', async () => {
    standIn.hold('update_status');
    update.start();
    await settle();
    expect(standIn.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'update_status']);
    standIn.emit('update', { state: 'checking' });
    expect(update.status).toEqual({ state: 'checking' });
    standIn.take('update_status')[0]!.resolve({ state: 'current' });
    await settle();
    expect(update.status).toEqual({ state: 'current' });
  });

  it('a failed first status read changes nothing', async () => {
    standIn.fail('update_status', { code: 'app', message: 'x' });
    update.start();
    await settle();
    expect(update.status).toEqual({ state: 'idle' });
    expect(update.error).toBe('');
  });

  it('an event replaces the status whole', async () => {
    standIn.reply('update_status', { state: 'downloading', version: '2', done: 1, total: null });
    update.start();
    await settle();
    standIn.emit('update', { state: 'failed', message: 'no' });
    expect(update.status).toEqual({ state: 'failed', message: 'no' });
  });

  it('check clears the error at once, does not wait, and a failure sets its text', async () => {
    update.error = 'old';
    standIn.hold('check_update');
    update.check();
    expect(update.error).toBe('');
    standIn.take('check_update')[0]!.reject({ code: 'offline', message: 'x' });
    await settle();
    expect(update.error).toBe("Quarvel can't reach the service. Check the connection and try again.");
  });

  it('restart with nothing downloaded leaves the error empty', async () => {
    standIn.reply('restart_to_update', null);
    await update.restart();
    expect(update.error).toBe('');
  });

  it('a failed restart shows the core message for update_failed', async () => {
    update.error = 'old';
    standIn.fail('restart_to_update', { code: 'update_failed', message: 'the update could not be installed: denied' });
    await update.restart();
    expect(update.error).toBe('the update could not be installed: denied');
  });

  it('an error stays set under a ready status', async () => {
    standIn.reply('update_status', { state: 'idle' });
    update.start();
    await settle();
    update.error = 'failed before';
    standIn.emit('update', { state: 'ready', version: '2', notes: '' });
    expect(update.error).toBe('failed before');
  });
});
