import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

// Text from the core or the service is never read as mark-up: no source of
// the interface may hand text to the HTML parser.
const SOURCES = new URL('../../src', import.meta.url).pathname;
const MARKUP_SINKS = /\{@html|innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

it('no source of the interface inserts text as mark-up', () => {
  const sources = files(SOURCES).filter((path) => /\.(svelte|ts)$/.test(path));
  expect(sources.length).toBeGreaterThan(10);
  const offenders = sources.filter((path) => MARKUP_SINKS.test(readFileSync(path, 'utf8')));
  expect(offenders).toEqual([]);
});
