import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageProblems } from './browser';
import { mountComponent } from './harness';
import { useBrowser } from './launch';

const browser = useBrowser();
const OFFLINE = "Quarvel can't reach the service. Check the connection and try again.";
const INVITE = "This invite code doesn't work any more. Go back and enter another one.";

describe('CodeForm', () => {
  async function form(): Promise<Page> {
    return mountComponent(browser(), 'CodeForm', { button: 'Continue', placeholder: 'ABC-1234-WXYZ' }, {
      recorders: { submit: 'hold' },
    });
  }
  const submits = (page: Page) => page.evaluate(() => globalThis.harness.log.map((entry) => entry.args));

  it('focuses its code input and keeps the button disabled while the text is only blanks', async () => {
    const page = await form();
    const input = page.getByRole('textbox', { name: 'Code' });
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await input.evaluate((el: HTMLInputElement) => [el.className.split(' ')[0], el.placeholder, el.spellcheck, el.autocomplete])).toEqual(['code', 'ABC-1234-WXYZ', false, 'off']);
    const button = page.getByRole('button', { name: 'Continue' });
    expect(await button.isDisabled()).toBe(true);
    await input.fill('   ');
    expect(await button.isDisabled()).toBe(true);
    await input.press('Enter');
    expect(await submits(page)).toEqual([]);
  });

  it('hands over the code trimmed and as typed, shown in capitals by style only', async () => {
    const page = await form();
    const input = page.getByRole('textbox', { name: 'Code' });
    await input.fill('  abc-de fg-hijk ');
    expect(await input.evaluate((el) => getComputedStyle(el).textTransform)).toBe('uppercase');
    await input.press('Enter');
    expect(await submits(page)).toEqual([['abc-de fg-hijk']]);
    expect(await input.inputValue()).toBe('  abc-de fg-hijk ');
  });

  it('is busy while the owner works, shows a failure as text and clears it when the next submission starts', async () => {
    const page = await form();
    const input = page.getByRole('textbox', { name: 'Code' });
    const button = page.getByRole('button', { name: 'Continue' });
    await input.fill('code');
    await button.click();
    expect(await button.isDisabled()).toBe(true);
    expect(await input.isEditable()).toBe(true);
    await page.evaluate(() => globalThis.harness.settle('submit', 'reject', { code: 'offline', message: 'x' }));
    await expect.poll(() => page.locator('p.bad').textContent()).toBe(OFFLINE);
    expect(await button.isDisabled()).toBe(false);

    await button.click();
    expect(await page.locator('p.bad').count()).toBe(0);
    await page.evaluate(() =>
      globalThis.harness.settle('submit', 'reject', { code: 'gone', message: '<b>not</b> bold' }),
    );
    await expect.poll(() => page.locator('p.bad').textContent()).toBe('<b>not</b> bold');
    expect(await page.locator('p.bad b').count()).toBe(0);

    await button.click();
    await page.evaluate(() => globalThis.harness.settle('submit', 'resolve'));
    await expect.poll(() => button.isDisabled()).toBe(false);
    expect(await page.locator('p.bad').count()).toBe(0);
    expect(await input.inputValue()).toBe('code');
    expect(pageProblems(page)).toEqual([]);
  });
});

