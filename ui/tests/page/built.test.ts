import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import { openPage, pageProblems } from './browser';
import { useBrowser } from './launch';

const browser = useBrowser();
const DIST = inject('pageBuild');

function listed(dir: string, prefix = ''): string[] {
  return readdirSync(join(dir, prefix), { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listed(dir, join(prefix, entry.name)) : [join(prefix, entry.name)],
  );
}

describe('the built page', () => {
  const files = listed(DIST);
  const script = files.find((file) => file.endsWith('.js'))!;
  const sheet = files.find((file) => file.endsWith('.css'))!;

  it('is one page, one script and one style sheet', () => {
    expect(files).toHaveLength(3);
    expect(files).toContain('index.html');
    expect(script).toMatch(/^assets\/index-[A-Za-z0-9_-]{8}\.js$/);
    expect(sheet).toMatch(/^assets\/index-[A-Za-z0-9_-]{8}\.css$/);
  });

  it('is one module that evaluates no text as script', () => {
    const code = readFileSync(join(DIST, script), 'utf8');
    expect(code).not.toMatch(/\bimport\s*\(|\beval\(|new Function\(/);
  });

  it('loads them by their names, with no inline script or style', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const structure = html.replace(/\s+/g, ' ').replace(/> </g, '><').trim();
    expect(structure).toBe(
      '<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8" />' +
        '<meta name="viewport" content="width=device-width, initial-scale=1.0" />' +
        '<title>Quarvel</title>' +
        `<script type="module" crossorigin src="/${script}"></script>` +
        `<link rel="stylesheet" crossorigin href="/${sheet}">` +
        '</head><body><div id="app"></div></body></html>',
    );
  });

  it('runs under the page policy without a script error', async () => {
    const page = await openPage(browser(), '/', {
      prepare: () => {
        globalThis.__standIn.reply('startup_error', null).reply('account', { state: 'unknown' });
      },
    });
    await page.waitForLoadState('networkidle');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(14, 16, 20)');
    // Styles come from the one sheet only: nothing adds a style element or an inline script.
    expect(await page.evaluate(() => document.querySelectorAll('style, script:not([src])').length)).toBe(0);
    expect(pageProblems(page)).toEqual([]);
  });
});
