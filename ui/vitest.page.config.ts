import { defineConfig } from 'vitest/config';

// Page tests: each file drives Debian's Chromium against the component
// harness or the built page, served on 127.0.0.1 by the global set-up.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    globalSetup: ['tests/page/setup.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 4,
  },
});
