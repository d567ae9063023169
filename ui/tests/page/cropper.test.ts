import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageProblems } from './browser';
import { mountComponent } from './harness';
import { useBrowser } from './launch';
import { makePng, type Rgb } from './png';

const browser = useBrowser();
const RED: Rgb = [220, 30, 30];
const GREEN: Rgb = [30, 200, 60];
const BLUE: Rgb = [30, 60, 220];
const TOO_SMALL = 'This picture is smaller than 64 × 64 pixels.';
const UNREADABLE = "Quarvel can't read this picture. Use a PNG, JPEG or WebP.";

// 1000 × 600: red left of x 200, green up to x 800, blue beyond; the centred
// square at zoom 1 is exactly the green band.
const bands = makePng(1000, 600, (x) => (x < 200 ? RED : x < 800 ? GREEN : BLUE));

async function cropper(): Promise<Page> {
  return mountComponent(browser(), 'PictureCropper');
}

async function choose(page: Page, name: string, buffer: Buffer, mimeType = 'image/png'): Promise<void> {
  await page.locator('input[type=file]').setInputFiles({ name, mimeType, buffer });
}

const valueNow = (page: Page) => page.getByRole('slider', { name: /Picture position/ }).getAttribute('aria-valuenow');
const ready = (page: Page) => page.locator('#host').getAttribute('data-ready');
const errorLine = (page: Page) => page.locator('p.bad').allTextContents();

/** The PNG that png() gives: its side and the colours at a few points, decoded in the page. */
async function output(page: Page): Promise<{ width: number; height: number; samples: Rgb[] } | null> {
  return page.evaluate(async () => {
    const bytes = (await globalThis.harness.exports['png']!()) as number[] | null;
    if (!bytes) return null;
    const blob = new Blob([new Uint8Array(bytes)], { type: 'image/png' });
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d')!;
    context.drawImage(bitmap, 0, 0);
    const at = (fx: number, fy: number): [number, number, number] => {
      const d = context.getImageData(Math.floor(bitmap.width * fx), Math.floor(bitmap.height * fy), 1, 1).data;
      return [d[0]!, d[1]!, d[2]!];
    };
    return { width: bitmap.width, height: bitmap.height, samples: [at(0.02, 0.5), at(0.5, 0.5), at(0.98, 0.5)] };
  });
}

