// The page tests: the built pages in Debian's Chromium (headless), with a
// stand-in for the program's side of the page channel.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
    globalSetup: ["tests/build.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // Two files at a time, each in a Chromium of its own: a page waits on
    // its engine's frames and timers much of the time, so two share even two
    // processors well.
    fileParallelism: true,
    maxWorkers: 2,
  },
});
