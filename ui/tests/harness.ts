// Runs a built page in Chromium (a fresh profile per launch): files come from the bundle folder under the
// program's content security policy (scripts admitted by their hashes), and
// a stand-in bridge answers commands from a table and records them. Tests
// raise the program's events with `emit`. Screenshots go to VELTO_ARTEFACTS
// (default: ui/test-results).
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, relative } from "node:path";
import { inflateSync } from "node:zlib";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";

import { FIRST_FRAME_WAIT_MS } from "../src/app/firstFrame";

const ORIGIN = "http://velto.test";
const SLOW_FILE_MS = 1_000;
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

function files(dir: string, root = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path, root) : [relative(root, path)];
  });
}

const sha256 = (text: string | Buffer) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

/** The shipped policy of `page` (its text `html`), with the hashes of every script of the bundle and of the page's inline scripts. */
export function policy(dist: string, page: string, html = readFileSync(join(dist, page), "utf8")): string {
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => sha256(m[1]!));
  const hashes = files(dist)
    .filter((f) => f.endsWith(".js"))
    .sort()
    .map((f) => sha256(readFileSync(join(dist, f))))
    .concat(inline);
  return [
    "base-uri 'none'",
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost",
    "default-src 'self'",
    "font-src 'self' data:",
    "form-action 'none'",
    "frame-src 'none'",
    "img-src 'self' asset: http://asset.localhost data: blob:",
    "media-src 'self' asset: http://asset.localhost blob:",
    "object-src 'none'",
    `script-src 'self' ${hashes.join(" ")}`,
    "style-src 'self' 'unsafe-inline'",
  ].join("; ");
}

export type Replies = Record<string, unknown>;

/** The answers the main page needs to start into its main view, with `settings` over the stored ones. */
export function startReplies(settings: Record<string, unknown>): Replies {
  return {
    get_app_settings: { onboarding_completed: true, selected_model: "velto-en-us", theme: "system", ...settings },
    get_default_settings: { theme: "system" },
    is_update_checks_locked: false,
    quib_consent_state: { needed: false, improve: false },
    get_retired_models: [],
    get_windows_microphone_permission_status: { supported: false, available: false, overall_access: "unknown", device_access: "unknown" },
    initialize_enigo: null,
    initialize_shortcuts: null,
    get_available_microphones: [],
    get_available_output_devices: [],
    get_available_models: [],
    get_current_model: "velto-en-us",
    get_active_notices: [],
    change_debug_mode_setting: null,
    dismiss_notice: null,
    is_portable: false,
    "plugin:updater|check": null,
  };
}

// Defines window.__VELTO__ before the page's scripts: replies from the
// table (`{__error: e}` is a refusal), or from a function a test placed in
// __standIn.answers (it gets the call's arguments), calls recorded in
// __standIn.calls.
function standInScript(replies: Replies) {
  const table = replies;
  const answers: Record<string, (args: unknown) => unknown> = {};
  const listeners = new Map<string, Map<number, (e: unknown) => void>>();
  let next = 1;
  const calls: { cmd: string; args: unknown }[] = [];
  const emit = (event: string, payload: unknown) => {
    for (const [id, fn] of Array.from(listeners.get(event)?.entries() ?? [])) fn({ event, id, payload });
  };
  (window as unknown as Record<string, unknown>).__standIn = { calls, emit, table, answers };
  (window as unknown as Record<string, unknown>).__VELTO__ = {
    invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (answer) return Promise.resolve(JSON.parse(JSON.stringify(answer(args) ?? null)));
      if (!(cmd in table)) return Promise.reject(`Command ${cmd} not found`);
      const reply = table[cmd] as { __error?: unknown } | null;
      if (reply && typeof reply === "object" && "__error" in reply) return Promise.reject(reply.__error);
      return Promise.resolve(JSON.parse(JSON.stringify(reply ?? null)));
    },
    listen(event: string, fn: (e: unknown) => void) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, fn);
      return Promise.resolve(() => listeners.get(event)?.delete(id));
    },
  };
}

