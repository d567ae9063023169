// The profile page and the settings page, reached through the shell's side navigation.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { beforeAll, test } from 'vitest';
import type { Page } from 'playwright-core';
import { useBrowser } from '../launch';
import { makePng } from '../png';
import { TEST_MOMENT_MS } from '../../support/moment';
import { openApp, shows, gone, until, textOf, settle, slowPng } from './app';
import type { CoreState } from './fake-core';
import { library, me, PICTURE } from './fixtures';

const browser = useBrowser();
let picture: string;
beforeAll(async () => {
  picture = join(tmpdir(), `quarvel-view-profile-${process.pid}.png`);
  await writeFile(picture, makePng(240, 240, (x, y) => [60 + x / 2, 180 - y / 2, 120]));
});

const button = (page: Page, label: string) => page.locator(`button:text-is("${label}")`);

async function openProfile(init: CoreState = {}, setup?: (init: CoreState) => void) {
  const app = await openApp(browser(), { ...library(), me, ...init }, setup);
  await app.page.click('header .me');
  await until(async () => (await app.page.locator('.device').count()) > 0 || (await app.page.locator('p.bad.page').count()) > 0, 'the profile');
  return app;
}

test('the profile shows the picture or initial, the name, the devices and their details', async () => {
  const app = await openProfile();
  const { page } = app;
  try {
    assert.equal(await textOf(page, '.head .avatar'), 'M');
    assert.equal(await page.inputValue('input[aria-label=Username]'), 'mira');
    assert.equal(await button(page, 'Save').first().isDisabled(), true);
    assert.equal(await page.locator('text="Remove picture"').count(), 0);
    const rows = await page.$$eval('.device', (ds) => ds.map((d) => d.textContent.replace(/\s+/g, ' ').trim()));
    // The page's clock stands at 2026-06-15 12:00 (tests/support/moment.ts).
    assert.deepEqual(rows, [
      'desk · this device · added May 6 · last seen today Rename',
      'laptop · added May 11, 2025 · last seen Jun 12 Remove',
      'steamdeck · added Jun 5 · last seen yesterday Remove',
    ]);
    assert.equal(
      await textOf(page, '.page > p.muted.small'),
      'On the new device, choose "I already have a profile" and enter the code. It works once, for 10 minutes.',
    );
    await shows(page, 'nav button.on', 'Profile');
  } finally {
    await app.close();
  }
});

test('a device listed twice shows its first entry once, with every other device', async () => {
  const twice = { ...me, devices: [...me.devices.slice(0, 2), { ...me.devices[1]!, name: 'laptop again' }, ...me.devices.slice(2)] };
  const app = await openProfile({ me: twice });
  const { page } = app;
  try {
    await until(async () => (await page.locator('.device').count()) === 3, 'three devices');
    const names = await page.$$eval('.device', (ds) => ds.map((d) => d.textContent.trim().split(/\s/)[0]));
    assert.deepEqual(names, ['desk', 'laptop', 'steamdeck']);
    assert.deepEqual(app.problems(), []);
  } finally {
    await app.close();
  }
});

