// The shell with its banners, the header and downloads menu, the library grid and the game page.
import assert from 'node:assert/strict';
import { test } from 'vitest';
import type { Page } from 'playwright-core';
import { useBrowser } from '../launch';
import { openApp, shows, gone, until, textOf, settle } from './app';
import { ARTWORK, library, game, status, installed } from './fixtures';

const browser = useBrowser();

const cover = (title: string): string => `.cover[title="${title}"]`;
// The open button's corner: its centre is under the Play button.
const openGame = (page: Page, title: string): Promise<void> => page.click(`${cover(title)} .open`, { position: { x: 12, y: 12 } });
const imagesLoaded = (page: Page): Promise<void> =>
  until(
    () => page.evaluate(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0)),
    'the images to load',
  );

test('the library shows a cover per game with its chip, dimming, Play and bar, in catalogue order', async () => {
  const app = await openApp(browser(), {
    ...library(),
    statuses: { ...library().statuses, 'old-game': status({ installed: installed('0.1') }) },
  });
  const { page } = app;
  try {
    await until(async () => (await page.locator('.cover').count()) === 6, 'six covers');
    const titles = await page.$$eval('.cover', (covers) => covers.map((c) => c.getAttribute('title')));
    assert.deepEqual(titles, ['Hollow Tide', 'Emberfall', 'Orbit Garden', 'Lantern Keep', 'Quiet Harbour', 'old-game']);
    const chips = await page.$$eval('.cover', (covers) => covers.map((c) => c.querySelector('.chip')?.textContent ?? null));
    assert.deepEqual(chips, [null, null, 'installing 42%', 'running', 'not installed', null]);
    const dims = await page.$$eval('.cover', (covers) => covers.map((c) => c.classList.contains('dim')));
    assert.deepEqual(dims, [false, false, true, false, true, false]);
    const plays = await page.$$eval('.cover', (covers) => covers.map((c) => c.querySelector('.play') !== null));
    assert.deepEqual(plays, [true, true, false, false, false, true]);
    assert.equal(await page.locator(`${cover('Orbit Garden')} .bar i`).evaluate((i) => i.style.width), '42%');
    // Artwork is an img from the image scheme; a game without a cover shows its title on the gradient.
    const src = await page.locator(`${cover('Hollow Tide')} img`).getAttribute('src');
    assert.match(src ?? '', new RegExp(`/qvrl/asset%2F${ARTWORK['hollow']!.cover}$`));
    assert.equal(await textOf(page, `${cover('Quiet Harbour')} .name`), 'Quiet Harbour');
    assert.equal(await textOf(page, `${cover('old-game')} .name`), 'old-game');
    await imagesLoaded(page);
    await app.shot('library');
    // The header: tab marked, a downloads summary for the running head, the user's initial and name.
    await shows(page, 'header .downloads', '↓ Orbit Garden 42%');
    assert.equal(await page.locator('header .tab.on').count(), 1);
    assert.deepEqual(app.problems(), []);
  } finally {
    await app.close();
  }
});

test('a catalogue that lists a game twice shows its first entry once, in the grid and the downloads menu', async () => {
  const base = library();
  const app = await openApp(browser(), {
    ...base,
    catalog: { games: [...base.catalog.games.slice(0, 3), game('hollow', 'Hollow Tide again'), ...base.catalog.games.slice(3)] },
    queue: { games: ['orbit', 'hollow'], paused: false },
  });
  const { page } = app;
  try {
    await until(async () => (await page.locator('.cover').count()) === 5, 'five covers');
    const titles = await page.$$eval('.cover', (covers) => covers.map((c) => c.getAttribute('title')));
    assert.deepEqual(titles, ['Hollow Tide', 'Emberfall', 'Orbit Garden', 'Lantern Keep', 'Quiet Harbour']);
    await imagesLoaded(page);
    await page.click('header .downloads');
    const rows = await page.$$eval('.queue .item > span:first-child', (spans) => spans.map((s) => s.textContent));
    assert.deepEqual(rows, ['Orbit Garden', 'Hollow Tide']);
    assert.deepEqual(app.problems(), []);
  } finally {
    await app.close();
  }
});

