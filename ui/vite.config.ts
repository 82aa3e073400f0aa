// Builds the two pages (the main window's "/index.html" and the overlay's
// "/src/overlay/index.html") into one bundle directory that the program
// embeds at build time; VELTO_UI_OUT names that directory (default: dist).
// Scripts, style sheets and fonts go under "assets/" with a content tag.
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: "/",
  plugins: [react()],
  build: {
    outDir: process.env.VELTO_UI_OUT ?? resolve(root, "dist"),
    emptyOutDir: true,
    target: "es2022",
    // Every page file is served from the program; nothing is inlined as a
    // data URL, so the pages' scripts are the files the policy hashes.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "src/overlay/index.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
