// How sizes, percentages, durations, dates, play time and failures are
// written, everywhere in the interface.
import type { ErrorRecord } from './types';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
/** Seconds for which a link code is good. */
export const LINK_CODE_LIFETIME = 600;

export const errorTexts: Readonly<Record<string, string>> = Object.freeze({
  offline: "Quarvel can't reach the service. Check the connection and try again.",
  code_unusable: "This code doesn't work. It may be mistyped, already used or expired.",
  bad_code: "This doesn't look like a code. Codes look like QVR-7K2M-9XPD.",
  wrong_code_kind: 'This code is for something else.',
  banned: 'This profile is banned.',
  username_taken: 'That name is taken',
  rate_limited: 'Too many tries. Wait a minute and try again.',
  bad_image: "Quarvel can't read this picture. Use a PNG, JPEG or WebP.",
  image_too_small: 'The picture must be at least 64 × 64 pixels.',
  too_large: 'The picture is too big. The limit is 2 MB.',
  cannot_remove_current: "This device can't remove itself.",
  damaged: "Some of the game's files are missing or damaged. Verify files in the ⚙ menu repairs them.",
  unverified: 'This update could not be verified.',
  busy: 'Quarvel is busy with this game. Try again in a moment.',
  running: 'The game is running.',
  unavailable: 'There is no build of this game for this computer.',
  not_installed: "The game isn't installed.",
  disk_full: 'The disk is full. Free some space and try again.',
});

export const usernameReasons: Readonly<Record<string, string>> = Object.freeze({
  too_short: 'At least 3 characters',
  too_long: 'At most 16 characters',
  bad_character: 'Only letters, digits, _ and -',
  reserved: 'That name is reserved',
  taken: 'That name is taken',
});

export const FALLBACK_REASON_TEXT = "That name can't be used";
export const INVITE_TEXT = "This invite code doesn't work any more. Go back and enter another one.";

function lookup(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

export function formatSize(bytes: number): string {
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && bytes / 1000 ** unit >= 1000) unit++;
  const scale = 1000 ** unit;
  const value = bytes / scale;
  // Tenths are taken from the byte count in one division, so that 1,050,000
  // bytes round to 1.1 MB and not through a drifted 1.0499….
  const text =
    unit > 0 && value < 10 ? (Math.round((bytes * 10) / scale) / 10).toFixed(1) : String(Math.round(value));
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function percentOf(done: number, total: number): number {
  return total > 0 ? Math.floor((done * 100) / total) : 0;
}

export function formatClock(seconds: number): string {
  let t = Math.floor(seconds);
  if (!Number.isFinite(t) || t < 0) t = 0;
  return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}`;
}

export function linkCodeExpiry(expiresAt: number, now: number): number {
  const remaining = expiresAt - now;
  return remaining > 0 && remaining <= LINK_CODE_LIFETIME ? now + remaining : now + LINK_CODE_LIFETIME;
}

function clockNow(): number {
  return Date.now() / 1000;
}

function localDate(seconds: number): Date {
  return new Date(seconds * 1000);
}

export function formatDate(time: number, now: number = clockNow()): string {
  const date = localDate(time);
  const text = `${MONTHS[date.getMonth()]} ${date.getDate()}`;
  if (date.getFullYear() === localDate(now).getFullYear()) return text;
  return `${text}, ${String(date.getFullYear()).padStart(4, '0')}`;
}

export function formatDay(time: number, now: number = clockNow()): string {
  const today = localDate(now);
  today.setHours(0, 0, 0, 0);
  if (time * 1000 >= today.getTime()) return 'today';
  // One calendar day back, not 86,400 s: a day around a clock change is 23 or 25 hours.
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (time * 1000 >= yesterday.getTime()) return 'yesterday';
  return formatDate(time, now);
}

export function formatPlaytime(seconds: number): string {
  if (!(seconds > 0)) return 'Not played yet';
  if (seconds < 3600) return `Played ${Math.max(1, Math.floor(seconds / 60))} min`;
  return `Played ${Math.floor(seconds / 3600)} h`;
}

export function errorText(error: ErrorRecord): string {
  return lookup(errorTexts, error.code) ?? error.message;
}

/** Nothing for a game that already runs: starting it again is not reported. */
export function playErrorText(error: ErrorRecord): string | null {
  return error.code === 'running' ? null : errorText(error);
}

export function usernameReasonText(reason: string | null | undefined): string {
  return lookup(usernameReasons, reason ?? '') ?? FALLBACK_REASON_TEXT;
}

export function usernameErrorText(error: ErrorRecord, inviteGiven: boolean): string {
  if (inviteGiven && error.code === 'unauthorized') return INVITE_TEXT;
  return errorText(error);
}

/** Moves the keyboard focus to the element as it is placed in the page. */
export function focusOnMount(element: HTMLElement, enabled = true): void {
  if (enabled) element.focus();
}
