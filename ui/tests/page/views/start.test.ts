// Root view, start states, onboarding and the blocked profile page.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { beforeAll, test } from 'vitest';
import { useBrowser } from '../launch';
import { makePng } from '../png';
import { openApp, shows, until, textOf, settle, slowPng } from './app';
import { profile } from './fixtures';

const browser = useBrowser();
let picture: string;
beforeAll(async () => {
  picture = join(tmpdir(), `quarvel-view-picture-${process.pid}.png`);
  await writeFile(picture, makePng(300, 200, (x, y) => [200 - y / 2, 90 + x / 4, 60]));
});

test('a core that did not start shows its message and never reads the account', async () => {
  const app = await openApp(browser(), {
    startupError: { code: 'bad_file', message: 'settings.json: expected a value at line 3' },
  });
  try {
    await shows(app.page, 'h2', 'Quarvel could not start');
    assert.equal(await textOf(app.page, '.reason'), 'settings.json: expected a value at line 3');
    await app.shot('start-failure');
    assert.equal(await textOf(app.page, '.card .muted'), 'Fix the problem above, then start Quarvel again.');
    await app.emit({ event: 'account' });
    await settle(app.page);
    assert.deepEqual(await app.calls('account'), []);
    assert.equal(await app.page.locator('button').count(), 0);
  } finally {
    await app.close();
  }
});

test('until the first answers only the background shows; "unknown" connects until an event brings the shell', async () => {
  const app = await openApp(browser(), { account: { state: 'unknown' } }, (init) => {
    core.load(init);
    standIn.hold('startup_error');
  });
  try {
    await until(() => app.page.evaluate(() => standIn.held.length === 1), 'the first load');
    assert.equal(await app.page.locator('#app').innerText(), '');
    await app.page.evaluate(() => standIn.release('startup_error').take('startup_error')[0]!.proceed());
    await shows(app.page, 'h2', 'Connecting to Quarvel');
    assert.equal(
      await textOf(app.page, '.card .muted'),
      "Quarvel can't reach the service yet. It keeps trying by itself, so you can leave this window open.",
    );
    assert.equal(await app.page.locator('.spinner[aria-hidden="true"]').count(), 1);
    await app.shot('connecting');
    await app.page.evaluate((p) => core.setAccount({ state: 'signed_in', profile: p }), profile);
    await shows(app.page, 'header .mark', 'QUARVEL');
    await shows(app.page, 'header .me', 'M mira');
    assert.deepEqual(app.problems(), []);
  } finally {
    await app.close();
  }
});

test('a failing account read shows the failure page until a later load succeeds', async () => {
  const app = await openApp(browser(), {}, (init) => {
    core.load(init);
    standIn.fail('account', 'Command account not allowed by ACL');
  });
  try {
    await shows(app.page, '.reason', 'Command account not allowed by ACL');
    await app.page.evaluate(() => standIn.on('account', () => JSON.parse(JSON.stringify(core.state.account))));
    await app.emit({ event: 'account' });
    await shows(app.page, 'header .mark', 'QUARVEL');
  } finally {
    await app.close();
  }
});