describe('PictureCropper', () => {
  it('starts without a picture: one choose button, not ready, no PNG', async () => {
    const page = await cropper();
    expect(await page.locator('.cropper button').allTextContents()).toEqual(['Choose a picture…']);
    expect(await page.locator('input[type=file]').getAttribute('accept')).toBe('image/png,image/jpeg,image/webp');
    expect(await page.locator('input[type=file]').isHidden()).toBe(true);
    expect(await ready(page)).toBe('false');
    expect(await output(page)).toBeNull();
  });

  it('frames a 1000 × 600 picture centred, crops the green band into 512 pixels, and 150 pixels at zoom 4', async () => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    await expect.poll(() => ready(page)).toBe('true');
    expect(await valueNow(page)).toBe('-73');
    const img = page.locator('.frame img');
    const geometry = await img.evaluate((el: HTMLImageElement) => [el.style.width, el.style.height, el.getAttribute('alt'), el.draggable]);
    expect(parseFloat(geometry[0] as string)).toBeCloseTo(366.667, 2);
    expect(geometry.slice(1)).toEqual(['220px', '', false]);
    const zoom = page.getByRole('slider', { name: 'Zoom' });
    expect(await zoom.evaluate((el: HTMLInputElement) => [el.min, el.max, el.step, el.value])).toEqual(['1', '4', '0.01', '1']);
    expect(await page.locator('.cropper button').allTextContents()).toEqual(['Choose another picture…']);

    expect(await output(page)).toEqual({ width: 512, height: 512, samples: [GREEN, GREEN, GREEN] });

    await zoom.fill('4');
    expect(await valueNow(page)).toBe('-623');
    const zoomed = await output(page);
    expect(zoomed?.width).toBe(150);
    expect(zoomed?.samples).toEqual([GREEN, GREEN, GREEN]);
    expect(pageProblems(page)).toEqual([]);
  });

  it('moves with the arrow keys against the arrow and stops at the edges', async () => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    const frame = page.getByRole('slider', { name: /Picture position/ });
    await frame.focus();
    await frame.press('ArrowLeft');
    expect(await valueNow(page)).toBe('-63');
    for (let i = 0; i < 10; i++) await frame.press('ArrowLeft');
    expect(await valueNow(page)).toBe('0');
    expect((await output(page))?.samples[0]).toEqual(RED);
    for (let i = 0; i < 30; i++) await frame.press('ArrowRight');
    expect(await valueNow(page)).toBe('-147');
    expect((await output(page))?.samples[2]).toEqual(BLUE);
    await frame.press('ArrowUp');
    await frame.press('ArrowDown');
    expect(await valueNow(page)).toBe('-147');
  });

  it('follows a drag one to one and never shows the frame background', async () => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    const box = (await page.getByRole('slider', { name: /Picture position/ }).boundingBox())!;
    await page.mouse.move(box.x + 100, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 130, box.y + 150, { steps: 3 });
    expect(await valueNow(page)).toBe('-43');
    await page.mouse.move(box.x + 400, box.y + 100, { steps: 3 });
    expect(await valueNow(page)).toBe('0');
    await page.mouse.up();
    await page.mouse.move(box.x + 10, box.y + 10);
    expect(await valueNow(page)).toBe('0');
  });

  it('takes a 64 × 64 picture whole, with a zoom range of 1 to 1', async () => {
    const page = await cropper();
    await choose(page, 'small.png', makePng(64, 64, () => BLUE));
    await expect.poll(() => ready(page)).toBe('true');
    expect(await valueNow(page)).toBe('0');
    expect(await page.getByRole('slider', { name: 'Zoom' }).evaluate((el: HTMLInputElement) => [el.min, el.max])).toEqual(['1', '1']);
    expect(await output(page)).toEqual({ width: 64, height: 64, samples: [BLUE, BLUE, BLUE] });
  });

  it.each([
    ['too small', 'thin.png', makePng(63, 500, () => RED), 'image/png', TOO_SMALL],
    ['not a picture', 'notes.png', Buffer.from('<svg onload="alert(1)"> not a picture'), 'image/png', UNREADABLE],
  ])('refuses a picture that is %s and drops the one before', async (_name, file, buffer, type, text) => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    await expect.poll(() => ready(page)).toBe('true');
    await choose(page, file, buffer, type);
    await expect.poll(() => errorLine(page)).toEqual([text]);
    expect(await ready(page)).toBe('false');
    expect(await page.locator('.frame').count()).toBe(0);
    expect(await output(page)).toBeNull();
    await choose(page, 'bands.png', bands);
    await expect.poll(() => errorLine(page)).toEqual([]);
    expect(await ready(page)).toBe('true');
  });

  it('choosing the same file again loads it anew, at zoom 1 and centred', async () => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    await page.getByRole('slider', { name: 'Zoom' }).fill('2.5');
    expect(await valueNow(page)).not.toBe('-73');
    await choose(page, 'bands.png', bands);
    await expect.poll(() => valueNow(page)).toBe('-73');
    expect(await page.getByRole('slider', { name: 'Zoom' }).inputValue()).toBe('1');
  });

  it('has its look: the frame, the circle and the slider', async () => {
    const page = await cropper();
    await choose(page, 'bands.png', bands);
    await expect.poll(() => ready(page)).toBe('true');
    const look = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return {
        frame: [style('.frame').width, style('.frame').height, style('.frame').overflow, style('.frame').cursor, style('.frame').touchAction],
        mask: [style('.mask').borderRadius, style('.mask').borderTopColor, style('.mask').boxShadow, style('.mask').pointerEvents],
        zoom: [style('.zoom').width, style('.zoom').accentColor],
      };
    });
    expect(look).toEqual({
      frame: ['220px', '220px', 'hidden', 'grab', 'none'],
      mask: ['50%', 'rgb(255, 255, 255)', 'rgba(0, 0, 0, 0.6) 0px 0px 0px 999px', 'none'],
      zoom: ['220px', 'rgb(109, 140, 255)'],
    });
  });
});
