// Opens the component harness and mounts one shared component in it.
import type { Browser, Page } from 'playwright-core';
import type { Harness, RecorderMode } from './harness/main.svelte';
import { openPage, type OpenOptions } from './browser';

declare global {
  var harness: Harness;
}

export interface MountOptions<A> extends OpenOptions<A> {
  /** Function properties to record, by name. */
  recorders?: Record<string, RecorderMode>;
}

export async function mountComponent<A>(
  browser: Browser,
  name: string,
  props: Record<string, unknown> = {},
  options: MountOptions<A> = {},
): Promise<Page> {
  const page = await openPage(browser, '/harness/', options);
  await page.waitForFunction(() => globalThis.harness !== undefined);
  await page.evaluate(
    ({ name, props, recorders }) => globalThis.harness.mount(name, props, recorders),
    { name, props, recorders: options.recorders ?? {} },
  );
  return page;
}
