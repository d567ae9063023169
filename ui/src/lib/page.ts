// The page interface that the desktop framework installs at document start.
// It is the only thing of the framework the interface touches, so page tests
// can put a stand-in in its place.

export interface FrameworkEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface PageInterface {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (value: FrameworkEvent) => void, once: boolean): number;
  dropCallback(id: number): void;
  convertPath(path: string, scheme: string): string;
  dropListener(event: string, eventId: number): void;
}

/** The name of the global under which the framework installs the page interface. */
export const PAGE_INTERFACE_GLOBAL = '__QUARVEL__';

export function pageInterface(): PageInterface {
  const found = (globalThis as Record<string, unknown>)[PAGE_INTERFACE_GLOBAL];
  if (!found) throw new Error('the desktop framework\u2019s page interface is missing');
  return found as PageInterface;
}
