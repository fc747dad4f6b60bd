import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The build output is compiled into the agent (the build passes --outDir); the page is
// served from the agent's own scheme, so every file stays a separate, hashed asset.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
