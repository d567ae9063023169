// Opens the built page with the fake core playing the native shell over the
// stand-in page interface, and the waits the view tests share.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { openPage, pageProblems } from '../browser';
import type { CoreState } from './fake-core';

const FAKE_CORE = fileURLToPath(new URL('./fake-core.js', import.meta.url));

/** Screenshots of the views go here: the build folder when CTest runs the tests. */
export const SHOTS = process.env['QUARVEL_SCREENSHOTS'] ?? join(tmpdir(), 'quarvel-screenshots');

export interface App {
  page: Page;
  /** Script errors and console errors seen so far, missing pictures aside. */
  problems(): string[];
  /** Closes the page; fails when it reported a script error or a refused policy. */
  /** The arguments of every call of cmd so far. */
  calls(cmd: string): Promise<Record<string, unknown>[]>;
  /** Publishes a launcher event under "core". */
  emit(payload: unknown): Promise<void>;
  /** Publishes a self-update status under "update". */
  update(status: unknown): Promise<void>;
  /** A screenshot of the whole window, taken after two animation frames. */
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

/**
 * The page with the fake core loaded with `init`. `setup`, when given, runs in
 * the page in place of the plain load, before the page's own script: it gets
 * `init`, must call core.load(init) and may then hold, fail or answer commands.
 * It is sent as source, so it may use only its argument and the page's globals.
 */
export async function openApp(
  browser: Browser,
  init: CoreState = {},
  setup: (init: CoreState) => void = (state) => globalThis.core.load(state),
): Promise<App> {
  const page = await openPage(browser, '/', { prepare: setup, arg: init, scripts: [FAKE_CORE] });
  return {
    page,
    problems: () => pageProblems(page).filter((problem) => !problem.includes('404')),
    calls: (cmd) => page.evaluate((cmd) => globalThis.standIn.callsOf(cmd).map((call) => call.args), cmd),
    emit: (payload) => page.evaluate((payload) => globalThis.core.emit(payload), payload),
    update: (status) => page.evaluate((status) => globalThis.standIn.emit('update', status), status),
    shot: async (name) => {
      await page.evaluate(
        () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
      );
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    },
    // Every test ends here: a script error or a refused policy on the way fails it.
    close: async () => {
      const seen = pageProblems(page).filter((problem) => !problem.includes('404'));
      await page.context().close();
      if (seen.length > 0) throw new Error(`the page reported problems:\n${seen.join('\n')}`);
    },
  };
}

/** Waits until check() gives a truthy value; fails naming `what` after `timeout` ms. */
export async function until(check: () => unknown, what: string, timeout = 4000): Promise<void> {
  const end = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      last = await check();
      if (last) return;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

/** The text of the first match of selector, white space collapsed as the page shows it (case by style aside). */
export async function textOf(page: Page, selector: string): Promise<string> {
  const text = (await page.locator(selector).first().textContent()) ?? '';
  return text.replace(/\s+/g, ' ').trim();
}

/** Waits until the first match of selector reads exactly `expected`. */
export async function shows(page: Page, selector: string, expected: string, timeout?: number): Promise<void> {
  let seen: string | undefined;
  try {
    await until(
      async () => {
        if ((await page.locator(selector).count()) === 0) return false;
        seen = await textOf(page, selector);
        return seen === expected;
      },
      `${selector} to read "${expected}"`,
      timeout,
    );
  } catch (error) {
    throw new Error(`${(error as Error).message}; it read "${seen}"`);
  }
}

/** Waits until selector matches nothing. */
export async function gone(page: Page, selector: string, timeout?: number): Promise<void> {
  await until(async () => (await page.locator(selector).count()) === 0, `${selector} to go`, timeout);
}

/** Waits until selector matches exactly n elements. */
export async function count(page: Page, selector: string, n: number): Promise<void> {
  await until(async () => (await page.locator(selector).count()) === n, `${n} of ${selector}`);
}

/** Lets answers and events already due reach the page. */
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((done) => setTimeout(done, 30)));
}

/** Makes the page's PNG encoding take 300 ms, so that presses can land while a picture is made. */
export async function slowPng(page: Page): Promise<void> {
  await page.evaluate(() => {
    const toBlob = HTMLCanvasElement.prototype.toBlob;
    HTMLCanvasElement.prototype.toBlob = function (callback, ...rest) {
      toBlob.call(this, (blob) => setTimeout(() => callback(blob), 300), ...rest);
    };
  });
}
