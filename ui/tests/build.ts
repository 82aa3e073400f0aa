// Builds the pages once for the page tests (into a temporary folder), unless
// VELTO_UI_DIST names a bundle that is already built; and a second bundle
// whose model catalog is tests/fixtures/graded-catalog.json (models with
// known errors and speeds, for the grades and speed bars).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";

async function bundle(catalog?: string): Promise<string> {
  const dist = mkdtempSync(join(tmpdir(), "velto-ui-"));
  process.env.VELTO_UI_OUT = dist;
  if (catalog) process.env.VELTO_UI_CATALOG = catalog;
  else delete process.env.VELTO_UI_CATALOG;
  try {
    await build({ configFile: join(import.meta.dirname, "..", "vite.config.ts"), logLevel: "warn" });
  } finally {
    delete process.env.VELTO_UI_CATALOG;
  }
  return dist;
}

export default async function setup({ provide }: { provide: (key: "dist" | "gradedDist", value: string) => void }) {
  const made: string[] = [];
  if (process.env.VELTO_UI_DIST) provide("dist", process.env.VELTO_UI_DIST);
  else {
    made.push(await bundle());
    provide("dist", made[0]!);
  }
  const graded = await bundle(join(import.meta.dirname, "fixtures", "graded-catalog.json"));
  made.push(graded);
  provide("gradedDist", graded);
  return () => made.forEach((d) => rmSync(d, { recursive: true, force: true }));
}

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    gradedDist: string;
  }
}
