import { formatSize } from '../lib/format';

const NEEDED_FREE = /(\d+) bytes needed, (\d+) free/;

/** The disk-full banner's sentence: sizes when the core's own check wrote them, else its message. */
export function diskFullText(title: string, message: string): string {
  const match = NEEDED_FREE.exec(message);
  if (match) {
    const needed = formatSize(Number(match[1]));
    const free = formatSize(Number(match[2]));
    return `${title} needs ${needed} and the disk has ${free} free.`;
  }
  return `${title} can't download: ${message}`;
}