test('joining with an invite: a taken name, a free name, registration, a picture sent once, then the shell', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } }, (init) => {
    core.load(init);
    standIn.on('check_code', (args) => ({ kind: args.code === 'qvr-ab12-cd34' ? 'invite' : 'link', usable: true }));
    standIn.on('check_username', (args) =>
      args.name === 'taken' ? { available: false, reason: 'taken' } : { available: true, reason: null },
    );
    standIn.on('register', (args) => {
      const p = { uid: 'u9', username: args.username, picture: '' };
      core.setAccount({ state: 'signed_in', profile: p });
      return p;
    });
    standIn.on('set_picture', () => {
      core.state.account.profile.picture = 'b'.repeat(64);
      core.emit({ event: 'account' });
      return { profile: core.state.account.profile, devices: [] };
    });
  });
  const { page } = app;
  try {
    await shows(page, '.n', '1 / 3');
    await shows(page, 'h2', 'Welcome to Quarvel');
    assert.equal(await page.getAttribute('input.code', 'placeholder'), 'QVR-XXXX-XXXX');
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    await page.fill('input.code', '   ');
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    // Typed in lower case with blanks around: sent trimmed, case kept.
    await page.fill('input.code', '  qvr-ab12-cd34 ');
    await app.shot('onboarding-invite');
    await page.keyboard.press('Enter');
    await shows(page, 'h2', 'Pick a username');
    assert.deepEqual(await app.calls('check_code'), [{ code: 'qvr-ab12-cd34' }]);
    assert.equal(await textOf(page, '.n'), '2 / 3');

    await page.fill('input[aria-label=Username]', 'taken');
    await shows(page, 'form p', '✗ That name is taken');
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    await page.fill('input[aria-label=Username]', ' nova ');
    await shows(page, 'form p', '✓ available');
    assert.deepEqual((await app.calls('check_username')).at(-1), { name: ' nova ', invite: 'qvr-ab12-cd34' });
    await app.shot('onboarding-username');
    await page.click('button[type=submit]');
    // The account event reaches the root before the register answer: the flow moves to the picture, not away.
    await shows(page, 'h2', 'Profile picture');
    assert.deepEqual(await app.calls('register'), [{ invite: 'qvr-ab12-cd34', username: ' nova ' }]);
    assert.equal(await textOf(page, '.n'), '3 / 3');

    await page.locator('input[type=file]').setInputFiles(picture);
    await until(async () => (await page.locator('.frame').count()) === 1, 'the picture to load');
    await app.shot('onboarding-picture');
    // A second press after the first has disabled the button sends nothing more.
    await slowPng(page);
    await page.click('text=Done');
    await settle(page);
    await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Done')?.click());
    await until(async () => (await page.locator('header').count()) === 1, 'the shell');
    const sent = await app.calls('set_picture');
    assert.equal(sent.length, 1);
    assert.deepEqual((sent[0]?.['image'] as number[]).slice(0, 4), [137, 80, 78, 71]);
  } finally {
    await app.close();
  }
});

test('a link code typed at the invite step links directly; the link step has no counter', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } }, (init) => {
    core.load(init);
    standIn.on('check_code', () => ({ kind: 'link', usable: true }));
    standIn.on('redeem', () => {
      core.setAccount({ state: 'signed_in', profile: { uid: 'u1', username: 'mira', picture: '' } });
      return core.state.account.profile;
    });
  });
  const { page } = app;
  try {
    await page.fill('input.code', 'LNK-7Q2M-K4XD');
    await page.click('button[type=submit]');
    await until(async () => (await page.locator('header').count()) === 1, 'the shell');
    assert.deepEqual(await app.calls('redeem'), [{ code: 'LNK-7Q2M-K4XD' }]);
    assert.deepEqual(await app.calls('register'), []);
  } finally {
    await app.close();
  }
});

test('the link step: failures show under the field, the code stays, a redeemed code brings the shell', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } }, (init) => {
    core.load(init);
    let tries = 0;
    standIn.on('redeem', () => {
      tries += 1;
      if (tries === 1) throw { code: 'code_unusable', message: 'gone' };
      core.setAccount({ state: 'signed_in', profile: { uid: 'u1', username: 'mira', picture: '' } });
      return core.state.account.profile;
    });
  });
  const { page } = app;
  try {
    await page.click('text=I already have a profile →');
    await shows(page, 'h2', 'Link this device');
    assert.equal(await page.locator('.n').count(), 0);
    assert.equal(await page.getAttribute('input.code', 'placeholder'), 'LNK-XXXX-XXXX');
    await page.fill('input.code', 'LNK-AAAA-BBBB');
    await page.click('button[type=submit]');
    await shows(page, 'form .bad', "This code doesn't work. It may be mistyped, already used or expired.");
    assert.equal(await page.inputValue('input.code'), 'LNK-AAAA-BBBB');
    assert.deepEqual(await app.calls('check_code'), []);
    await page.click('button[type=submit]');
    await until(async () => (await page.locator('header').count()) === 1, 'the shell');
  } finally {
    await app.close();
  }
});

