import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['{sdk,engine,screens,platform,conf-engine}/**/*.test.{ts,tsx}'],
    environment: 'node',
    testTimeout: 60_000,
    globalSetup: ['test-support/build-once.ts'],
  },
});