test('the library explains an empty grid: loading, offline without a catalogue, no games', async () => {
  const app = await openApp(browser(), { catalog: null, statuses: {} }, (init) => {
    core.load(init);
    standIn.hold('refresh_catalog');
  });
  const { page } = app;
  try {
    await shows(page, 'section .muted', 'Loading the games…');
    await app.emit({ event: 'offline' });
    await shows(page, 'section .muted', 'The games show up once Quarvel reaches the service.');
    await app.page.evaluate(() => {
      core.state.catalog = { games: [] };
      core.emit({ event: 'catalog' });
    });
    await shows(page, 'section .muted', 'No games yet.');
  } finally {
    await app.close();
  }
});

test('a failed statuses load shows its text over the last good grid until a good load', async () => {
  const app = await openApp(browser(), library());
  const { page } = app;
  try {
    await until(async () => (await page.locator('.cover').count()) === 5, 'five covers');
    await page.evaluate(() => standIn.fail('statuses', { code: 'damaged', message: 'x' }));
    await app.emit({ event: 'queue' });
    await shows(page, 'section > p.bad', "Some of the game's files are missing or damaged. Verify files in the ⚙ menu repairs them.");
    assert.equal(await page.locator('.cover').count(), 5);
    await page.evaluate(() => standIn.on('statuses', () => JSON.parse(JSON.stringify(core.state.statuses))));
    await app.emit({ event: 'queue' });
    await gone(page, 'section > p.bad');
  } finally {
    await app.close();
  }
});

test('Play on a cover: a running game stays quiet, another failure opens the game page with its text', async () => {
  const app = await openApp(browser(), library(), (init) => {
    core.load(init);
    standIn.on('play', (args) => {
      if (args.game === 'hollow') throw { code: 'running', message: 'the game is running' };
      throw { code: 'damaged', message: 'launch program missing' };
    });
  });
  const { page } = app;
  try {
    await page.hover(cover('Hollow Tide'));
    await page.click(`${cover('Hollow Tide')} .play`);
    await settle(page);
    assert.equal(await page.locator('.grid').count(), 1);
    await page.hover(cover('Emberfall'));
    await page.click(`${cover('Emberfall')} .play`);
    await shows(page, 'h1', 'Emberfall');
    await shows(page, '.line.bad', "Some of the game's files are missing or damaged. Verify files in the ⚙ menu repairs them.");
    assert.deepEqual(await app.calls('play'), [{ game: 'hollow' }, { game: 'emberfall' }]);
  } finally {
    await app.close();
  }
});

test('covers and their Play work from the keyboard', async () => {
  const app = await openApp(browser(), library());
  const { page } = app;
  try {
    await until(async () => (await page.locator('.cover').count()) === 5, 'five covers');
    await page.focus(`${cover('Hollow Tide')} .open`);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '▶ Play');
    assert.equal(await page.locator(`${cover('Hollow Tide')} .play`).evaluate((b) => getComputedStyle(b).opacity), '1');
    await page.keyboard.press('Enter');
    await until(async () => (await app.calls('play')).length === 1, 'play');
    await page.focus(`${cover('Emberfall')} .open`);
    await page.keyboard.press('Enter');
    await shows(page, 'h1', 'Emberfall');
  } finally {
    await app.close();
  }
});

