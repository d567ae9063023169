// Runs the built page in headless Chromium with the stand-in page interface
// and the fake core in place of the native shell. A loopback server serves the
// page and plays the image scheme: convertPath points image addresses at it
// (Chromium cannot load qvrl:), and it draws a sample picture for any name.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { deflateSync, crc32 } from 'node:zlib';
import { extname, join, dirname, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..', '..');
const dist = join(ui, 'dist');
const standInScript = join(ui, 'tests', 'support', 'stand-in.js');
const fakeCoreScript = join(here, 'fake-core.js');

export const shots = process.env.QUARVEL_SCREENSHOTS || join(tmpdir(), 'quarvel-screenshots');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, sum]);
}

/** An RGB PNG of width × height: a diagonal gradient between two colours with a light disc. */
export function samplePng(width, height, from, to) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const t = (x / width + y / height) / 2;
      const dx = x - width / 2;
      const dy = y - height * 0.4;
      const disc = dx * dx + dy * dy < (Math.min(width, height) * 0.22) ** 2 ? 0.35 : 0;
      for (let c = 0; c < 3; c++) {
        const v = from[c] + (to[c] - from[c]) * t;
        row[1 + x * 3 + c] = Math.round(v + (255 - v) * disc);
      }
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function colourOf(name) {
  let h = 0;
  for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return [
    [40 + (h % 120), 60 + ((h >> 8) % 100), 120 + ((h >> 16) % 120)],
    [10 + ((h >> 4) % 60), 15 + ((h >> 12) % 40), 30 + ((h >> 20) % 60)],
  ];
}

const images = new Map();
function imageFor(path) {
  if (!images.has(path)) {
    const [from, to] = colourOf(path);
    const banner = path.includes('banner');
    const picture = path.startsWith('picture/');
    images.set(path, samplePng(banner ? 480 : picture ? 96 : 200, banner ? 160 : picture ? 96 : 300, from, to));
  }
  return images.get(path);
}

/** The image server's log of the paths it was asked for, decoded. */
export const imageRequests = [];

export async function startServer() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/qvrl/')) {
      const path = decodeURIComponent(url.pathname.slice('/qvrl/'.length));
      imageRequests.push(path);
      if (path.includes('missing')) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'image/png' }).end(imageFor(path));
      return;
    }
    const wanted = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = join(dist, wanted);
    if (!file.startsWith(dist + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, close: () => new Promise((resolve) => server.close(resolve)) };
}

export async function startBrowser() {
  await mkdir(shots, { recursive: true });
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
}

/**
 * Opens the page with a fresh stand-in and fake core set up from `init`
 * (the fake core's starting state). `setup`, when given, is a function run in
 * the page after the core is made and before the page's own script, with
 * (standIn, core) as arguments: holds, failures and extra answers go there.
 */
export async function openApp(browser, server, init = {}, setup = null, viewport = { width: 1100, height: 720 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().includes('404')) errors.push(message.text());
  });
  await page.addInitScript({ path: standInScript });
  await page.addInitScript({ path: fakeCoreScript });
  await page.addInitScript(
    ({ base, init, setup }) => {
      const standIn = createQuarvelStandIn({
        convertPath: (path) => `${base}/qvrl/${encodeURIComponent(path)}`,
      });
      window.standIn = standIn;
      window.core = createFakeCore(standIn, init);
      window.__QUARVEL__ = standIn.page;
      if (setup) new Function('standIn', 'core', `(${setup})(standIn, core)`)(standIn, window.core);
    },
    { base: server.base, init, setup: setup ? setup.toString() : null },
  );
  await page.goto(`${server.base}/index.html`);
  return {
    page,
    errors,
    close: () => context.close(),
    /** The calls of cmd that the page has made so far, with their arguments. */
    calls: (cmd) => page.evaluate((cmd) => standIn.callsOf(cmd).map((call) => call.args), cmd),
    emit: (payload) => page.evaluate((payload) => core.emit(payload), payload),
    update: (status) => page.evaluate((status) => standIn.emit('update', status), status),
    core: (fn, arg) => page.evaluate(fn, arg),
    /** A screenshot of the whole window under the build folder, after two frames. */
    shot: async (name) => {
      await page.evaluate(
        () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
      );
      await page.screenshot({ path: join(shots, `${name}.png`) });
    },
  };
}

/** Waits until check() gives a truthy value and returns it; fails naming `what` after `timeout` ms. */
export async function until(check, what, timeout = 4000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** The text of the first match of selector, white space collapsed as the page shows it (style's case aside). */
export async function textOf(page, selector) {
  const text = await page.locator(selector).first().textContent();
  return text.replace(/\s+/g, ' ').trim();
}

/** Waits until the first match of selector reads exactly `expected`. */
export async function shows(page, selector, expected, timeout) {
  let seen;
  try {
    await until(async () => {
      if ((await page.locator(selector).count()) === 0) return false;
      seen = await textOf(page, selector);
      return seen === expected;
    }, `${selector} to read "${expected}"`, timeout);
  } catch (error) {
    throw new Error(`${error.message}; it read "${seen}"`);
  }
}

/** Waits until selector matches nothing. */
export async function gone(page, selector, timeout) {
  await until(async () => (await page.locator(selector).count()) === 0, `${selector} to go`, timeout);
}

/** Lets answers and events already due reach the page. */
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 30)));
}

/** Makes the page's PNG encoding take 300 ms, so that presses can land while a picture is made. */
export async function slowPng(page) {
  await page.evaluate(() => {
    const toBlob = HTMLCanvasElement.prototype.toBlob;
    HTMLCanvasElement.prototype.toBlob = function (callback, ...rest) {
      toBlob.call(this, (blob) => setTimeout(() => callback(blob), 300), ...rest);
    };
  });
}
