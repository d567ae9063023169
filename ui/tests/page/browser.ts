// Debian's Chromium driven by playwright-core, with the stand-in page
// interface in place before any script of the page runs.
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { TEST_MOMENT_MS, TEST_ZONE } from '../support/moment';
import type { StandIn } from '../support/stand-in';

const STAND_IN = fileURLToPath(new URL('../support/stand-in.js', import.meta.url));
export const CHROMIUM = process.env['QUARVEL_CHROMIUM'] ?? '/usr/bin/chromium';

export function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
}

export function serverUrl(path = '/'): string {
  return new URL(path, inject('pageServer')).href;
}

declare global {
  // Set by the init script in every test page.
  var __standIn: StandIn;
}

const problems = new WeakMap<Page, string[]>();

/** Script errors and console errors (a refused policy among them) seen on the page so far. */
export function pageProblems(page: Page): string[] {
  return problems.get(page) ?? [];
}

export interface OpenOptions<A> {
  /**
   * Runs in the page before the page's own script, so it can script the
   * stand-in (globalThis.__standIn); it is sent as source, so it may use only
   * its argument and the page's globals.
   */
  prepare?: (arg: A) => void;
  arg?: A;
  /**
   * Puts the page's timers under the test's hand: paused until page.clock.runFor.
   * Otherwise timers run as usual and the page's date stays at TEST_MOMENT_MS
   * until the test moves it (page.clock.setFixedTime).
   */
  pausedClock?: boolean;
  /** Classic script files run after the stand-in is in place and before `prepare`. */
  scripts?: readonly string[];
}

/**
 * Opens path on the test server in a fresh page whose __QUARVEL__ is a
 * stand-in, whose image addresses lead to the server's /qvrl/ route, and whose
 * clock and time zone are the tests' own, whatever the host's are.
 */
export async function openPage<A>(browser: Browser, path: string, options: OpenOptions<A> = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, timezoneId: TEST_ZONE });
  const page = await context.newPage();
  const seen: string[] = [];
  problems.set(page, seen);
  page.on('pageerror', (error) => seen.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') seen.push(`console: ${message.text()}`);
  });
  if (options.pausedClock) {
    await page.clock.install({ time: TEST_MOMENT_MS - 1000 });
    await page.clock.pauseAt(TEST_MOMENT_MS);
  } else {
    await page.clock.setFixedTime(TEST_MOMENT_MS);
  }
  await page.addInitScript({ path: STAND_IN });
  await page.addInitScript(() => {
    const standIn = globalThis.createQuarvelStandIn({
      convertPath: (path: string, scheme: string) => `${location.origin}/${scheme}/${encodeURIComponent(path)}`,
    });
    globalThis.__standIn = standIn;
    (globalThis as Record<string, unknown>)['__QUARVEL__'] = standIn.page;
  });
  for (const script of options.scripts ?? []) await page.addInitScript({ path: script });
  if (options.prepare) await page.addInitScript(options.prepare as (arg: unknown) => void, options.arg);
  await page.goto(serverUrl(path));
  return page;
}
