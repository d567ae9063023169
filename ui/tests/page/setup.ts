// Global set-up of the page tests: builds the page from the present sources
// (as the product's build does, into a folder of its own, so that ui/dist is
// left as it is) and the component harness, and serves both on 127.0.0.1.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import type { TestProject } from 'vitest/node';
import { startServer } from './server';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '../..');

declare module 'vitest' {
  export interface ProvidedContext {
    pageServer: string;
    /** The folder of the page built for this run. */
    pageBuild: string;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const work = await mkdtemp(join(tmpdir(), 'quarvel-ui-page-'));
  const harness = join(work, 'harness');
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, 'harness'),
    base: '/harness/',
    plugins: [svelte({ configFile: join(ui, 'svelte.config.js') })],
    build: { outDir: harness, emptyOutDir: true, modulePreload: { polyfill: false }, assetsInlineLimit: 0 },
  });
  const page = join(work, 'page');
  await build({ configFile: join(ui, 'vite.config.ts'), root: ui, logLevel: 'warn', build: { outDir: page } });
  const { server, url } = await startServer({ page, harness, fixtures: join(here, 'fixtures') });
  project.provide('pageServer', url);
  project.provide('pageBuild', page);
  return async () => {
    await new Promise<void>((done) => server.close(() => done()));
    await rm(work, { recursive: true, force: true });
  };
}