describe('UsernameField', () => {
  interface Setup {
    answers?: Record<string, unknown>;
    failure?: unknown;
    hold?: boolean;
  }

  async function field(props: Record<string, unknown>, setup: Setup = {}): Promise<Page> {
    const page = await mountComponent(browser(), 'UsernameField', props, {
      prepare: (s: Setup) => {
        if (s.hold) globalThis.__standIn.hold('check_username');
        globalThis.__standIn.on('check_username', (args) => {
          if (s.failure !== undefined) throw s.failure;
          const name = String(args['name']);
          return s.answers?.[name] ?? { available: true, reason: null };
        });
      },
      arg: setup,
      pausedClock: true,
    });
    return page;
  }

  /** Moves the page's paused clock on by ms, running the timers that fall due. */
  const elapse = (page: Page, ms: number) => page.clock.runFor(ms);

  const lookups = (page: Page) =>
    page.evaluate(() => globalThis.__standIn.callsOf('check_username').map((call) => call.args));
  const line = (page: Page) => page.locator('p').evaluate((el) => ({ text: el.textContent?.trim(), cls: el.className.split(' ')[0] }));
  const host = (page: Page) => page.locator('#host').evaluate((el) => el.dataset['available']);

  it('looks a name up once, 300 ms after the last keystroke, exactly as typed', async () => {
    const page = await field({});
    const input = page.getByRole('textbox', { name: 'Username' });
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await input.getAttribute('maxlength')).toBe('32');
    for (const key of [' ', 'a', 'n', 'n', 'a']) {
      await input.press(key);
      await elapse(page, 250);
    }
    expect(await lookups(page)).toEqual([]);
    await elapse(page, 49);
    expect(await lookups(page)).toEqual([]);
    await elapse(page, 1);
    expect(await lookups(page)).toEqual([{ name: ' anna', invite: null }]);
    await expect.poll(() => line(page)).toEqual({ text: '✓ available', cls: 'ok' });
    expect(await host(page)).toBe('true');
    expect(await input.evaluate((el) => getComputedStyle(el).borderColor)).toBe('rgb(62, 207, 142)');
    await elapse(page, 1000);
    expect(await lookups(page)).toHaveLength(1);
  });

  it.each([
    ['taken', { available: false, reason: 'taken' }, '✗ That name is taken'],
    ['a reason without text', { available: false, reason: 'profane' }, "✗ That name can't be used"],
    ['no reason', { available: false }, "✗ That name can't be used"],
  ])('shows an unavailable name: %s', async (_name, answer, text) => {
    const page = await field({}, { answers: { bob: answer } });
    await page.getByRole('textbox', { name: 'Username' }).fill('bob');
    await elapse(page, 300);
    await expect.poll(() => line(page)).toEqual({ text, cls: 'bad' });
    expect(await host(page)).toBe('false');
  });

  it('makes no request for the present name and leaves the line empty', async () => {
    const page = await field({ value: 'ann', current: 'ann', autofocus: false });
    const input = page.getByRole('textbox', { name: 'Username' });
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(false);
    await elapse(page, 400);
    await input.fill('annie');
    await input.fill('ann');
    await elapse(page, 400);
    expect(await lookups(page)).toEqual([]);
    expect(await line(page)).toEqual({ text: '', cls: 'bad' });
    expect(await page.locator('p').evaluate((el) => el.getBoundingClientRect().height)).toBeGreaterThan(17);
  });

  it('drops the answer for an earlier value', async () => {
    const page = await field({}, { hold: true });
    const input = page.getByRole('textbox', { name: 'Username' });
    await input.fill('ann');
    await elapse(page, 300);
    expect(await lookups(page)).toHaveLength(1);
    await input.fill('anna');
    await elapse(page, 300);
    expect(await lookups(page)).toHaveLength(2);
    await page.evaluate(async () => {
      const [earlier, later] = globalThis.__standIn.take('check_username');
      (globalThis as Record<string, unknown>)['later'] = later;
      earlier!.resolve({ available: true, reason: null });
      await Promise.resolve();
    });
    // Let the answer's callbacks and the redraw run (the paused clock stops animation frames).
    await page.evaluate(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    expect(await line(page)).toEqual({ text: '', cls: 'bad' });
    expect(await host(page)).toBe('false');
    await page.evaluate(() =>
      ((globalThis as Record<string, unknown>)['later'] as { resolve(v: unknown): void }).resolve({
        available: false,
        reason: 'reserved',
      }),
    );
    await expect.poll(() => line(page)).toEqual({ text: '✗ That name is reserved', cls: 'bad' });
  });

  it('offers Try again after a failure and looks the same name up again', async () => {
    const page = await field({}, { failure: { code: 'offline', message: 'x' } });
    await page.getByRole('textbox', { name: 'Username' }).fill('ann');
    await elapse(page, 300);
    await expect.poll(() => line(page)).toEqual({ text: `${OFFLINE} Try again`, cls: 'bad' });
    await page.getByRole('button', { name: 'Try again' }).click();
    expect(await line(page)).toEqual({ text: '', cls: 'bad' });
    await elapse(page, 299);
    expect(await lookups(page)).toHaveLength(1);
    await elapse(page, 1);
    expect(await lookups(page)).toHaveLength(2);
    expect((await lookups(page))[1]).toEqual({ name: 'ann', invite: null });
  });

  it.each([
    ['with an invite', { invite: 'INV-AAAA-BBBB' }, INVITE, 'INV-AAAA-BBBB'],
    ['without an invite', {}, '<i>sign in</i> first', null],
  ])('an unauthorized failure %s', async (_name, props, text, invite) => {
    const page = await field(props, { failure: { code: 'unauthorized', message: '<i>sign in</i> first' } });
    await page.getByRole('textbox', { name: 'Username' }).fill('ann');
    await elapse(page, 300);
    await expect.poll(async () => (await line(page)).text).toBe(`${text} Try again`);
    expect(await page.locator('p i').count()).toBe(0);
    expect((await lookups(page))[0]).toEqual({ name: 'ann', invite });
  });
});
