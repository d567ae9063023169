import type { PageInterface } from '../../src/lib/page';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface HeldCall extends RecordedCall {
  resolve(value: unknown): void;
  reject(failure: unknown): void;
  proceed(): void;
}

export interface StandIn {
  page: PageInterface;
  calls: RecordedCall[];
  held: HeldCall[];
  reply(cmd: string, value: unknown): StandIn;
  fail(cmd: string, failure: unknown): StandIn;
  on(cmd: string, fn: (args: Record<string, unknown>, cmd: string) => unknown): StandIn;
  hold(cmd: string): StandIn;
  release(cmd: string): StandIn;
  take(cmd: string): HeldCall[];
  callsOf(cmd: string): RecordedCall[];
  commands(): string[];
  listening(event: string): number;
  emit(event: string, payload: unknown): void;
}

export interface StandInOptions {
  convertPath?: (path: string, scheme: string) => string;
}

declare global {
  function createQuarvelStandIn(options?: StandInOptions): StandIn;
}
