// The pages in German and Arabic in Chromium with a stand-in program: one
// language per screen (no English text of the tables on the home page, the
// custom words, the history or any settings tab), and in the right-to-left
// page, text of another script in its own direction (an English model
// description that starts with a number, a size with its unit, an English
// dictation and an English word keep their order, their last character at
// their right end).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import baseEnglish from "../src/locales/tables/en.json";
import quibEnglish from "../src/locales/quib/en.json";
import { modelInfo } from "../src/test/models";
import { artefact, Harness, type Replies, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

type Tree = { [key: string]: string | string[] | Tree };

function texts(tree: Tree, out: string[] = []): string[] {
  for (const value of Object.values(tree)) {
    if (typeof value === "string") out.push(value);
    else if (Array.isArray(value)) out.push(...value);
    else texts(value, out);
  }
  return out;
}

async function table(code: string): Promise<string[]> {
  const base = (await import(`../src/locales/tables/${code}.json`)) as { default: Tree };
  const quib = (await import(`../src/locales/quib/${code}.json`)) as { default: Tree };
  return [...texts(base.default).map(branded), ...texts(quib.default)];
}

// The base tables' word "Velto" is shown as the product's name.
const branded = (s: string) => s.replace(/\bVelto\b/g, "Quibquibquib");

/** English texts of the tables (without values to fill in) that the language writes otherwise. */
async function englishOnly(code: string): Promise<Set<string>> {
  const own = new Set(await table(code));
  const english = [...texts(baseEnglish as Tree).map(branded), ...texts(quibEnglish as Tree)];
  return new Set(english.filter((s) => !s.includes("{{") && !s.includes("<") && /\p{L}{3}/u.test(s) && !own.has(s)));
}

/** The trimmed texts, placeholders and labels the page shows. */
function shownTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      const text = n.textContent?.replace(/[\u2068\u2069]/g, "").trim() ?? "";
      if (text && parent && parent.getClientRects().length > 0) out.push(text);
    }
    for (const el of Array.from(document.querySelectorAll<HTMLElement>("[placeholder], [aria-label], [title]"))) {
      for (const a of ["placeholder", "aria-label", "title"]) {
        const v = el.getAttribute(a);
        if (v) out.push(v.replace(/[\u2068\u2069]/g, "").trim());
      }
    }
    return out;
  });
}

function daysAgo(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() - n);
  const pad = (v: number) => String(v).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const hours = Array.from({ length: 24 }, (_, h) => (h === 15 ? 420 : h === 9 ? 120 : 0));
const MODEL = "parakeet-unified-en-0.6b";
const DESCRIPTION = "99-language speech-to-text with translation, timestamps.";
const DICTATION = "Meet me at the cafe at two.";

function replies(language: string): Replies {
  return {
    ...startReplies({
      app_language: language,
      theme: "light",
      selected_model: MODEL,
      spoken_languages: ["en"],
      custom_words: ["O'Brien", "Kubernetes"],
      history_limit: 5,
      recording_retention_period: "never",
      whats_new_last_seen_version: "0.3.0",
      update_checks_enabled: true,
      bindings: {
        transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "alt_right", current_binding: "ctrl_left+space" },
      },
    }),
    get_quib_stats: [{ day: daysAgo(0), ms: 240_000, chars: 540, count: 6, ai_chars: 0, hours }],
    quib_cloud_status: { started: true, active: true, email: null, nickname: null, login_available: true, ai_enabled: true, offline: false },
    get_history_entries: {
      entries: [
        {
          id: 7,
          file_name: "velto-7.wav",
          timestamp: 1_760_000_000,
          saved: false,
          title: "",
          transcription_text: DICTATION,
          post_processed_text: null,
          post_process_prompt: null,
          post_process_requested: false,
          source_name: null,
          language: "en",
          language_source: null,
          app_name: null,
          app_label: null,
          app_category: null,
        },
      ],
      has_more: false,
    },
    get_auto_learn_records: [],
    get_available_models: [
      modelInfo(MODEL, {
        name: "Parakeet Unified English 0.6B",
        description: DESCRIPTION,
        source: { HuggingFace: { repo_id: `velto-computer/${MODEL}-gguf`, revision: "main" } },
        size_mb: 95.5,
        is_downloaded: true,
        supported_languages: ["en"],
      }),
    ],
    get_current_model: MODEL,
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
    is_language_detector_downloaded: false,
    get_language_status: { detector_downloaded: false, downloading: false },
    "plugin:app|version": "0.3.0",
    "plugin:app|name": "Quibquibquib",
    get_app_dir_path: "/home/user/.local/share/com.velto.app",
    get_log_dir_path: "/home/user/.local/share/com.velto.app/logs",
  };
}

