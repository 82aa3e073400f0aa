// Builds the pages once for the page tests (into a temporary folder), unless
// VELTO_UI_DIST names a bundle that is already built; and a second bundle
// whose model catalog is tests/fixtures/graded-catalog.json (models with
// known errors and speeds, for the grades and speed bars).
//
// The product's addresses the bundle was built with are provided to the
// tests ("product"): for the bundles built here, the stand-in addresses of
// tests/fixtures/product.json; for a given bundle, the file its build wrote
// (VELTO_UI_PRODUCT, else product.json beside the bundle folder, where the
// CMake build keeps it).
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { build } from "vite";
import type { ProvidedContext } from "vitest";

export type Product = { website: string; supportEmail: string; feedbackEmail: string };

const STAND_IN_PRODUCT = join(import.meta.dirname, "fixtures", "product.json");

async function bundle(catalog?: string): Promise<string> {
  const dist = mkdtempSync(join(tmpdir(), "velto-ui-"));
  const saved = process.env.VELTO_UI_PRODUCT;
  process.env.VELTO_UI_OUT = dist;
  process.env.VELTO_UI_PRODUCT = STAND_IN_PRODUCT;
  if (catalog) process.env.VELTO_UI_CATALOG = catalog;
  else delete process.env.VELTO_UI_CATALOG;
  try {
    await build({ configFile: join(import.meta.dirname, "..", "vite.config.ts"), logLevel: "warn" });
  } finally {
    delete process.env.VELTO_UI_CATALOG;
    if (saved === undefined) delete process.env.VELTO_UI_PRODUCT;
    else process.env.VELTO_UI_PRODUCT = saved;
  }
  return dist;
}

function readProduct(file: string): Product {
  if (!existsSync(file)) throw new Error(`${file}: the product's addresses of the bundle are not there (set VELTO_UI_PRODUCT)`);
  return JSON.parse(readFileSync(file, "utf8")) as Product;
}

export default async function setup({ provide }: { provide: <K extends keyof ProvidedContext>(key: K, value: ProvidedContext[K]) => void }) {
  const made: string[] = [];
  if (process.env.VELTO_UI_DIST) {
    const dist = process.env.VELTO_UI_DIST;
    provide("dist", dist);
    provide("product", readProduct(process.env.VELTO_UI_PRODUCT ?? join(dirname(dist.replace(/\/+$/, "")), "product.json")));
  } else {
    made.push(await bundle());
    provide("dist", made[0]!);
    provide("product", readProduct(STAND_IN_PRODUCT));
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
    product: Product;
  }
}
