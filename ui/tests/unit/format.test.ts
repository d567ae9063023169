import { describe, expect, it } from 'vitest';
import {
  errorText,
  errorTexts,
  formatClock,
  formatDate,
  formatDay,
  formatPlaytime,
  formatSize,
  INVITE_TEXT,
  linkCodeExpiry,
  percentOf,
  playErrorText,
  usernameErrorText,
  usernameReasonText,
} from '../../src/lib/format';

// A zone with daylight-saving changes, so that calendar days of 23 and 25 hours occur.
process.env['TZ'] = 'Europe/Berlin';

const seconds = (date: Date): number => date.getTime() / 1000;

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1250, '1.3 KB'],
    [9999, '10.0 KB'],
    [10_000, '10 KB'],
    [10_500, '11 KB'],
    [999_500, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [1_050_000, '1.1 MB'],
    [1_234_567, '1.2 MB'],
    [2_500_000_000, '2.5 GB'],
    [5e15, '5000 TB'],
  ])('%d bytes', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

it.each([
  [1, 3, 33],
  [2, 3, 66],
  [3, 3, 100],
  [5, 0, 0],
  [7, 5, 140],
])('percentOf(%d, %d) = %d', (done, total, percent) => {
  expect(percentOf(done, total)).toBe(percent);
});

it.each([
  [-3, '0:00'],
  [0, '0:00'],
  [5, '0:05'],
  [59.9, '0:59'],
  [65, '1:05'],
  [600, '10:00'],
  [3725, '62:05'],
  [Number.NaN, '0:00'],
])('formatClock(%d) = %s', (value, text) => {
  expect(formatClock(value)).toBe(text);
});

it.each([
  [1590, 1590],
  [1600, 1600],
  [1601, 1600],
  [1000, 1600],
  [900, 1600],
])('linkCodeExpiry(%d, now 1000) = %d', (expiresAt, moment) => {
  expect(linkCodeExpiry(expiresAt, 1000)).toBe(moment);
});

describe('formatDate and formatDay', () => {
  const now = seconds(new Date(2026, 2, 15, 14, 30));
  const midnight = seconds(new Date(2026, 2, 15));
  it.each([
    [seconds(new Date(2026, 2, 5, 9)), 'Mar 5'],
    [seconds(new Date(2023, 11, 31, 23, 59)), 'Dec 31, 2023'],
    [seconds(new Date(2027, 0, 1, 0, 0)), 'Jan 1, 2027'],
  ])('formatDate(%d)', (time, text) => {
    expect(formatDate(time, now)).toBe(text);
  });
  it.each([
    [midnight + 1, 'today'],
    [now + 86_400 * 3, 'today'],
    [midnight - 1, 'yesterday'],
    [seconds(new Date(2026, 2, 14)), 'yesterday'],
    [seconds(new Date(2026, 2, 13, 23, 59, 59)), 'Mar 13'],
  ])('formatDay(%d)', (time, text) => {
    expect(formatDay(time, now)).toBe(text);
  });
  it('after the change to summer time, yesterday is the whole 23-hour day before', () => {
    const after = seconds(new Date(2026, 2, 30, 10));
    expect(new Date(2026, 2, 30).getTime() - new Date(2026, 2, 29).getTime()).toBe(23 * 3600 * 1000);
    expect(formatDay(seconds(new Date(2026, 2, 29, 0, 30)), after)).toBe('yesterday');
    expect(formatDay(seconds(new Date(2026, 2, 28, 23, 30)), after)).toBe('Mar 28');
  });
  it('after the change to winter time, yesterday is the whole 25-hour day before', () => {
    const after = seconds(new Date(2026, 9, 26, 10));
    expect(formatDay(seconds(new Date(2026, 9, 25, 0, 10)), after)).toBe('yesterday');
  });
});

it.each([
  [0, 'Not played yet'],
  [-5, 'Not played yet'],
  [1, 'Played 1 min'],
  [30, 'Played 1 min'],
  [150, 'Played 2 min'],
  [3599, 'Played 59 min'],
  [3600, 'Played 1 h'],
  [7199, 'Played 1 h'],
  [9000, 'Played 2 h'],
])('formatPlaytime(%d) = %s', (value, text) => {
  expect(formatPlaytime(value)).toBe(text);
});

describe('error texts', () => {
  it('has the 18 codes', () => {
    expect(Object.keys(errorTexts)).toHaveLength(18);
  });
  it('writes the example code of bad_code in the form of a user code', () => {
    expect(errorTexts['bad_code']).toMatch(
      /^This doesn't look like a code\. Codes look like [A-Z]{3}-[A-Z0-9]{4}-[A-Z0-9]{4}\.$/,
    );
  });
  it.each([
    [{ code: 'offline', message: 'anything' }, "Quarvel can't reach the service. Check the connection and try again."],
    [{ code: 'path_too_long', message: 'the path is too long' }, 'the path is too long'],
    [{ code: 'code_unusable', message: '' }, "This code doesn't work. It may be mistyped, already used or expired."],
    [{ code: 'unverified', message: 'x' }, 'This update could not be verified.'],
    [{ code: 'update_failed', message: 'the update could not be installed: disk' }, 'the update could not be installed: disk'],
    [{ code: 'constructor', message: 'own words' }, 'own words'],
    [{ code: 'unknown', message: '' }, ''],
  ])('errorText(%o)', (record, text) => {
    expect(errorText(record)).toBe(text);
  });
  it.each([
    [{ code: 'running', message: 'runs' }, null],
    [{ code: 'busy', message: 'x' }, 'Quarvel is busy with this game. Try again in a moment.'],
  ])('playErrorText(%o)', (record, text) => {
    expect(playErrorText(record)).toBe(text);
  });
  it.each([
    ['too_short', 'At least 3 characters'],
    ['too_long', 'At most 16 characters'],
    ['bad_character', 'Only letters, digits, _ and -'],
    ['reserved', 'That name is reserved'],
    ['taken', 'That name is taken'],
    ['profane', "That name can't be used"],
    ['', "That name can't be used"],
    [null, "That name can't be used"],
    ['toString', "That name can't be used"],
  ])('usernameReasonText(%s)', (reason, text) => {
    expect(usernameReasonText(reason)).toBe(text);
  });
  it.each([
    [{ code: 'unauthorized', message: 'sign in' }, true, INVITE_TEXT],
    [{ code: 'unauthorized', message: 'sign in' }, false, 'sign in'],
    [{ code: 'offline', message: 'x' }, true, "Quarvel can't reach the service. Check the connection and try again."],
  ])('usernameErrorText(%o, invite %s)', (record, invite, text) => {
    expect(usernameErrorText(record, invite)).toBe(text);
  });
});