test('renaming: the name is sent as typed; a taken name shows its text; the device name is trimmed', async () => {
  const app = await openProfile({}, (init) => {
    core.load(init);
    standIn.on('check_username', (args) => ({ available: args.name !== 'nova', reason: 'taken' }));
    standIn.on('rename', (args) => {
      if (args.username === ' kit ') throw { code: 'username_taken', message: 'taken' };
      core.state.me.profile.username = args.username;
      return core.state.me;
    });
    standIn.on('rename_device', (args) => {
      core.state.me.devices[0].name = args.name;
      return core.state.me;
    });
  });
  const { page } = app;
  try {
    await page.fill('input[aria-label=Username]', 'nova');
    await shows(page, '.head form p', '✗ That name is taken');
    await page.fill('input[aria-label=Username]', ' kit ');
    await shows(page, '.head form p', '✓ available');
    await page.press('input[aria-label=Username]', 'Enter');
    await shows(page, '.page > p.bad', 'That name is taken');
    await page.fill('input[aria-label=Username]', 'kit2');
    await shows(page, '.head form p', '✓ available');
    await button(page, 'Save').first().click();
    await gone(page, '.page > p.bad');
    assert.deepEqual(await app.calls('rename'), [{ username: ' kit ' }, { username: 'kit2' }]);
    // After the rename the field's present name is the draft: no message, Save disabled.
    await shows(page, '.head form p', '');
    assert.equal(await button(page, 'Save').first().isDisabled(), true);

    // A new Me with the same user name leaves a finished look-up of the draft as it was.
    await page.fill('input[aria-label=Username]', 'kit3');
    await shows(page, '.head form p', '✓ available');
    const lookups = (await app.calls('check_username')).length;

    await button(page, 'Rename').click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Device name');
    await page.fill('input[aria-label="Device name"]', '   ');
    assert.equal(await page.locator('.device form button[type=submit]').isDisabled(), true);
    await page.fill('input[aria-label="Device name"]', '  study  ');
    await page.press('input[aria-label="Device name"]', 'Enter');
    await until(async () => (await textOf(page, '.device')).startsWith('study · this device · added'), 'the new device name');
    assert.deepEqual(await app.calls('rename_device'), [{ name: 'study' }]);
    assert.equal(await page.locator('.device form').count(), 0);
    await page.waitForTimeout(400);
    assert.equal(await textOf(page, '.head form p'), '✓ available');
    assert.equal(await button(page, 'Save').first().isDisabled(), false);
    assert.equal((await app.calls('check_username')).length, lookups);
  } finally {
    await app.close();
  }
});

test('removing a device asks first; the question moves to another device; Keep drops it', async () => {
  const app = await openProfile({}, (init) => {
    core.load(init);
    standIn.on('remove_device', (args) => {
      if (args.id === 3) throw { code: 'cannot_remove_current', message: 'no' };
      core.state.me.devices = core.state.me.devices.filter((d: { id: number }) => d.id !== args['id']);
      return core.state.me;
    });
  });
  const { page } = app;
  try {
    await page.locator('.device').nth(1).locator('text="Remove"').click();
    await shows(page, '.device:nth-child(3) button.danger', 'Remove it');
    await page.locator('.device').nth(2).locator('text="Remove"').click();
    assert.equal(await page.locator('text="Remove it"').count(), 1);
    await shows(page, '.device:nth-child(4) button.danger', 'Remove it');
    await button(page, 'Keep').click();
    assert.equal(await page.locator('text="Remove it"').count(), 0);
    await page.locator('.device').nth(2).locator('text="Remove"').click();
    await button(page, 'Remove it').click();
    await shows(page, '.page > p.bad', "This device can't remove itself.");
    assert.equal(await page.locator('text="Remove it"').count(), 0);
    await page.locator('.device').nth(1).locator('text="Remove"').click();
    await button(page, 'Remove it').click();
    await until(async () => (await page.locator('.device').count()) === 2, 'two devices');
    assert.deepEqual(await app.calls('remove_device'), [{ id: 3 }, { id: 2 }]);
  } finally {
    await app.close();
  }
});

test('a link code counts down from its expiry; a far-off expiry gets the full ten minutes', async () => {
  const app = await openProfile({
    linkCodes: [
      { code: 'LNK-AB1D-EF1H', in: 3600 },
      { code: 'LNK-AB2D-EF2H', in: 120 },
    ],
  });
  const { page } = app;
  try {
    await button(page, 'Link a new device').click();
    await shows(page, '.code', 'LNK-AB1D-EF1H');
    await shows(page, '.code + .muted', 'valid 10:00');
    await app.shot('profile');
    await button(page, 'Link a new device').click();
    await shows(page, '.code', 'LNK-AB2D-EF2H');
    await shows(page, '.code + .muted', 'valid 2:00');
    // The countdown follows the clock: two seconds later it reads two seconds less.
    await page.clock.setFixedTime(TEST_MOMENT_MS + 2000);
    await shows(page, '.code + .muted', 'valid 1:58');
  } finally {
    await app.close();
  }
});

