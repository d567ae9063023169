import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

// Unit tables run in Node with Svelte's client runtime, so that the stores'
// reactive fields behave as they do in the page.
export default mergeConfig(
  viteConfig,
  defineConfig({
    resolve: { conditions: ['browser'] },
    test: {
      include: ['tests/unit/**/*.test.ts'],
      environment: 'node',
    },
  }),
);
