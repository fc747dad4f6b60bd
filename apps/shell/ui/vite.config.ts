/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The build output is compiled into the agent (the build passes --outDir); the page is
// served from the agent's own scheme, so every file stays a separate, hashed asset.
// Unit tests run in jsdom against the mocked bridge (src/testing/); the end-to-end
// tests have their own configuration (vitest.e2e.config.ts).
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