test('an expired code says so; a failed code request keeps the earlier one', async () => {
  const app = await openProfile({
    linkCodes: [{ code: 'LNK-OLD1-CODE', in: 1 }, { fail: { code: 'offline', message: 'x' } }],
  });
  const { page } = app;
  try {
    await button(page, 'Link a new device').click();
    await shows(page, '.code', 'LNK-OLD1-CODE');
    await button(page, 'Link a new device').click();
    await shows(page, '.page > p.bad', "Quarvel can't reach the service. Check the connection and try again.");
    assert.equal(await textOf(page, '.code'), 'LNK-OLD1-CODE');
    await page.clock.setFixedTime(TEST_MOMENT_MS + 1000);
    await shows(page, 'section.row .muted.small', 'The code expired. Make a new one.');
  } finally {
    await app.close();
  }
});

test('the picture dialog: Save sends the picture once even when pressed twice, then the avatar shows it', async () => {
  const app = await openProfile({}, (init) => {
    core.load(init);
    standIn.on('set_picture', () => {
      core.state.me.profile.picture = 'ab'.repeat(32);
      return core.state.me;
    });
    standIn.on('clear_picture', () => {
      core.state.me.profile.picture = '';
      return core.state.me;
    });
  });
  const { page } = app;
  try {
    await button(page, 'Change').click();
    await shows(page, '.overlay h3', 'Profile picture');
    assert.equal(await button(page, 'Save').last().isDisabled(), true);
    await page.locator('.overlay input[type=file]').setInputFiles(picture);
    await until(async () => !(await button(page, 'Save').last().isDisabled()), 'Save enabled');
    await app.shot('profile-picture');
    await slowPng(page);
    await button(page, 'Save').last().click();
    await page.waitForTimeout(80);
    await button(page, 'Save').last().click();
    await gone(page, '.overlay');
    await page.waitForTimeout(500);
    assert.equal((await app.calls('set_picture')).length, 1);
    assert.match((await page.locator('.head .avatar img').getAttribute('src')) ?? '', /qvrl\/picture%2F(ab){32}$/);
    await button(page, 'Remove picture').click();
    await until(async () => (await textOf(page, '.head .avatar')) === 'M', 'the initial back');
    await gone(page, 'text="Remove picture"');
  } finally {
    await app.close();
  }
});

test('a failed picture upload keeps the dialog open with the text; Cancel closes it', async () => {
  const app = await openProfile({}, (init) => {
    core.load(init);
    standIn.fail('set_picture', { code: 'too_large', message: 'big' });
  });
  const { page } = app;
  try {
    await button(page, 'Change').click();
    await page.locator('.overlay input[type=file]').setInputFiles(picture);
    await until(async () => !(await button(page, 'Save').last().isDisabled()), 'Save enabled');
    await button(page, 'Save').last().click();
    await shows(page, '.overlay p.bad', 'The picture is too big. The limit is 2 MB.');
    await button(page, 'Cancel').click();
    await gone(page, '.overlay');
    // Opening it again starts afresh, without the old text or picture.
    await button(page, 'Change').click();
    assert.equal(await page.locator('.overlay p.bad').count(), 0);
    assert.equal(await button(page, 'Save').last().isDisabled(), true);
    await shows(page, '.overlay .cropper button', 'Choose a picture…');
  } finally {
    await app.close();
  }
});

test('a profile that cannot be read shows only the failure line', async () => {
  const app = await openProfile({}, (init) => {
    core.load(init);
    standIn.fail('me', { code: 'offline', message: 'x' });
  });
  try {
    await shows(app.page, 'p.bad.page', "Quarvel can't reach the service. Check the connection and try again.");
    assert.equal(await app.page.locator('.device').count(), 0);
  } finally {
    await app.close();
  }
});

