// The pages in German and Arabic in Chromium with a stand-in program: one
// language per screen (no English text of the tables on the home page, the
// custom words, the history or any settings tab), and in the right-to-left
// page, text of another script in its own direction (an English model
// description that starts with a number, a size with its unit, an English
// dictation and an English word keep their order, their last character at
// their right end).
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import baseEnglish from "../src/locales/tables/en.json";
import quibEnglish from "../src/locales/quib/en.json";
import { modelInfo } from "../src/test/models";
import { artefact, calls, emit, ends, Harness, type Replies, startReplies } from "./harness";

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

function replies(language: string, settings: Record<string, unknown> = {}): Replies {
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
      ...settings,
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
    get_app_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib",
    get_log_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib/logs",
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

/** Where the first character of `part` is drawn in the element's text (left edge, in px). */
function leftOf(page: Page, selector: string | Locator, part: string): Promise<number> {
  return (typeof selector === "string" ? page.locator(selector) : selector).first().evaluate((el, part) => {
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

/** The key combination in an element's parentheses, and where its first and last characters are drawn (left edges, in px). */
function keysInParentheses(element: Locator): Promise<{ text: string; first: number; last: number }> {
  return element.evaluate((el) => {
    const chars: { node: Text; offset: number; c: string }[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) if (!/[\u2066-\u2069]/.test(n.data[i]!)) chars.push({ node: n, offset: i, c: n.data[i]! });
    }
    const open = chars.findIndex((c) => c.c === "(");
    const close = chars.findIndex((c) => c.c === ")");
    const left = (c: { node: Text; offset: number }) => {
      const r = document.createRange();
      r.setStart(c.node, c.offset);
      r.setEnd(c.node, c.offset + 1);
      return r.getBoundingClientRect().left;
    };
    return {
      text: chars.slice(open + 1, close).map((c) => c.c).join(""),
      first: left(chars[open + 1]!),
      last: left(chars[close - 1]!),
    };
  });
}

describe("a right-to-left page", () => {
  it("keeps the order of a sentence built from the language's own parts", async () => {
    const { page } = await open("ar", "home");
    const summary = page.locator(".home-week-summary");
    await expect.poll(() => summary.textContent()).toContain("بعد ظهر");
    const day = await weekdayIn("ar", new Date().getDay());
    expect(await summary.textContent()).toContain(`بعد ظهر يوم ${day}`);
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

/** The weekday `w` (0 = Sunday) as a table's week summary names it. */
async function weekdayIn(code: string, w: number): Promise<string> {
  const quib = (await import(`../src/locales/quib/${code}.json`)) as { default: { home: { weekday: Record<string, string> } } };
  return quib.default.home.weekday[String(w)]!;
}

// The week's busiest stretch names the hours of that same day: the quarter
// after midnight is the small hours of today, never the night that follows
// it ("Donnerstagnacht").
describe("the week's busiest stretch", () => {
  it.each([
    ["de", 2, (day: string) => `Am meisten hast du diese Woche am ${day} in den frühen Morgenstunden diktiert. `],
    ["de", 8, (day: string) => `Am meisten hast du diese Woche am ${day}vormittag diktiert. `],
    ["de", 14, (day: string) => `Am meisten hast du diese Woche am ${day}nachmittag diktiert. `],
    ["de", 20, (day: string) => `Am meisten hast du diese Woche am ${day}abend diktiert. `],
    ["ar", 2, (day: string) => `كانت ذروة إملائك هذا الأسبوع في الساعات الأولى من يوم ${day}. `],
    ["ar", 8, (day: string) => `كانت ذروة إملائك هذا الأسبوع صباح يوم ${day}. `],
    ["ar", 14, (day: string) => `كانت ذروة إملائك هذا الأسبوع بعد ظهر يوم ${day}. `],
    ["ar", 20, (day: string) => `كانت ذروة إملائك هذا الأسبوع مساء يوم ${day}. `],
  ])("in %s names a week busiest at %i o'clock today by today's hours", async (language, hour, sentence) => {
    const stats = [{ day: daysAgo(0), ms: 60_000, chars: 100, count: 1, ai_chars: 0, hours: Array.from({ length: 24 }, (_, h) => (h === hour ? 100 : 0)) }];
    const { page, errors } = await harness.open("/#home", { ...replies(language), get_quib_stats: stats }, { width: 1200, height: 800 });
    const today = new Date().getDay();
    const name = new Intl.DateTimeFormat(language, { weekday: "long" }).format(new Date());
    const usual = language === "de" ? `Meist ist der ${name} dein aktivster Tag.` : `عادةً ما تُملي أكثر ما تُملي يوم ${name}.`;
    const summary = page.locator(".home-week-summary");
    await expect.poll(() => summary.textContent()).toBe(sentence(await weekdayIn(language, today)) + usual);
    expect(await summary.textContent()).not.toMatch(/\{\{|\}\}/);
    if (hour === 2) {
      await page.locator(".home-cell.level-4").first().waitFor();
      await page.screenshot({ path: artefact(`home-busiest-early-hours-${language}.png`) });
    }
    expect(errors).toEqual([]);
  });
});

// The first-run flow at one of its screens (remembered in the page's
// storage), in `language`.
async function openFlowAt(language: string, step: string, options: { arabicDigits?: boolean } = {}) {
  const r: Replies = {
    ...startReplies({
      app_language: language,
      theme: "light",
      onboarding_completed: false,
      selected_model: "velto-en-us",
      spoken_languages: ["en"],
      custom_words: [],
      bindings: {
        transcribe: { id: "transcribe", name: "", description: "", default_binding: "alt_right", current_binding: "alt_right" },
      },
    }),
    get_windows_microphone_permission_status: { supported: false, overall_access: "unknown", device_access: "unknown" },
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
    get_available_models: [modelInfo("velto-en-us", { name: "Velto English", is_downloaded: true, supported_languages: ["en"] })],
    get_current_model: "velto-en-us",
    set_active_model: null,
    change_spoken_languages_setting: null,
    update_custom_words: null,
  };
  const opened = await harness.open("/", r, {
    width: 1000,
    height: 760,
    storage: { "quib.onboarding": JSON.stringify({ step, role: "teacher" }) },
    ...options,
  });
  await opened.page.locator(`.ob-frame[data-screen="${step}"]`).waitFor();
  await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  return opened;
}

// Paths, key combinations, grades, the user's and the release notes' text
// keep their own order in either direction: the first character of each is
// drawn left of its last (in German trivially, in Arabic only when the text
// is a left-to-right island or takes its own direction).
describe.each(["de", "ar"])("left-to-right text in a %s page", (language) => {
  const leftToRight = async (page: Page, selector: string) => {
    const at = await ends(page, selector);
    expect(at.first).toBeLessThan(at.last);
  };

  it("keeps the paste methods' key combinations in the order they are pressed", async () => {
    const { page } = await open(language, "home");
    await openSettingsTab(page, "preferences");
    // The chosen method, then each clipboard method of the open menu: the
    // keys in parentheses, the first key's first letter left of the last
    // key's last letter.
    const chosen = page.locator(".select-value", { hasText: "+V" });
    expect(await chosen.textContent()).toContain("Ctrl+V");
    const combinations = [await keysInParentheses(chosen)];
    await chosen.click();
    const options = page.locator(".select-option-label", { hasText: "+" });
    await expect.poll(() => options.count()).toBe(3);
    for (const option of await options.all()) combinations.push(await keysInParentheses(option));
    expect(combinations.map((c) => c.text)).toEqual([
      "Ctrl+V",
      "Ctrl+V",
      expect.stringMatching(/^\p{L}+\+\p{L}+\+V$/u),
      expect.stringMatching(/^\p{L}+\+\p{L}+$/u),
    ]);
    for (const c of combinations) expect(c.first, c.text).toBeLessThan(c.last);
    await page.screenshot({ path: artefact(`islands-${language}-paste-method.png`) });
  });

  it("writes a folder's path from its leading slash", async () => {
    const { page } = await open(language, "home");
    await openSettingsTab(page, "about");
    const path = page.locator(".path-field-path").first();
    await expect.poll(() => path.textContent()).toBe("/home/user/.local/share/tw.ornel.quibquibquib");
    await leftToRight(page, ".path-field-path");
  });

  it("lays out the Chinese release note with its full stops at the ends of its lines", async () => {
    const { page } = await harness.open("/", replies(language, { whats_new_last_seen_version: "0.2.4" }), { width: 1200, height: 800 });
    const item = page.locator(".whats-new-panel .release-note li").first();
    await item.waitFor();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    expect((await item.textContent())?.trim().endsWith("。")).toBe(true);
    await leftToRight(page, ".whats-new-panel .release-note li");
    await page.screenshot({ path: artefact(`islands-${language}-release-note.png`) });
  });

  it("lists the setup card's words from the first, with the ellipsis after the last", async () => {
    const { page } = await openFlowAt(language, "setup");
    const words = '[data-card="words"] .ob-card-line';
    await page.locator(words).waitFor();
    expect(await page.locator(words).textContent()).toMatch(/^親師座談會、.*…$/);
    await leftToRight(page, words);
  });

  it("writes an English dictation in the practice chat box from the left, an Arabic one from the right, and an empty box in the page's direction", async () => {
    const { page } = await openFlowAt(language, "practice");
    const box = page.locator(".ob-chat-box");
    const direction = () => box.evaluate((el) => getComputedStyle(el).direction);
    const pageDirection = language === "ar" ? "rtl" : "ltr";
    // Empty, its placeholder and caret stand where the page's lines begin.
    expect(await direction()).toBe(pageDirection);
    await page.locator(".ob-chat").screenshot({ path: artefact(`practice-box-empty-${language}.png`) });
    await box.fill(DICTATION);
    expect(await direction()).toBe("ltr");
    await box.fill("قابلني في المقهى");
    expect(await direction()).toBe("rtl");
    await box.fill("");
    expect(await direction()).toBe(pageDirection);
  });
});

// One number system per screen: every number is written as the language
// writes it, in Arabic in the Arabic-Indic digits the program's web engine
// gives its dates (`arabicDigits`), in German with its decimal comma. The
// home page's figures here stay under a minute (whole minutes are written
// plainly).
describe.each([
  ["de", /\d\.\d|\d,\d{3}(?!\d)/],
  ["ar", /[0-9]/],
])("numbers in a %s page", (language, foreign) => {
  const stats = [{ day: daysAgo(0), ms: 40_000, chars: 30, count: 1, ai_chars: 0, hours }];
  const error = { code: "PasteFailed", level: "error", source: "dictation", detail: null };
  const replyFor = (settings: Record<string, unknown> = {}): Replies => ({
    ...replies(language, { recording_retention_period: "preserve_limit", ...settings }),
    get_quib_stats: stats,
    get_active_notices: [error],
  });
  const openWithDigits = async (section: string, r: Replies = replyFor()) => {
    const opened = await harness.open(`/#${section}`, r, { width: 1200, height: 800, arabicDigits: true });
    await opened.page.locator(`main[data-section="${section}"]`).waitFor();
    await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    return opened;
  };
  // Names and identifiers that carry their own digits.
  const NAMES = [MODEL, DESCRIPTION, "Parakeet Unified English 0.6B", "v0.3.0", "SIL Open Font License 1.1", "BSD 2-Clause", "BSD-2-Clause"];

  /** The texts with digits the page shows (texts, labels and fields), without the names above and the licence texts. */
  function numbersShown(page: Page): Promise<string[]> {
    return page.evaluate((names) => {
      const out: string[] = [];
      const root = document.querySelector<HTMLElement>(".dialog-panel") ?? document.body;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const parent = n.parentElement;
        if (parent && parent.getClientRects().length > 0 && !parent.closest("pre")) out.push(n.textContent ?? "");
      }
      for (const el of Array.from(root.querySelectorAll<HTMLElement>("[aria-label], [title], [placeholder], input"))) {
        const field = el instanceof HTMLInputElement && el.type !== "range" ? el.value : null;
        for (const v of [el.getAttribute("aria-label"), el.getAttribute("title"), el.getAttribute("placeholder"), field])
          if (v) out.push(v);
      }
      return out
        .map((s) => names.reduce((t, name) => t.split(name).join(""), s.replace(/[\u2066-\u2069]/g, "")))
        .filter((s) => /\p{Nd}/u.test(s));
    }, NAMES);
  }

  // Each screen, once what shows its numbers is in.
  it.each([
    ["home", null, ".home-legend"],
    ["customWords", null, ".word-cell"],
    ["history", null, ".player-time"],
    ["models", null, ".mt-size"],
    ["home", "usage", '.settings-content [role="row"][data-day]'],
    ["home", "preferences", ".slider-value"],
  ])("are written in the language's own way: %s, settings tab %s", async (section, tab, shownOnce) => {
    const { page, errors } = await openWithDigits(section);
    if (tab) await openSettingsTab(page, tab);
    await page.locator(shownOnce).first().waitFor();
    await page.locator(".notices-counter").waitFor();
    const numbers = await numbersShown(page);
    expect(numbers.length).toBeGreaterThan(0);
    expect(numbers.filter((s) => foreign.test(s))).toEqual([]);
    expect(errors).toEqual([]);
  });

  const WRITTEN: Record<string, Record<string, string>> = {
    de: { words: "Wortliste (2)", clock: "0:00", limit: "5", keep: "Die letzten 5 behalten", zero: "0", errors: "1 Fehler", size: "95,5 MB", took: "Hat geklappt! Nur 0,3 s gebraucht" },
    ar: {
      words: "قائمة الكلمات (٢)",
      clock: "٠:٠٠",
      limit: "٥",
      keep: "الاحتفاظ بآخر ٥",
      zero: "٠",
      errors: "الأخطاء: ١",
      size: "٩٥٫٥ MB",
      took: "نجح الأمر! استغرق ٠٫٣ ث فقط",
    },
  };
  const shown = async (locator: Locator) => (await locator.first().evaluate((el) => (el instanceof HTMLInputElement ? el.value : el.textContent) ?? "")).replace(/[\u2066-\u2069]/g, "").trim();

  it("writes the counts, the clock, the history limit and sizes as the language does", async () => {
    const written = WRITTEN[language]!;
    let { page } = await openWithDigits("customWords");
    await expect.poll(() => shown(page.locator(".settings-group-title", { hasText: "(" }))).toBe(written.words);
    ({ page } = await openWithDigits("history"));
    await expect.poll(() => shown(page.locator(".player-time"))).toBe(written.clock);
    expect(await shown(page.locator(".history-limit-field"))).toBe(written.limit);
    expect(await shown(page.locator(".select-value", { hasText: written.keep }))).toBe(written.keep);
    expect(await shown(page.locator(".notices-counter"))).toBe(written.errors);
    ({ page } = await openWithDigits("home"));
    const legendFrom = () => page.locator(".home-legend").evaluate((el) => el.firstChild?.textContent?.trim() ?? "");
    await expect.poll(legendFrom).toBe(written.zero);
    ({ page } = await openWithDigits("models"));
    await expect.poll(() => shown(page.locator(".mt-row .mt-size"))).toBe(written.size);
  });

  it("reads a history limit typed in the language's digits", async () => {
    const { page } = await openWithDigits("history", { ...replyFor({ recording_retention_period: "never" }), update_history_limit: null });
    const field = page.locator(".history-limit-field");
    await field.fill(language === "ar" ? "٣٠" : "30");
    await field.press("Enter");
    await expect.poll(() => calls(page, "update_history_limit")).toEqual([{ limit: 30 }]);
  });

  it("says how long the practice dictation took as the language writes it", async () => {
    const { page } = await openFlowAt(language, "practice", { arabicDigits: true });
    await page.locator(".ob-chat-box").focus();
    await emit(page, "transcription-complete-event", { outcome: "typed", audio_seconds: 2, wait_seconds: 0.32 });
    await expect.poll(() => shown(page.locator(".ob-status"))).toBe(WRITTEN[language]!.took);
  });
});

// The improvement programme's line links to the programme's page: the words
// the text marks are the link, and a click opens the page in the browser.
describe.each(["de", "ar"])("the improvement programme in a %s page", (language) => {
  it("links its page from the marked words of its line", async () => {
    const quib = (await import(`../src/locales/quib/${language}.json`)) as { default: { improve: { description: string } } };
    const text = quib.default.improve.description;
    const words = /<link>(.*)<\/link>/.exec(text)![1]!;
    const { page } = await harness.open("/#home", { ...replies(language), "plugin:opener|open_url": null }, { width: 1200, height: 800 });
    await page.locator('main[data-section="home"]').waitFor();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    await openSettingsTab(page, "improve");
    const line = page.locator(".improve-line");
    const link = line.getByRole("link");
    await link.waitFor();
    expect(await link.textContent()).toBe(words);
    expect(await line.textContent()).toBe(text.replace(/<\/?link>/g, ""));
    await link.click();
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual([{ url: `${inject("product").website}/improve` }]);
    await page.screenshot({ path: artefact(`improve-${language}-learn-more.png`) });
  });
});