// The program's web engine formats Arabic numbers and dates with Arabic-Indic
// digits (the system's locale data); this Chromium's newer data writes Latin
// ones. Run before the page's scripts, this gives every number and date
// format of an Arabic locale (and the locale methods of numbers and dates)
// the Arabic-Indic numbering, so that a number the page writes without the
// language's format stands out.
function arabicDigitsScript() {
  const arab = (locales: unknown): unknown => {
    const one = (l: unknown) => (typeof l === "string" && /^ar(-|$)/i.test(l) && !l.includes("-u-") ? `${l}-u-nu-arab` : l);
    return Array.isArray(locales) ? locales.map(one) : one(locales);
  };
  for (const name of ["NumberFormat", "DateTimeFormat"] as const) {
    const Original = Intl[name] as unknown as { new (l?: unknown, o?: unknown): object; prototype: object; supportedLocalesOf: unknown };
    const Wrapped = function (locales?: unknown, options?: unknown) {
      return new Original(arab(locales), options);
    } as unknown as { prototype: object; supportedLocalesOf: unknown };
    Wrapped.prototype = Original.prototype;
    Wrapped.supportedLocalesOf = Original.supportedLocalesOf;
    (Intl as unknown as Record<string, unknown>)[name] = Wrapped;
  }
  const methods: [object, string][] = [
    [Number.prototype, "toLocaleString"],
    [Date.prototype, "toLocaleString"],
    [Date.prototype, "toLocaleDateString"],
    [Date.prototype, "toLocaleTimeString"],
  ];
  for (const [proto, method] of methods) {
    const original = (proto as Record<string, (l?: unknown, o?: unknown) => string>)[method]!;
    Object.defineProperty(proto, method, {
      configurable: true,
      writable: true,
      value: function (this: unknown, locales?: unknown, options?: unknown) {
        return original.call(this, arab(locales), options);
      },
    });
  }
}

export class Harness {
  private constructor(
    private browser: Browser,
    readonly dist: string,
  ) {}

  /** `scrollBars`: pages draw the scroll bars that take room beside what scrolls, as the program's windows do. */
  static async start(dist: string, options: { scrollBars?: boolean } = {}): Promise<Harness> {
    const browser = await chromium.launch({
      // Debian's headless build of Chromium: the same engine as the
      // browser, without the browser's own interface, whose pages cost the
      // browser more processor time than the pages under test.
      executablePath: process.env.VELTO_CHROMIUM ?? "/usr/bin/chromium-headless-shell",
      headless: true,
      ignoreDefaultArgs: options.scrollBars ? ["--hide-scrollbars"] : [],
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--font-render-hinting=none",
      ],
    });
    return new Harness(browser, dist);
  }

  async open(
    path: "/" | `/#${string}` | "/src/overlay/index.html",
    replies: Replies,
    options: {
      width: number;
      height: number;
      colorScheme?: "light" | "dark";
      clock?: boolean;
      storage?: Record<string, string>;
      /** Arabic numbers and dates in Arabic-Indic digits, as the program's web engine writes them. */
      arabicDigits?: boolean;
      /** Bundle files whose path matches, served a second late (a loaded machine). */
      slowFiles?: RegExp;
      /**
       * The parser held up this long right after the body begins (a script
       * there keeps the page's thread busy), as on a busy machine, where the
       * engine may draw a frame before the parser reaches what follows.
       */
      parserPauseMs?: number;
    },
  ): Promise<{ page: Page; context: BrowserContext; errors: string[] }> {
    const context = await this.browser.newContext({
      viewport: { width: options.width, height: options.height },
      colorScheme: options.colorScheme ?? "light",
      deviceScaleFactor: 1,
    });
    await context.route(`${ORIGIN}/**`, async (route) => {
      const url = new URL(route.request().url());
      let file = decodeURIComponent(url.pathname);
      if (file === "/") file = "/index.html";
      if (options.slowFiles?.test(file)) await new Promise((done) => setTimeout(done, SLOW_FILE_MS));
      try {
        let body = readFileSync(join(this.dist, file));
        const headers: Record<string, string> = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
        if (file.endsWith(".html")) {
          let html = body.toString("utf8");
          if (options.parserPauseMs && file === "/index.html")
            html = html.replace("<body>", `<body><script>for(var t=performance.now();performance.now()-t<${options.parserPauseMs};);</script>`);
          body = Buffer.from(html, "utf8");
          headers["content-security-policy"] = policy(this.dist, file, html);
        }
        await route.fulfill({ status: 200, headers, body });
      } catch {
        await route.fulfill({ status: 404, body: "" });
      }
    });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error" && /Content Security Policy|Refused/.test(m.text())) errors.push(m.text());
    });
    if (options.clock) {
      // The page's timers stand still until the test moves the clock.
      await page.clock.install({ time: 1_000_000 });
      await page.clock.pauseAt(1_001_000);
    }
    if (options.arabicDigits) await page.addInitScript(arabicDigitsScript);
    await page.addInitScript(standInScript, replies);
    if (options.storage)
      await page.addInitScript((s: Record<string, string>) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }, options.storage);
    await page.goto(ORIGIN + path);
    // The main page adds its script after its first frame, which a standing
    // clock holds back: the clock moves on to the latest moment it waits.
    if (options.clock && path !== "/src/overlay/index.html") await page.clock.runFor(FIRST_FRAME_WAIT_MS);
    return { page, context, errors };
  }

  async close(): Promise<void> {
    await this.browser.close();
  }
}

