import type { UpdateStatus } from '../lib/types';

/** The version row's text for a self-update status; empty when there is nothing to say. */
export function updateLine(status: UpdateStatus): string {
  switch (status.state) {
    case 'off':
      return `Updates are off: ${status.reason}.`;
    case 'checking':
      return 'Checking for a new version…';
    case 'current':
      return 'Up to date';
    case 'downloading':
      if (status.total !== null && status.total !== undefined && status.total !== 0) {
        return `Downloading ${status.version}: ${Math.floor((status.done / status.total) * 100)}%`;
      }
      return `Downloading ${status.version}…`;
    case 'ready':
      return `${status.version} is ready: restart to update`;
    case 'failed':
      return `The last check failed: ${status.message}`;
    default:
      return '';
  }
}

/** Whether the version row shows "Check now": null for none, else whether it is enabled. */
export function checkButton(status: UpdateStatus): boolean | null {
  switch (status.state) {
    case 'off':
    case 'ready':
      return null;
    case 'checking':
    case 'downloading':
      return false;
    default:
      return true;
  }
}
