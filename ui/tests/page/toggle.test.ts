import { describe, expect, it } from 'vitest';
import { pageProblems } from './browser';
import { mountComponent } from './harness';
import { useBrowser } from './launch';

const browser = useBrowser();

describe('Toggle', () => {
  it('shows its source, asks for the opposite on every click and moves only when the source changes', async () => {
    const page = await mountComponent(browser(), 'Toggle', { on: false, label: 'Start with the computer' }, {
      recorders: { change: 'value' },
    });
    const toggle = page.getByRole('switch', { name: 'Start with the computer' });
    await expect(toggle.getAttribute('aria-checked')).resolves.toBe('false');
    await expect(toggle.getAttribute('class')).resolves.not.toMatch(/\bon\b/);
    expect(await toggle.evaluate((el) => el.innerHTML.replace(/ class="[^"]*"/, ''))).toBe('<span></span>');

    await toggle.click();
    await toggle.click();
    expect(await page.evaluate(() => globalThis.harness.log)).toEqual([
      { name: 'change', args: [true] },
      { name: 'change', args: [true] },
    ]);
    await expect(toggle.getAttribute('aria-checked')).resolves.toBe('false');

    await page.evaluate(() => globalThis.harness.set('on', true));
    await expect(toggle.getAttribute('aria-checked')).resolves.toBe('true');
    await expect(toggle.getAttribute('class')).resolves.toMatch(/\bon\b/);
    await toggle.click();
    expect((await page.evaluate(() => globalThis.harness.log)).at(-1)).toEqual({ name: 'change', args: [false] });

    const look = await toggle.evaluate((el) => {
      const style = getComputedStyle(el);
      const dot = el.firstElementChild as HTMLElement;
      return {
        width: style.width,
        height: style.height,
        radius: style.borderRadius,
        background: style.backgroundColor,
        padding: style.padding,
        dot: [getComputedStyle(dot).width, getComputedStyle(dot).height, getComputedStyle(dot).transitionDuration],
      };
    });
    expect(look).toEqual({
      width: '40px',
      height: '22px',
      radius: '11px',
      background: 'rgb(62, 207, 142)',
      padding: '2px',
      dot: ['18px', '18px', '0.15s'],
    });
    expect(pageProblems(page)).toEqual([]);
  });
});