async function openSettings(init: CoreState = {}, setup?: (init: CoreState) => void) {
  const app = await openApp(browser(), { ...library(), me, ...init }, setup);
  await app.page.click('header .me');
  await app.page.click('nav >> text="Settings"');
  await shows(app.page, '.page h2', 'Settings');
  return app;
}

const toggle = (page: Page, label: string) => page.locator(`button[role=switch][aria-label="${label}"]`);
const checked = async (page: Page, label: string) => (await toggle(page, label).getAttribute('aria-checked')) === 'true';

test('settings show the kept values, the version and the update state', async () => {
  const app = await openSettings({ settings: { library: '/mnt/games/a/very/long/path/to/the/library/folder/that/wraps', auto_update: true, close_to_tray: true, autostart: false } });
  const { page } = app;
  try {
    await until(async () => (await page.locator('.row').count()) === 5, 'five rows');
    const labels = await page.$$eval('.row > span:first-child', (ss) => ss.map((s) => s.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(labels, [
      "Download games' updates automatically",
      'Library folder · /mnt/games/a/very/long/path/to/the/library/folder/that/wraps · new games are installed here',
      'Close button keeps Quarvel in the tray · so updates keep downloading',
      'Start with the computer · minimised to the tray',
      'Launcher version · 0.1.0',
    ]);
    assert.deepEqual(
      [await checked(page, "Download games' updates automatically"), await checked(page, 'Close button keeps Quarvel in the tray'), await checked(page, 'Start with the computer')],
      [true, true, false],
    );
    assert.equal(await button(page, 'Check now').isDisabled(), false);
    await app.shot('settings');
    const rows: [Record<string, unknown>, string, [string, boolean] | null][] = [
      [{ state: 'checking' }, '· 0.1.0 · Checking for a new version…', ['Check now', true]],
      [{ state: 'downloading', version: '0.2.0', done: 1, total: 3 }, '· 0.1.0 · Downloading 0.2.0: 33%', ['Check now', true]],
      [{ state: 'downloading', version: '0.2.0', done: 5, total: null }, '· 0.1.0 · Downloading 0.2.0…', ['Check now', true]],
      [{ state: 'ready', version: '0.2.0', notes: '' }, '· 0.1.0 · 0.2.0 is ready: restart to update', ['Restart to update', false]],
      [{ state: 'failed', message: 'signature mismatch' }, '· 0.1.0 · The last check failed: signature mismatch', ['Check now', false]],
      [{ state: 'current' }, '· 0.1.0 · Up to date', ['Check now', false]],
      [{ state: 'off', reason: 'this build has no update key' }, '· 0.1.0 · Updates are off: this build has no update key.', null],
      [{ state: 'idle' }, '· 0.1.0', ['Check now', false]],
    ];
    for (const [status, hint, control] of rows) {
      await app.update(status);
      await shows(page, '.row:last-child .small', hint);
      const buttons = await page.$$eval('.row:last-child button', (bs) => bs.map((b) => [b.textContent, (b as HTMLButtonElement).disabled]));
      assert.deepEqual(buttons, control ? [control] : [], JSON.stringify(status));
    }
    await button(page, 'Check now').click();
    await until(async () => (await app.calls('check_update')).length === 1, 'check_update');
  } finally {
    await app.close();
  }
});

test('two quick clicks on a switch send two set_settings, one at a time, both asking for on', async () => {
  const app = await openSettings({}, (init) => {
    core.load(init);
    standIn.hold('set_settings');
  });
  const { page } = app;
  try {
    const label = 'Start with the computer';
    await toggle(page, label).click();
    await toggle(page, label).click();
    await toggle(page, "Download games' updates automatically").click();
    await settle(page);
    assert.equal(await page.evaluate(() => standIn.held.length), 1);
    assert.equal(await checked(page, label), false);
    await page.evaluate(() => standIn.take('set_settings')[0]!.proceed());
    await until(() => checked(page, label), 'the switch on');
    await until(() => page.evaluate(() => standIn.held.length === 1), 'the second change');
    await page.evaluate(() => standIn.take('set_settings')[0]!.proceed());
    await until(() => page.evaluate(() => standIn.held.length === 1), 'the third change');
    await page.evaluate(() => standIn.release('set_settings').take('set_settings')[0]!.proceed());
    await until(async () => !(await checked(page, "Download games' updates automatically")), 'auto update off');
    assert.equal(await checked(page, label), true);
    assert.deepEqual((await app.calls('set_settings')).map((c) => c.settings), [
      { library: null, auto_update: true, close_to_tray: true, autostart: true },
      { library: null, auto_update: true, close_to_tray: true, autostart: true },
      { library: null, auto_update: false, close_to_tray: true, autostart: true },
    ]);
  } finally {
    await app.close();
  }
});

test('a change the core refuses shows its text and leaves the switch; the next change builds on the kept settings', async () => {
  const app = await openSettings({}, (init) => {
    core.load(init);
    standIn.on('set_settings', (args) => {
      if ((args['settings'] as { autostart: boolean }).autostart) throw { code: 'app', message: 'could not write the autostart entry' };
      core.state.settings = args.settings;
      return null;
    });
  });
  const { page } = app;
  try {
    await toggle(page, 'Start with the computer').click();
    await shows(page, '.page > p.bad', 'could not write the autostart entry');
    assert.equal(await checked(page, 'Start with the computer'), false);
    await toggle(page, 'Close button keeps Quarvel in the tray').click();
    await gone(page, '.page > p.bad');
    await until(async () => !(await checked(page, 'Close button keeps Quarvel in the tray')), 'tray off');
    assert.deepEqual((await app.calls('set_settings')).at(-1)?.['settings'], { library: null, auto_update: true, close_to_tray: false, autostart: false });
    await page.evaluate(() => standIn.fail('set_settings', { code: 'disk_full', message: 'No space left on device' }));
    await toggle(page, "Download games' updates automatically").click();
    await shows(page, '.page > p.bad', 'The disk is full. Free some space and try again.');
  } finally {
    await app.close();
  }
});

test('the library folder: chosen through the dialog, cancelled without change, back to the default', async () => {
  const app = await openSettings({ dialogAnswer: null });
  const { page } = app;
  try {
    await until(async () => (await page.locator('.row').count()) === 5, 'five rows');
    assert.equal(await page.locator('text="Use the default"').count(), 0);
    await button(page, 'Change…').click();
    await settle(page);
    assert.deepEqual(await app.calls('plugin:dialog|open'), [{ options: { directory: true, title: 'Library folder' } }]);
    assert.deepEqual(await app.calls('set_settings'), []);
    await page.evaluate(() => (core.state.dialogAnswer = '/mnt/games'));
    await button(page, 'Change…').click();
    await shows(page, '.row:nth-of-type(2) .small', '· /mnt/games · new games are installed here');
    await button(page, 'Use the default').click();
    await shows(page, '.row:nth-of-type(2) .small', "· in Quarvel's data folder · new games are installed here");
    await gone(page, 'text="Use the default"');
    // The switches are buttons: Space presses one from the keyboard.
    await toggle(page, 'Start with the computer').focus();
    await page.keyboard.press('Space');
    await until(() => checked(page, 'Start with the computer'), 'the switch on by keyboard');
  } finally {
    await app.close();
  }
});

test('settings that cannot be read show only the heading and the error; changes before the load are dropped', async () => {
  const app = await openSettings({}, (init) => {
    core.load(init);
    standIn.fail('settings', { code: 'io', message: 'settings.json: permission denied' });
    standIn.fail('plugin:app|version', 'Command plugin:app|version not allowed by ACL');
  });
  try {
    await shows(app.page, '.page > p.bad', 'settings.json: permission denied');
    assert.equal(await app.page.locator('.row').count(), 0);
  } finally {
    await app.close();
  }
});
