import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { mountComponent } from './harness';
import { useBrowser } from './launch';

const browser = useBrowser();
const ACCENT = 'rgb(109, 140, 255)';

function computed(page: Page, selector: string, properties: string[]): Promise<string[]> {
  return page.evaluate(
    ({ selector, properties }) => {
      const style = getComputedStyle(document.querySelector(selector)!);
      return properties.map((name) => style.getPropertyValue(name));
    },
    { selector, properties },
  );
}

describe('the visual style', () => {
  it('declares the nine colours and the dark scheme on the root and styles the body', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    const names = ['--bg', '--panel', '--raised', '--line', '--text', '--muted', '--accent', '--ok', '--bad', 'color-scheme'];
    expect((await computed(page, ':root', names)).map((v) => v.trim())).toEqual([
      '#0e1014', '#161920', '#1d212b', '#262b36', '#e8eaf0', '#8a91a3', '#6d8cff', '#3ecf8e', '#ff6b6b', 'dark',
    ]);
    expect(await computed(page, 'body', ['background-color', 'color', 'margin', 'font-size', 'line-height'])).toEqual([
      'rgb(14, 16, 20)', 'rgb(232, 234, 240)', '0px', '14px', '20.3px',
    ]);
    expect(await computed(page, '.muted', ['color'])).toEqual(['rgb(138, 145, 163)']);
    expect(await computed(page, '.ok', ['color'])).toEqual(['rgb(62, 207, 142)']);
    expect(await computed(page, '.bad', ['color'])).toEqual(['rgb(255, 107, 107)']);
  });

  it('keeps a disabled primary button on the accent at half opacity with the default cursor', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    expect(await computed(page, '#disabled', ['background-color', 'opacity', 'cursor', 'color', 'font-weight'])).toEqual([
      ACCENT, '0.5', 'default', 'rgb(255, 255, 255)', '700',
    ]);
    expect(await computed(page, '#primary', ['opacity', 'cursor', 'padding-top', 'padding-left', 'border-radius'])).toEqual([
      '1', 'pointer', '8px', '20px', '6px',
    ]);
    expect(await computed(page, '#danger', ['opacity', 'color'])).toEqual(['0.5', 'rgb(255, 107, 107)']);
  });

  it('lets a view’s own rule win over the base rules and shared classes', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    expect(await computed(page, '#own', ['background-color', 'padding-left', 'border-radius'])).toEqual(['rgb(1, 2, 3)', '0px', '0px']);
  });

  it('shows the focus ring for the keyboard only', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    await page.hover('#ghost');
    expect(await computed(page, '#ghost', ['background-color', 'padding-top', 'padding-left'])).toEqual(['rgba(0, 0, 0, 0)', '4px', '6px']);
    await page.click('#ghost');
    expect(await computed(page, '#ghost', ['outline-style'])).toEqual(['none']);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('own');
    expect(await computed(page, '#own', ['outline-style', 'outline-width', 'outline-color', 'outline-offset'])).toEqual([
      'solid', '2px', ACCENT, '2px',
    ]);
  });

  it('shows a code input in capitals while its value keeps the case typed', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    await page.fill('#code', 'abc-def');
    expect(await page.inputValue('#code')).toBe('abc-def');
    expect(await computed(page, '#code', ['text-transform', 'letter-spacing', 'width', 'padding-top', 'padding-left'])).toEqual([
      'uppercase', '0.84px', '382px', '9px', '12px',
    ]);
  });

  it('gives a card the available width in a narrow window and centres it in at least the viewport height', async () => {
    const page = await mountComponent(browser(), 'StyleSample');
    expect(await computed(page, '.card', ['width'])).toEqual(['440px']);
    await page.setViewportSize({ width: 400, height: 300 });
    const box = await page.evaluate(() => {
      const card = document.querySelector('.card')!.getBoundingClientRect();
      const centre = document.querySelector('.centre')!.getBoundingClientRect();
      return { card: card.width, centre: centre.height, scrolls: document.documentElement.scrollHeight > innerHeight };
    });
    expect(box.card).toBe(400 - 48);
    expect(box.centre).toBeGreaterThan(300);
    expect(box.scrolls).toBe(true);
  });
});