test('install, progress, play and stop from the game page, with the header following the queue', async () => {
  const app = await openApp(browser(), {
    catalog: { games: [game('hollow', 'Hollow Tide'), game('emberfall', 'Emberfall')] },
    statuses: { hollow: status({ latest: '1.2.0' }), emberfall: status({ latest: '2.0.0' }) },
    notes: { hollow: '## Fixes\n- **Faster** start\n- Saves <b>kept</b>' },
  });
  const { page } = app;
  try {
    await openGame(page, 'Hollow Tide');
    await shows(page, 'h1', 'Hollow Tide');
    await shows(page, '.go', 'Install');
    assert.equal(await textOf(page, '.bar > .muted'), 'Version 1.2.0');
    assert.ok(await page.locator('.go').evaluate((b) => b.classList.contains('accent')));
    // Notes of the newer version once they arrive, mark-up shown as text; no install box, no gear.
    await shows(page, '.text h3', "What's new in 1.2.0");
    assert.match(await textOf(page, '.notes'), /Saves <b>kept<\/b>/);
    assert.equal(await page.locator('.info').count(), 0);
    assert.equal(await page.locator('.gear').count(), 0);
    const banner = await page.locator('.banner').evaluate((b) => b.style.backgroundImage);
    assert.equal(banner, `url("${new URL(page.url()).origin}/qvrl/asset%2F${ARTWORK['hollow']!.banner}")`);

    await page.click('.go');
    await shows(page, '.go', 'Pause');
    assert.equal(await textOf(page, '.bar > .muted'), 'Starting…');
    assert.deepEqual(await app.calls('install'), [{ game: 'hollow' }]);
    await shows(page, 'header .downloads', '↓ Hollow Tide');

    for (const done of [100_000_000, 300_000_000, 500_000_000, 700_000_000, 900_000_000]) {
      await app.page.evaluate((d) => core.progress('hollow', d, 2_000_000_000), done);
      await page.waitForTimeout(320);
    }
    await shows(page, '.go', 'Pause');
    await until(async () => /^900 MB \/ 2\.0 GB · [\d.]+ MB\/s · \d+:\d\d$/.test(await textOf(page, '.bar > .muted')), 'a note with speed');
    assert.equal(await page.locator('.main .progress i').evaluate((i) => i.style.width), '45%');
    await shows(page, 'header .downloads', '↓ Hollow Tide 45%');
    await page.click('header .downloads');
    await shows(page, '.queue .item', 'Hollow Tide 45%');
    await page.click('h1');
    await gone(page, '.queue');
    await app.shot('game-downloading');

    await app.page.evaluate(() => core.finish('hollow', '1.2.0', { notes: 'First release.' }));
    await shows(page, '.go', 'Play');
    assert.equal(await textOf(page, '.bar > .muted'), 'up to date');
    await gone(page, 'header .downloads');
    await shows(page, '.info dl div:nth-child(2) dd', '1.2.0');
    assert.equal(await page.locator('.info dd[title]').getAttribute('title'), '/home/mira/Games/hollow');

    await page.click('.go');
    await shows(page, '.go', 'Running');
    assert.equal(await page.locator('.go').isDisabled(), true);
    assert.equal(await textOf(page, '.bar > .muted'), 'Stop is in the ⚙ menu');
    await page.click('.gear');
    const items = await page.$$eval('.menu button', (bs) => bs.map((b) => [b.textContent, (b as HTMLButtonElement).disabled]));
    assert.deepEqual(items, [['Stop', false], ['Verify files', true], ['Open folder', false], ['Uninstall', true]]);
    await page.click('.menu >> text="Stop"');
    await gone(page, '.menu');
    await shows(page, '.go', 'Play');
    assert.match(await textOf(page, '.bar > .muted:last-of-type'), /^Played 10 min · last today$/);
    assert.deepEqual(await app.calls('stop'), [{ game: 'hollow' }]);
    assert.deepEqual(app.problems(), []);
  } finally {
    await app.close();
  }
});

