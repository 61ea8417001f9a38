import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['{sdk,engine,screens,platform,conf-engine}/**/*.test.{ts,tsx}'],
    environment: 'node',
    testTimeout: 60_000,
    // Set-up starts local services (the regtest node, a local Ethereum chain,
    // chromium), which take longer than the default on a loaded machine.
    hookTimeout: 120_000,
    globalSetup: ['test-support/build-once.ts'],
  },
});
