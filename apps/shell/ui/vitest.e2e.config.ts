import { defineConfig } from 'vitest/config';
import { scaled } from './e2e/webdriver';

// The end-to-end tests: the real agent in WebKitGTK under WebKitWebDriver, one
// scenario at a time. Started by e2e/run.sh, which provides the display, the D-Bus
// session and the environment (KV_BIN_DIR, KV_SHOTS_DIR, KV_E2E_WORK; CTest adds
// KV_TIMEOUT_SCALE in the sanitizer builds).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: scaled(60000),
    hookTimeout: scaled(60000),
  },
});