test('verify and uninstall from the gear menu, with the busy, done and error lines', async () => {
  const app = await openApp(browser(), library(), (init) => {
    core.load(init);
    standIn.hold('verify');
  });
  const { page } = app;
  try {
    await openGame(page, 'Hollow Tide');
    // Played a minute before the page's clock, installed three days before it.
    await shows(page, '.bar > .muted:last-of-type', 'Played 2 h · last today');
    await shows(page, '.info dl div:nth-child(3) dd', 'Jun 12');
    await page.click('.gear');
    await page.click('.menu >> text="Verify files"');
    await shows(page, '.line.muted', 'Verifying files…');
    assert.equal(await page.locator('.go').isDisabled(), true);
    await page.evaluate(() => standIn.take('verify')[0]!.resolve(1));
    await shows(page, '.line.ok', 'Repaired 1 file.');
    await gone(page, '.line.muted');
    for (const [answer, text] of [[0, 'All files are fine.'], [3, 'Repaired 3 files.']] as const) {
      await page.click('.gear');
      await page.click('.menu >> text="Verify files"');
      await page.evaluate((n) => standIn.take('verify')[0]!.resolve(n), answer);
      await shows(page, '.line.ok', text);
    }
    await page.click('.gear');
    await page.click('.menu >> text="Verify files"');
    await page.evaluate(() => standIn.take('verify')[0]!.reject({ code: 'offline', message: 'x' }));
    await shows(page, '.line.bad', "Quarvel can't reach the service. Check the connection and try again.");
    assert.equal(await page.locator('.line.ok').count(), 0);

    // A click outside closes the menu; Uninstall asks first, Keep and the gear put the item back.
    await page.click('.gear');
    await page.click('.cols');
    await gone(page, '.menu');
    await page.click('.gear');
    await page.click('.menu >> text="Uninstall"');
    await shows(page, '.menu p', 'Uninstall Hollow Tide? Its files are deleted.');
    await page.click('.menu >> text="Keep"');
    await shows(page, '.menu button.danger', 'Uninstall');
    await page.click('.menu >> text="Uninstall"');
    await page.click('.gear');
    await page.click('.gear');
    assert.equal(await page.locator('.menu p').count(), 0);
    await page.click('.menu >> text="Uninstall"');
    await page.click('.menu >> text="Uninstall it"');
    await shows(page, '.go', 'Install');
    assert.deepEqual(await app.calls('uninstall'), [{ game: 'hollow' }]);
    assert.equal(await page.locator('.line.bad').count(), 0);
    assert.equal(await page.locator('.info').count(), 0);
  } finally {
    await app.close();
  }
});

test('a queued install has only Cancel install; a failed event shows on the page; a game gone turns the page', async () => {
  const app = await openApp(browser(), {
    ...library(),
    queue: { games: ['quiet', 'orbit'], paused: false },
    statuses: {
      ...library().statuses,
      quiet: status({ latest: '1.0.0', queued: true }),
      orbit: status({ latest: '0.9.0', queued: true }),
    },
  });
  const { page } = app;
  try {
    await openGame(page, 'Orbit Garden');
    await shows(page, '.go', 'Queued');
    assert.equal(await textOf(page, '.bar > .muted'), 'Waits for the downloads before it');
    await page.click('.gear');
    assert.deepEqual(await page.$$eval('.menu button', (bs) => bs.map((b) => b.textContent)), ['Cancel install']);
    await app.emit({ event: 'failed', game: 'orbit', error: 'the build signature does not verify' });
    await shows(page, '.line.bad', 'the build signature does not verify');
    await page.click('.menu >> text="Cancel install"');
    await gone(page, '.line.bad');
    await shows(page, '.go', 'Install');
    await app.page.evaluate(() => {
      core.state.catalog.games = core.state.catalog.games.filter((g: { id: string }) => g.id !== 'orbit');
      delete core.state.statuses.orbit;
      core.emit({ event: 'catalog' });
    });
    await shows(page, '.gone .muted', 'This game is no longer in the library.');
    await page.click('.gone button');
    await until(async () => (await page.locator('.grid').count()) === 1, 'the library');
  } finally {
    await app.close();
  }
});

