// Puts a fresh stand-in page interface in place for one unit test.
import './stand-in.js';
import { PAGE_INTERFACE_GLOBAL } from '../../src/lib/page';
import type { StandIn, StandInOptions } from './stand-in';

export function installStandIn(options?: StandInOptions): StandIn {
  const standIn = globalThis.createQuarvelStandIn(options);
  (globalThis as Record<string, unknown>)[PAGE_INTERFACE_GLOBAL] = standIn.page;
  return standIn;
}

/** Lets every promise callback that is already due run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((resolve) => setTimeout(resolve, 0));
}