export async function emit(page: Page, event: string, payload: unknown = null): Promise<void> {
  await page.evaluate(([e, p]) => (window as unknown as { __standIn: { emit(e: unknown, p: unknown): void } }).__standIn.emit(e, p), [
    event,
    payload,
  ] as const);
}

/** Changes the stand-in's answer to `cmd` from now on. */
export async function setReply(page: Page, cmd: string, reply: unknown): Promise<void> {
  await page.evaluate(([c, r]) => ((window as unknown as { __standIn: { table: Record<string, unknown> } }).__standIn.table[c as string] = r), [
    cmd,
    reply,
  ] as const);
}

export async function calls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate(
    (c) => (window as unknown as { __standIn: { calls: { cmd: string; args: unknown }[] } }).__standIn.calls.filter((x) => x.cmd === c).map((x) => x.args),
    cmd,
  );
}

export function artefact(name: string): string {
  const dir = process.env.VELTO_ARTEFACTS ?? join(import.meta.dirname, "..", "test-results");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

/** Where the first and the last character of an element's text are drawn (left edges, in px). */
export function ends(page: Page, selector: string | Locator): Promise<{ first: number; last: number; dir: string }> {
  return (typeof selector === "string" ? page.locator(selector) : selector).first().evaluate((el) => {
    const chars: { node: Text; offset: number }[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) if (!/[\s\u2066-\u2069]/.test(n.data[i]!)) chars.push({ node: n, offset: i });
    }
    const left = (c: { node: Text; offset: number }) => {
      const r = document.createRange();
      r.setStart(c.node, c.offset);
      r.setEnd(c.node, c.offset + 1);
      return r.getBoundingClientRect().left;
    };
    return { first: left(chars[0]!), last: left(chars[chars.length - 1]!), dir: getComputedStyle(el).direction };
  });
}

/** The pixels of a PNG screenshot (8 bits a channel, RGB or RGBA, not interlaced), four bytes (RGBA) each. */
export function pngPixels(png: Buffer): { width: number; height: number; rgba: Uint8Array } {
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const kind = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      if (body[8] !== 8 || channels === 0 || body[12] !== 0) throw new Error("not an 8-bit RGB(A) PNG without interlacing");
    } else if (kind === "IDAT") data.push(body);
    else if (kind === "IEND") break;
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x]!;
      const a = x >= channels ? rows[y * stride + x - channels]! : 0;
      const b = y > 0 ? rows[(y - 1) * stride + x]! : 0;
      const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels]! : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter]!;
      rows[y * stride + x] = (v + predicted) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    for (let k = 0; k < 3; k++) rgba[i * 4 + k] = rows[i * channels + k]!;
    rgba[i * 4 + 3] = channels === 4 ? rows[i * channels + 3]! : 255;
  }
  return { width, height, rgba };
}
