// The one module that talks to the core: command wrappers, event
// subscriptions, image addresses and the error normaliser. It keeps no state
// and catches nothing; callers turn failures into text.
import { pageInterface, type FrameworkEvent } from './page';
import type {
  Account,
  Catalog,
  CodeInfo,
  CoreEvent,
  ErrorRecord,
  IssuedCode,
  Me,
  Queue,
  Settings,
  Statuses,
  UpdateStatus,
  UsernameCheck,
} from './types';

function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return pageInterface().invoke(cmd, args) as Promise<T>;
}

export const backend = {
  startupError: () => invoke<ErrorRecord | null>('startup_error'),
  account: () => invoke<Account>('account'),
  checkCode: (code: string) => invoke<CodeInfo>('check_code', { code }),
  checkUsername: (name: string, invite?: string | null) =>
    invoke<UsernameCheck>('check_username', { name, invite: invite ?? null }),
  register: (invite: string, username: string) => invoke<unknown>('register', { invite, username }),
  redeem: (code: string) => invoke<unknown>('redeem', { code }),
  me: () => invoke<Me>('me'),
  rename: (username: string) => invoke<Me>('rename', { username }),
  renameDevice: (name: string) => invoke<Me>('rename_device', { name }),
  setPicture: (bytes: ArrayLike<number>) => invoke<Me>('set_picture', { image: Array.from(bytes) }),
  clearPicture: () => invoke<Me>('clear_picture'),
  linkCode: () => invoke<IssuedCode>('link_code'),
  removeDevice: (id: number) => invoke<Me>('remove_device', { id }),
  settings: () => invoke<Settings>('settings'),
  setSettings: (settings: Settings) => invoke<unknown>('set_settings', { settings }),
  catalog: () => invoke<Catalog | null>('catalog'),
  refreshCatalog: () => invoke<unknown>('refresh_catalog'),
  statuses: () => invoke<Statuses>('statuses'),
  queue: () => invoke<Queue>('queue'),
  install: (game: string) => invoke<unknown>('install', { game }),
  pause: () => invoke<unknown>('pause'),
  resume: () => invoke<unknown>('resume'),
  play: (game: string) => invoke<unknown>('play', { game }),
  stop: (game: string) => invoke<unknown>('stop', { game }),
  verify: (game: string) => invoke<number>('verify', { game }),
  uninstall: (game: string) => invoke<unknown>('uninstall', { game }),
  latestNotes: (game: string) => invoke<string>('latest_notes', { game }),
  openFolder: (game: string) => invoke<unknown>('open_folder', { game }),
  updateStatus: () => invoke<UpdateStatus>('update_status'),
  checkUpdate: () => invoke<unknown>('check_update'),
  restartToUpdate: () => invoke<unknown>('restart_to_update'),
};

export type Backend = typeof backend;

export type ListenTarget = string | { kind: string; label?: string };

export interface ListenOptions {
  target?: ListenTarget;
}

export type Unlisten = () => Promise<void>;

export async function unlisten(event: string, eventId: number): Promise<void> {
  pageInterface().dropListener(event, eventId);
  await invoke<unknown>('plugin:event|unlisten', { event, eventId });
}

export async function listen(
  event: string,
  handler: (value: FrameworkEvent) => void,
  options?: ListenOptions,
): Promise<Unlisten> {
  const given = options?.target;
  const target =
    given === undefined
      ? { kind: 'Any' }
      : typeof given === 'string'
        ? { kind: 'AnyLabel', label: given }
        : given;
  const page = pageInterface();
  const handlerId = page.registerCallback(handler, false);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target, handler: handlerId });
  } catch (failure) {
    // Nothing will ever be delivered to a listener the framework refused.
    page.dropCallback(handlerId);
    throw failure;
  }
  return () => unlisten(event, eventId);
}

export type Stop = () => Promise<void>;

function subscribe<T>(event: string, handler: (payload: T) => void, onReady?: () => void): Stop {
  // A failed registration leaves nothing to stop and never calls onReady.
  const registration = listen(event, (value) => handler(value.payload as T)).catch(() => null);
  void registration.then((stop) => {
    if (stop) onReady?.();
  });
  return async () => {
    const stop = await registration;
    if (stop) await stop();
  };
}

/** Follows the launcher's events; onReady runs once the listener is in place. */
export function subscribeCore(handler: (payload: CoreEvent) => void, onReady?: () => void): Stop {
  return subscribe('core', handler, onReady);
}

/** Follows the self-update status; onReady runs once the listener is in place. */
export function subscribeUpdate(handler: (payload: UpdateStatus) => void, onReady?: () => void): Stop {
  return subscribe('update', handler, onReady);
}

const IMAGE_SCHEME = 'qvrl';

export function pictureUrl(name: string): string {
  return pageInterface().convertPath(`picture/${name}`, IMAGE_SCHEME);
}

export function assetUrl(name: string): string {
  return pageInterface().convertPath(`asset/${name}`, IMAGE_SCHEME);
}

export function normalizeError(value: unknown): ErrorRecord {
  if (typeof value === 'object' && value !== null && 'code' in value && 'message' in value) {
    return { code: String(value.code), message: String(value.message) };
  }
  return { code: 'unknown', message: String(value) };
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export interface DialogOptions {
  directory?: boolean;
  title?: string;
  [key: string]: unknown;
}

export function openDialog(options: DialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', { options });
}