async function open(language: string, section: string) {
  const opened = await harness.open(`/#${section}`, replies(language), { width: 1200, height: 800 });
  await opened.page.locator(`main[data-section="${section}"]`).waitFor();
  await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  return opened;
}

async function openSettingsTab(page: Page, tab: string) {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".settings-menu-item").first().click();
  await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
  await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
}

// What each page shows once its data is in.
const SHOWN: Record<string, string> = { home: ".home-week-summary", customWords: ".word-cell", history: ".entry-text" };

describe.each(["de", "ar"])("the pages in %s", (language) => {
  it.each([
    ["home", null],
    ["customWords", null],
    ["history", null],
    ["home", "account"],
    ["home", "improve"],
    ["home", "usage"],
    ["home", "preferences"],
    ["home", "about"],
  ])("show no English text of the tables: %s, settings tab %s", async (section, tab) => {
    const english = await englishOnly(language);
    const { page, errors } = await open(language, section);
    if (tab) await openSettingsTab(page, tab);
    else await page.locator(SHOWN[section]!).first().waitFor();
    await expect.poll(async () => (await shownTexts(page)).filter((s) => english.has(s))).toEqual([]);
    await page.screenshot({ path: artefact(`language-${language}-${tab ?? section}.png`) });
    expect(errors).toEqual([]);
  });
});

/** Where the first and the last character of an element's text are drawn (left edges, in px). */
function ends(page: Page, selector: string): Promise<{ first: number; last: number; dir: string }> {
  return page.locator(selector).first().evaluate((el) => {
    const chars: { node: Text; offset: number }[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) if (!/[\s\u2068\u2069]/.test(n.data[i]!)) chars.push({ node: n, offset: i });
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

/** Where the first character of `part` is drawn in the element's text (left edge, in px). */
function leftOf(page: Page, selector: string, part: string): Promise<number> {
  return page.locator(selector).first().evaluate((el, part) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
      const at = n.data.indexOf(part);
      if (at < 0) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + 1);
      return r.getBoundingClientRect().left;
    }
    return Number.NaN;
  }, part);
}

describe("a right-to-left page", () => {
  it("keeps the order of a sentence built from the language's own parts", async () => {
    const { page } = await open("ar", "home");
    const summary = page.locator(".home-week-summary");
    await expect.poll(() => summary.textContent()).toContain("بعد ظهر");
    const day = new Intl.DateTimeFormat("ar", { weekday: "long" }).format(new Date());
    expect(await summary.textContent()).toContain(`بعد ظهر ${day}`);
    // "بعد ظهر" comes first, so it stands to the right of the day's name.
    expect(await leftOf(page, ".home-week-summary", "بعد")).toBeGreaterThan(await leftOf(page, ".home-week-summary", day));
  });

  it("draws a chord's key caps in the order they are pressed", async () => {
    const { page } = await open("ar", "home");
    const caps = page.locator(".home-side .keycaps kbd");
    await expect.poll(() => caps.count()).toBe(2);
    const [first, last] = await Promise.all([caps.first().boundingBox(), caps.last().boundingBox()]);
    expect(await caps.first().textContent()).toBe("Ctrl");
    expect(first!.x).toBeLessThan(last!.x);
  });

  it.each([
    ["models", ".mt-row .mt-second", DESCRIPTION],
    ["models", ".mt-row .mt-size", "95.5 MB"],
    ["history", ".entry-text", DICTATION],
    ["customWords", '.word-cell[data-word="O\'Brien"] .word-text', "O'Brien"],
  ])("lays out the %s page's left-to-right text %s in its own direction", async (section, selector, text) => {
    const { page } = await open("ar", section);
    await page.locator(selector).first().waitFor();
    expect(await page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    expect((await page.locator(selector).first().textContent())?.replace(/[\u2068\u2069]/g, "")).toBe(text);
    const at = await ends(page, selector);
    expect(at.dir).toBe("ltr");
    expect(at.first).toBeLessThan(at.last);
    await page.screenshot({ path: artefact(`rtl-${section}.png`) });
  });
});
