import { describe, expect, it } from 'vitest';
import { pageProblems } from './browser';
import { mountComponent } from './harness';
import { useBrowser } from './launch';

const browser = useBrowser();
const DIGEST = 'ab'.repeat(32);

describe('Avatar', () => {
  it.each([
    [{ name: 'ann', size: 24 }, 'A', '24px', '10.8px'],
    [{ name: 'Éva' }, 'É', '28px', '12.6px'],
    [{ name: '', size: 84 }, '', '84px', '37.8px'],
    [{ name: '<b>x</b>' }, '<', '28px', '12.6px'],
  ])('%o shows %s at its size', async (props, text, side, font) => {
    const page = await mountComponent(browser(), 'Avatar', { picture: '', ...props });
    const avatar = page.locator('span.avatar');
    const seen = await avatar.evaluate((el) => ({
      text: el.textContent,
      children: el.children.length,
      width: getComputedStyle(el).width,
      height: getComputedStyle(el).height,
      font: getComputedStyle(el).fontSize,
      radius: getComputedStyle(el).borderRadius,
    }));
    expect(seen).toEqual({ text, children: 0, width: side, height: side, font, radius: '50%' });
  });

  it('shows the picture through the image scheme, a new one at once, and the initial again when cleared', async () => {
    const page = await mountComponent(browser(), 'Avatar', { picture: DIGEST, name: 'ann', size: 84 });
    const img = page.locator('span.avatar img');
    await expect(img.getAttribute('src')).resolves.toMatch(new RegExp(`/qvrl/picture%2F${DIGEST}$`));
    await expect(img.getAttribute('alt')).resolves.toBe('');
    await page.waitForFunction(() => (document.querySelector('span.avatar img') as HTMLImageElement).complete);
    expect(await img.evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(2);
    expect(await img.evaluate((el) => getComputedStyle(el).objectFit)).toBe('cover');
    expect(await page.locator('span.avatar').textContent()).toBe('');

    const other = 'cd'.repeat(32);
    await page.evaluate((name) => globalThis.harness.set('picture', name), other);
    await expect(img.getAttribute('src')).resolves.toMatch(new RegExp(`picture%2F${other}$`));
    await page.evaluate(() => globalThis.harness.set('picture', ''));
    expect(await page.locator('span.avatar').textContent()).toBe('A');
    expect(await page.locator('span.avatar img').count()).toBe(0);
  });

  it('a picture that cannot be delivered leaves an empty image, not the initial', async () => {
    const page = await mountComponent(browser(), 'Avatar', { picture: 'ee'.repeat(32), name: 'ann' });
    await page.waitForFunction(() => (document.querySelector('span.avatar img') as HTMLImageElement).complete);
    expect(await page.locator('span.avatar img').evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(0);
    expect(await page.locator('span.avatar').textContent()).toBe('');
  });
});

describe('ReleaseNotesView', () => {
  const notes = [
    '## Fixes <script>',
    'A **bold** move, `code <i>`, *soft* and [a link](https://example.test) here.',
    '- first <img src=x onerror="document.title=\'owned\'">',
    '',
    '2) second &amp;',
    'Closing line',
  ].join('\n');

  it('builds paragraphs, headings, lists and spans, every text as text', async () => {
    const page = await mountComponent(browser(), 'ReleaseNotesView', { markdown: notes });
    const tree = await page.locator('div.notes').evaluate((root) => {
      // Elements and text nodes only (the framework's comment anchors left out); a list holds only its items.
      const describe = (node: Node): unknown => {
        if (node.nodeType === Node.TEXT_NODE) return node.textContent;
        const tag = (node as Element).tagName.toLowerCase();
        const kept = Array.from(node.childNodes).filter(
          (child) =>
            child.nodeType === Node.ELEMENT_NODE ||
            (child.nodeType === Node.TEXT_NODE && tag !== 'ul' && child.textContent !== ''),
        );
        return { [tag]: kept.map(describe) };
      };
      return Array.from(root.childNodes)
        .filter((node) => node.nodeType === Node.ELEMENT_NODE)
        .map(describe);
    });
    expect(tree).toEqual([
      { h4: ['Fixes <script>'] },
      {
        p: ['A ', { b: ['bold'] }, ' move, ', { code: ['code <i>'] }, ', ', { i: ['soft'] }, ' and ', 'a link', ' here.'],
      },
      { ul: [{ li: ['first <img src=x onerror="document.title=\'owned\'">'] }, { li: ['second &amp;'] }] },
      { p: ['Closing line'] },
    ]);
    expect(await page.locator('div.notes img, div.notes script').count()).toBe(0);
    expect(await page.title()).toBe('Component harness');
    expect(pageProblems(page)).toEqual([]);
  });

  it('follows a change of the text, and an empty text gives an empty view', async () => {
    const page = await mountComponent(browser(), 'ReleaseNotesView', { markdown: 'one' });
    await page.evaluate(() => globalThis.harness.set('markdown', '# two'));
    expect(await page.locator('div.notes h4').textContent()).toBe('two');
    await page.evaluate(() => globalThis.harness.set('markdown', ''));
    expect(await page.locator('div.notes').evaluate((el) => el.children.length)).toBe(0);
  });

  it('styles its own elements', async () => {
    const page = await mountComponent(browser(), 'ReleaseNotesView', { markdown: '# H\n\ntext **b** `c`\n- item' });
    const look = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return {
        body: style('div.notes').color,
        h4: [style('h4').color, style('h4').fontSize, style('h4').margin],
        p: style('div.notes p').margin,
        ul: [style('ul').margin, style('ul').paddingLeft],
        b: style('b').color,
        code: [style('code').backgroundColor, style('code').borderRadius, style('code').padding],
      };
    });
    expect(look).toEqual({
      body: 'rgb(138, 145, 163)',
      h4: ['rgb(232, 234, 240)', '14px', '12px 0px 4px'],
      p: '0px 0px 8px',
      ul: ['0px 0px 8px', '20px'],
      b: 'rgb(232, 234, 240)',
      code: ['rgb(29, 33, 43)', '4px', '1px 4px'],
    });
  });
});
