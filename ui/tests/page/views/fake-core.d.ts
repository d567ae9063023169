import type { StandIn } from '../../support/stand-in';

/** The fake core's state: what its commands answer from; tests read and change it freely. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type CoreState = Record<string, any>;

export interface FakeCore {
  readonly state: CoreState;
  load(init?: CoreState): void;
  emit(payload: unknown): void;
  progress(game: string, done: number, total: number): void;
  finish(game: string, version: string, extra?: Record<string, unknown>): void;
  setAccount(account: unknown): void;
}

declare global {
  var core: FakeCore;
  var standIn: StandIn;
}