test('a lagging event stream: a missed event is made good by the next one, and a stale answer changes nothing', async () => {
  const app = await openApp(browser(), {
    catalog: { games: [game('hollow', 'Hollow Tide')] },
    statuses: { hollow: status({ latest: '1.2.0', queued: true, progress: [0, 0] }) },
    queue: { games: ['hollow'], paused: false },
  });
  const { page } = app;
  try {
    await openGame(page, 'Hollow Tide');
    await shows(page, '.go', 'Pause');
    assert.equal(await textOf(page, '.bar > .muted'), '0 B / 0 B');
    // Progress of a game that is not the queue's head is ignored.
    await app.emit({ event: 'progress', game: 'emberfall', done: 5, total: 10 });
    // The core applied the download but the page missed "installed": the next queue event reloads.
    await page.evaluate(() => standIn.hold('statuses'));
    await app.page.evaluate(() => {
      core.state.queue.games = [];
      core.state.statuses.hollow = { ...core.state.statuses.hollow, queued: false, progress: null };
      core.emit({ event: 'queue' });
      core.state.statuses.hollow.installed = {
        version: '1.2.0', size: 1, installed_at: 1, playtime: 0, last_played: null, folder: '/g', notes: '',
      };
      core.emit({ event: 'exited', game: 'hollow', played: 0 });
    });
    await until(() => page.evaluate(() => standIn.held.length === 2), 'two loads');
    // The newer load answers first; the older answer arrives last and is dropped.
    await page.evaluate(() => {
      const [older, newer] = standIn.take('statuses');
      newer!.resolve(JSON.parse(JSON.stringify(core.state.statuses)));
      setTimeout(() => older!.resolve({ hollow: { ...core.state.statuses.hollow, installed: null, queued: true } }), 50);
    });
    await shows(page, '.go', 'Play');
    await page.waitForTimeout(150);
    assert.equal(await textOf(page, '.go'), 'Play');
  } finally {
    await app.close();
  }
});

test('pause and resume from the downloads menu; rows follow the queue and open their game', async () => {
  const app = await openApp(browser(), {
    ...library(),
    queue: { games: ['orbit', 'quiet', 'ghost'], paused: false },
    statuses: { ...library().statuses, quiet: status({ latest: '1.0.0', queued: true }) },
  });
  const { page } = app;
  try {
    await page.click('header .downloads');
    const rows = () => page.$$eval('.queue .item', (items) => items.map((i) => (i as HTMLElement).innerText.replace(/\s+/g, ' ')));
    assert.deepEqual(await rows(), ['Orbit Garden 42%', 'Quiet Harbour waiting', 'ghost waiting']);
    await shows(page, '.queue > button:last-child', 'Pause');
    await page.click('.queue >> text="Pause"');
    await shows(page, '.queue > button.primary', 'Resume');
    await shows(page, 'header .downloads', 'Paused · Orbit Garden');
    assert.deepEqual(await rows(), ['Orbit Garden paused', 'Quiet Harbour waiting', 'ghost waiting']);
    await page.click('.queue >> text="Resume"');
    await shows(page, 'header .downloads', '↓ Orbit Garden');
    assert.deepEqual(await rows(), ['Orbit Garden starting', 'Quiet Harbour waiting', 'ghost waiting']);
    await page.click('.queue >> text="Quiet Harbour"');
    await gone(page, '.queue');
    await shows(page, 'h1', 'Quiet Harbour');
    // Another row replaces the game page; the header's Library tab stays marked.
    await page.click('header .downloads');
    await page.click('.queue >> text="Orbit Garden"');
    await shows(page, 'h1', 'Orbit Garden');
    assert.equal(await page.locator('header .tab.on').count(), 1);
    assert.deepEqual(await app.calls('pause'), [{}]);
    assert.deepEqual(await app.calls('resume'), [{}]);
    // A click on the profile button closes an open menu and opens the profile page.
    await page.click('header .downloads');
    await page.click('header .me');
    await gone(page, '.queue');
    await until(async () => (await page.locator('nav').count()) === 1, 'the side navigation');
    assert.equal(await page.locator('header .tab.on').count(), 0);
  } finally {
    await app.close();
  }
});

