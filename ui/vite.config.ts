// Builds the two pages (the main window's "/index.html" and the overlay's
// "/src/overlay/index.html") into one bundle directory that the program
// embeds at build time; VELTO_UI_OUT names that directory (default: dist).
// Scripts, style sheets and fonts go under "assets/" with a content tag.
//
// The CJK subset font ("virtual:cjk-font.css") is cut from the system's
// Noto Sans CJK by tools/cjk_font at build time, into VELTO_CJK_FONT_DIR
// (default: node_modules/.cache/velto-cjk-font); without that tool the
// module is an empty style sheet.
import react from "@vitejs/plugin-react";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { type Plugin } from "vite";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

function cjkFont(build: boolean): Plugin {
  const id = "virtual:cjk-font.css";
  let sheet = "";
  return {
    name: "velto-cjk-font",
    buildStart() {
      const script = resolve(root, "../tools/cjk_font/make_cjk_subset.py");
      const dir = process.env.VELTO_CJK_FONT_DIR ?? resolve(root, "node_modules/.cache/velto-cjk-font");
      mkdirSync(dir, { recursive: true });
      sheet = join(dir, "velto-cjk-subset.css");
      if (build && existsSync(script)) execFileSync("/usr/bin/python3", [script, "--out", dir], { stdio: "inherit" });
      if (!existsSync(sheet)) writeFileSync(sheet, "");
    },
    resolveId(source) {
      return source === id ? sheet : null;
    },
  };
}

export default defineConfig(({ command }) => ({
  root,
  base: "/",
  plugins: [react(), cjkFont(command === "build")],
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
}));
