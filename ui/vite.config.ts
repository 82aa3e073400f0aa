// Builds the two pages (the main window's "/index.html" and the overlay's
// "/src/overlay/index.html") into one bundle directory that the program
// embeds at build time; VELTO_UI_OUT names that directory (default: dist).
// Scripts, style sheets and fonts go under "assets/" with a content tag.
//
// The CJK subset font ("virtual:cjk-font.css") is cut from the system's
// Noto Sans CJK by tools/cjk_font at build time, into VELTO_CJK_FONT_DIR
// (default: node_modules/.cache/velto-cjk-font); without that tool the
// module is an empty style sheet.
//
// The model catalog ("virtual:model-catalog") is the program's own catalog
// document (src/catalog/catalog.json), cut at build time to what the pages
// read: the speech models' names, repositories, languages, capabilities and
// roles, the language detector's file sizes, the measured results and the
// methodology. VELTO_UI_CATALOG names another document (the page tests'
// graded catalog).
//
// The product's addresses ("virtual:product": the website, the support and
// the feedback e-mail addresses) are the build's: VELTO_UI_PRODUCT names the
// file that the CMake build writes from its settings (<build>/product.json,
// cmake/product.cmake). A bundle is never built without it; the dev server
// and the unit tests, which have no build, read the page tests' stand-in
// addresses (tests/fixtures/product.json).
import react from "@vitejs/plugin-react";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { type Plugin } from "vite";

import { FIRST_FRAME_WAIT_MS } from "./src/app/firstFrame";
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

type CatalogFile = {
  languageDetector: string;
  methodology?: Record<string, number>;
  models: {
    id: string;
    name: string;
    description?: string;
    repository: string;
    languages?: string[];
    capabilities?: Record<string, boolean>;
    role?: string;
    curated?: boolean;
    quant?: string;
    files?: Record<string, { size?: number }>;
  }[];
  results?: Record<string, unknown>;
};

function modelCatalog(): Plugin {
  const id = "virtual:model-catalog";
  const file = resolve(root, process.env.VELTO_UI_CATALOG ?? "../src/catalog/catalog.json");
  return {
    name: "velto-model-catalog",
    resolveId(source) {
      return source === id ? "\0" + id : null;
    },
    load(source) {
      if (source !== "\0" + id) return null;
      this.addWatchFile(file);
      const doc = JSON.parse(readFileSync(file, "utf8")) as CatalogFile;
      const models = doc.models.map((m) => ({
        id: m.id,
        name: m.name,
        description: m.description ?? "",
        repository: m.repository,
        languages: m.languages ?? [],
        capabilities: {
          streaming: m.capabilities?.streaming === true,
          translate: m.capabilities?.translate === true,
          languageDetection: m.capabilities?.languageDetection === true,
        },
        role: m.role ?? "",
        curated: m.curated === true,
        quant: m.quant ?? "",
        // File sizes are read only for the language detector's download.
        files:
          m.id === doc.languageDetector
            ? Object.fromEntries(Object.entries(m.files ?? {}).map(([q, f]) => [q, { size: f.size ?? 0 }]))
            : {},
      }));
      const cut = {
        languageDetector: doc.languageDetector,
        methodology: doc.methodology ?? {},
        models,
        results: doc.results ?? {},
      };
      return `export default ${JSON.stringify(cut)};`;
    },
  };
}

type Product = { website: string; supportEmail: string; feedbackEmail: string };

function product(build: boolean): Plugin {
  const id = "virtual:product";
  const named = process.env.VELTO_UI_PRODUCT;
  if (build && !named) throw new Error("VELTO_UI_PRODUCT must name the product's addresses (the CMake build writes <build>/product.json)");
  const file = resolve(root, named ?? "tests/fixtures/product.json");
  return {
    name: "velto-product",
    resolveId(source) {
      return source === id ? "\0" + id : null;
    },
    load(source) {
      if (source !== "\0" + id) return null;
      this.addWatchFile(file);
      const doc = JSON.parse(readFileSync(file, "utf8")) as Partial<Product>;
      const text = (key: keyof Product) => {
        const value = doc[key];
        if (typeof value !== "string" || value === "") throw new Error(`${file}: "${key}" is missing`);
        return value;
      };
      const values: Product = { website: text("website"), supportEmail: text("supportEmail"), feedbackEmail: text("feedbackEmail") };
      return `export default ${JSON.stringify(values)};`;
    },
  };
}

// The main page draws its first frame (index.html's #boot) before its script
// runs: the script is fetched at once (a module preload) but run only after
// the first frame (or FIRST_FRAME_WAIT_MS), and at once while the page is not
// shown, where no frame comes. Evaluating the bundle first would keep the
// window blank until the script had run. The loader that adds the script
// stands at the end of the body, after #boot and #root: a busy engine may
// draw a frame as soon as the body has begun, before the parser has reached
// #boot, and a loader in the head would take that frame for the early one
// and could even run the script before #root was there.
function scriptAfterFirstFrame(): Plugin {
  const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
  return {
    name: "velto-script-after-first-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (ctx.filename !== resolve(root, "index.html")) return html;
        const found = entry.exec(html);
        if (!found) throw new Error("index.html: the main script tag was not found");
        const src = JSON.stringify(found[1]);
        const loader =
          "(function(){var done=false;function run(){if(done)return;done=true;var s=document.createElement('script');" +
          `s.type='module';s.crossOrigin='';s.src=${src};document.head.appendChild(s)}` +
          "if(document.visibilityState==='hidden')run();else{requestAnimationFrame(function(){setTimeout(run,0)});" +
          `setTimeout(run,${FIRST_FRAME_WAIT_MS})}})()`;
        // The style sheets are asked for first: the frame waits for them,
        // the scripts wait for the frame.
        const sheets: string[] = [];
        const rest = html.replace(/\s*<link rel="stylesheet"[^>]*>/g, (tag) => {
          sheets.push(tag.trim());
          return "";
        });
        const head = [...sheets, `<link rel="modulepreload" crossorigin href="${found[1]}">`];
        if (!rest.includes("</body>")) throw new Error("index.html: the end of the body was not found");
        return rest.replace(entry, head.join("\n    ")).replace("</body>", `  <script>${loader}</script>\n  </body>`);
      },
    },
  };
}

export default defineConfig(({ command }) => ({
  root,
  base: "/",
  plugins: [react(), cjkFont(command === "build"), modelCatalog(), product(command === "build"), scriptAfterFirstFrame()],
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
