// The records that cross from the core to the page, as the page reads them.

export interface ErrorRecord {
  code: string;
  message: string;
}

export interface Game {
  id: string;
  title: string;
  description: string;
  sort?: unknown;
  cover: string;
  banner: string;
  icon?: unknown;
  builds?: unknown;
}

export interface Catalog {
  games: Game[];
}

export interface Profile {
  uid: string;
  username: string;
  picture: string;
}

export interface Device {
  id: number;
  name: string;
  created_at: number;
  last_seen_at: number;
  current: boolean;
}

export interface Me {
  profile: Profile;
  devices: Device[];
}

export interface CodeInfo {
  kind: string;
  usable: boolean;
}

export interface UsernameCheck {
  available: boolean;
  reason?: string | null;
}

export interface IssuedCode {
  code: string;
  expires_at: number;
}

export interface Settings {
  library: string | null;
  auto_update: boolean;
  close_to_tray: boolean;
  autostart: boolean;
}

export type Account =
  | { state: 'unknown' }
  | { state: 'no_profile' }
  | { state: 'signed_in'; profile: Profile }
  | { state: 'removed' }
  | { state: 'banned' };

export interface Installed {
  version: string;
  size: number;
  installed_at: number;
  playtime: number;
  last_played: number | null;
  folder: string;
  notes: string;
}

export interface GameStatus {
  installed: Installed | null;
  latest: string | null;
  queued: boolean;
  progress: [number, number] | null;
  ready: string | null;
  running: boolean;
  unverified: string | null;
}

export type Statuses = Record<string, GameStatus>;

export interface Queue {
  games: string[];
  paused: boolean;
}

export type UpdateStatus =
  | { state: 'off'; reason: string }
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'current' }
  | { state: 'downloading'; version: string; done: number; total: number | null }
  | { state: 'ready'; version: string; notes: string }
  | { state: 'failed'; message: string };

export type CoreEvent =
  | { event: 'account' }
  | { event: 'catalog' }
  | { event: 'queue' }
  | { event: 'progress'; game: string; done: number; total: number }
  | { event: 'ready'; game: string; version: string }
  | { event: 'installed'; game: string; version: string }
  | { event: 'uninstalled'; game: string }
  | { event: 'failed'; game: string; error: string }
  | { event: 'disk_full'; game: string; message: string }
  | { event: 'offline' }
  | { event: 'online' }
  | { event: 'started'; game: string }
  | { event: 'exited'; game: string; played: number };