test('offline and back online, a ready update, a failed restart and a full disk, in banner order', async () => {
  const app = await openApp(browser(), { ...library(), offline: true });
  const { page } = app;
  try {
    await shows(page, '.banner', "Offline. Quarvel can't reach the service; installed games still play. Try now");
    await page.click('.banner >> text="Try now"');
    await settle(page);
    assert.equal(await page.locator('.banner').count(), 1);
    assert.equal((await app.calls('refresh_catalog')).length, 2);

    await app.update({ state: 'ready', version: '0.2.0', notes: '' });
    await shows(page, '.banner:nth-of-type(2) span', 'Quarvel 0.2.0 is ready. Restart to update, or it installs when Quarvel quits.');
    await app.page.evaluate(() => {
      core.state.queue.paused = true;
      core.emit({ event: 'disk_full', game: 'orbit', message: 'not enough disk space: 5500000000 bytes needed, 1200000000 free' });
    });
    await shows(page, '.banner.full span', 'The disk is full. Orbit Garden needs 5.5 GB and the disk has 1.2 GB free. Free some space, then resume the downloads.');
    const order = await page.$$eval('.banner b', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(order, ['Offline.', 'Quarvel 0.2.0 is ready.', 'The disk is full.']);
    await app.shot('banners');

    await app.emit({ event: 'online' });
    await gone(page, '.banner b >> text=Offline.');

    await page.evaluate(() =>
      standIn.on('restart_to_update', () => {
        standIn.emit('update', { state: 'failed', message: 'the update could not be installed: disk full' });
        throw { code: 'update_failed', message: 'the update could not be installed: disk full' };
      }),
    );
    await page.click('.banner >> text="Restart"');
    await shows(page, '.banner.full span', 'Quarvel could not update. the update could not be installed: disk full This version keeps running.');
    await page.click('.banner >> text="Dismiss"');
    await gone(page, '.banner b >> text=Quarvel could not update.');

    await page.click('.banner >> text="Resume"');
    await gone(page, '.banner');
    assert.deepEqual(await app.calls('resume'), [{}]);
  } finally {
    await app.close();
  }
});

test('a disk-full message without sizes, for a game nobody knows, is shown whole under the id', async () => {
  const app = await openApp(browser(), library());
  const { page } = app;
  try {
    await app.page.evaluate(() => {
      core.state.queue.paused = true;
      core.emit({ event: 'disk_full', game: 'mystery', message: 'No space left on device (os error 28)' });
    });
    await shows(page, '.banner.full span', "The disk is full. mystery can't download: No space left on device (os error 28) Free some space, then resume the downloads.");
  } finally {
    await app.close();
  }
});

test('an update out for an installed game: offer, newer notes first, offline drops them, online fetches again', async () => {
  const app = await openApp(browser(), {
    catalog: { games: [game('emberfall', 'Emberfall')] },
    statuses: { emberfall: status({ latest: '2.0.1', installed: installed('2.0.0', { notes: 'Old notes.' }) }) },
    notes: { emberfall: 'New notes.' },
  });
  const { page } = app;
  try {
    await openGame(page, 'Emberfall');
    await shows(page, '.bar > .muted', '2.0.1 is out');
    await shows(page, '.text h3', "What's new in 2.0.1");
    assert.deepEqual(await page.$$eval('.text h3', (hs) => hs.map((h) => h.textContent)), ["What's new in 2.0.1", "What's new in 2.0.0", 'About']);
    await app.emit({ event: 'offline' });
    await shows(page, '.text h3', "What's new in 2.0.0");
    await app.emit({ event: 'online' });
    await shows(page, '.text h3', "What's new in 2.0.1");
    assert.equal((await app.calls('latest_notes')).length, 2);
    await page.click('text="Update to 2.0.1"');
    await shows(page, '.go', 'Play 2.0.0');
    assert.equal(await textOf(page, '.bar > .muted'), '2.0.1 queued');
    assert.deepEqual(await app.calls('install'), [{ game: 'emberfall' }]);
  } finally {
    await app.close();
  }
});