test('an unusable invite shows the code_unusable text; a register failure stays until the next attempt', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } }, (init) => {
    core.load(init);
    standIn.on('check_code', (args) => ({ kind: 'invite', usable: args.code !== 'QVR-DEAD-DEAD' }));
    standIn.on('check_username', () => ({ available: true, reason: null }));
    standIn.fail('register', { code: 'username_taken', message: 'taken' });
  });
  const { page } = app;
  try {
    await page.fill('input.code', 'QVR-DEAD-DEAD');
    await page.click('button[type=submit]');
    await shows(page, 'form .bad', "This code doesn't work. It may be mistyped, already used or expired.");
    await page.fill('input.code', 'QVR-GOOD-0001');
    await page.click('button[type=submit]');
    await page.fill('input[aria-label=Username]', 'nova');
    await shows(page, 'form p', '✓ available');
    await page.click('button[type=submit]');
    await shows(page, 'form > p:nth-of-type(2)', 'That name is taken');
    // Back for another code: the error and the name are kept, the name is looked up again with the new invite.
    await page.click('text=← Another code');
    await page.fill('input.code', 'QVR-GOOD-0002');
    await page.click('button[type=submit]');
    await shows(page, 'h2', 'Pick a username');
    assert.equal(await page.inputValue('input[aria-label=Username]'), 'nova');
    assert.equal(await textOf(page, 'form > p:nth-of-type(2)'), 'That name is taken');
    await until(async () => (await app.calls('check_username')).some((c) => c.invite === 'QVR-GOOD-0002'), 'a new look-up');
  } finally {
    await app.close();
  }
});

test('a removed device sees its page, switches to the banned texts in place and links again with a code', async () => {
  const app = await openApp(browser(), { account: { state: 'removed' } }, (init) => {
    core.load(init);
    standIn.on('redeem', (args) => {
      if (args.code !== 'REC-GOOD-CODE') throw { code: 'code_unusable', message: '' };
      core.setAccount({ state: 'signed_in', profile: { uid: 'u1', username: 'mira', picture: '' } });
      return null;
    });
  });
  const { page } = app;
  try {
    await shows(page, 'h2', 'This device was removed');
    await app.shot('blocked-removed');
    assert.equal(
      await textOf(page, '.card > p.muted'),
      'It was removed from your profile. Link it again with a link code from another of your devices (LNK-…), or a recovery code (REC-…).',
    );
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    await page.fill('input.code', 'rec-typed-kept');
    await app.page.evaluate(() => core.setAccount({ state: 'banned' }));
    await shows(page, 'h2', 'Your profile is banned');
    assert.equal(
      await textOf(page, '.card > p.muted'),
      "Quarvel can't sign in while the ban lasts. If it is lifted, ask for a recovery code (REC-…) and enter it here.",
    );
    assert.equal(await page.inputValue('input.code'), 'rec-typed-kept');
    await app.shot('blocked-banned');
    await page.click('button[type=submit]');
    await shows(page, 'form .bad', "This code doesn't work. It may be mistyped, already used or expired.");
    assert.equal(await page.locator('button[type=submit]').isDisabled(), false);
    await page.fill('input.code', 'REC-GOOD-CODE');
    await page.click('button[type=submit]');
    await until(async () => (await page.locator('header').count()) === 1, 'the shell');
  } finally {
    await app.close();
  }
});

test('while onboarding runs, an account of another state leaves the flow on screen', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } });
  try {
    await shows(app.page, 'h2', 'Welcome to Quarvel');
    for (const state of ['unknown', 'removed', 'banned']) {
      await app.page.evaluate((s) => core.setAccount({ state: s }), state);
      await settle(app.page);
      assert.equal(await textOf(app.page, 'h2'), 'Welcome to Quarvel');
    }
  } finally {
    await app.close();
  }
});

test('Done without a chosen picture finishes without a request; the shell comes once the flow is done', async () => {
  const app = await openApp(browser(), { account: { state: 'no_profile' } }, (init) => {
    core.load(init);
    standIn.on('check_code', () => ({ kind: 'invite', usable: true }));
    standIn.on('check_username', () => ({ available: true, reason: null }));
    // The register answer comes after the account event: the flow waits at the picture step.
    standIn.on('register', (args) => {
      core.setAccount({ state: 'signed_in', profile: { uid: 'u2', username: args['username'], picture: '' } });
      return core.state['account'].profile;
    });
  });
  const { page } = app;
  try {
    await page.fill('input.code', 'QVR-AAAA-BBBB');
    await page.click('button[type=submit]');
    await page.fill('input[aria-label=Username]', 'nova');
    await shows(page, 'form p', '✓ available');
    await page.click('button[type=submit]');
    await shows(page, 'h2', 'Profile picture');
    await settle(page);
    assert.equal(await textOf(page, 'h2'), 'Profile picture');
    await page.click('button:text-is("Done")');
    await until(async () => (await page.locator('header').count()) === 1, 'the shell');
    await shows(page, 'header .me', 'N nova');
    assert.deepEqual(await app.calls('set_picture'), []);
  } finally {
    await app.close();
  }
});
