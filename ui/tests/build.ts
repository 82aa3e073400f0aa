// Builds the pages once for the page tests (into a temporary folder), unless
// VELTO_UI_DIST names a bundle that is already built.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";

export default async function setup({ provide }: { provide: (key: "dist", value: string) => void }) {
  if (process.env.VELTO_UI_DIST) {
    provide("dist", process.env.VELTO_UI_DIST);
    return;
  }
  const dist = mkdtempSync(join(tmpdir(), "velto-ui-"));
  process.env.VELTO_UI_OUT = dist;
  await build({ configFile: join(import.meta.dirname, "..", "vite.config.ts"), logLevel: "warn" });
  provide("dist", dist);
  return () => rmSync(dist, { recursive: true, force: true });
}

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
  }
}
