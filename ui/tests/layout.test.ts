// Where things sit, measured in Chromium with a stand-in program: the home
// page's two columns and its 24 equal hour columns, the custom words'
// selection bar beside the filter without moving the words, the product
// mark of the first-run screens, the account menu's icons, the settings
// dialog's language list and tabs, and the switches on and off. In every
// language the settings tabs' and the account menu's labels stay inside
// their boxes; in German and Arabic the lines of large text stay clear of
// each other when they wrap, tooltips leave what they explain in view, and
// a disabled slider's row is dimmed. Views are photographed at 800 x 600 and
// full screen.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { SUPPORTED_LANGUAGES } from "../src/locales/languages";
import { modelInfo } from "../src/test/models";
import { artefact, Harness, type Replies, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const SIZES = [
  [800, 600],
  [1920, 1080],
] as const;

function daysAgo(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() - n);
  const pad = (v: number) => String(v).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function replies(extra: Record<string, unknown> = {}): Replies {
  return {
    ...startReplies({
      spoken_languages: ["en"],
      // Enough words that the page scrolls (a scroll bar narrows the column).
      custom_words: ["Ann", "Taipei 101", "O'Brien", "Kaohsiung", "PaGamO", "Google Classroom", "Hsinchu", "Tainan", "Keelung", "Yilan", "Hualien", "Taitung", "Pingtung", "Chiayi", "Miaoli"],
      auto_learn_enabled: true,
      whats_new_last_seen_version: "0.3.0",
      ...extra,
    }),
    get_quib_stats: [0, 1, 2].map((ago) => ({
      day: daysAgo(ago),
      ms: 60_000,
      chars: 200,
      count: 3,
      ai_chars: 0,
      hours: Array.from({ length: 24 }, (_, h) => (h % 6 === ago ? 40 : 0)),
    })),
    quib_cloud_status: { email: null, nickname: null, offline: false },
    get_auto_learn_records: [],
    get_language_status: { detector_downloaded: false, downloading: false },
    change_auto_learn_enabled_setting: null,
    "plugin:app|version": "0.3.0",
  };
}

async function open(hash: string, width: number, height: number, r: Replies = replies(), colorScheme: "light" | "dark" = "light") {
  const opened = await harness.open(`/#${hash}`, r, { width, height, colorScheme });
  await opened.page.locator('[data-route="done"]').waitFor();
  return opened;
}

const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;

describe("the home page", () => {
  it.each(SIZES)("at %i x %i draws 24 equal hour columns", async (width, height) => {
    const { page } = await open("home", width, height);
    await page.locator(".home-grid-row .home-cell").first().waitFor();
    const widths = await page.locator(".home-grid-row").first().locator(".home-cell").evaluateAll((cells) => cells.map((c) => c.getBoundingClientRect().width));
    expect(widths).toHaveLength(24);
    expect(Math.max(...widths) - Math.min(...widths)).toBeLessThan(0.5);
    await page.screenshot({ path: artefact(`home-${width}x${height}.png`) });
  });

  it("puts the shortcuts beside the main column at full screen, 2.75rem lower, in a 56rem page", async () => {
    const { page } = await open("home", 1920, 1080);
    const [main, side, whole] = [await box(page, ".home-main"), await box(page, ".home-side"), await box(page, ".home-page")];
    expect(side.x).toBeGreaterThan(main.x + main.width);
    expect(side.y - main.y).toBeCloseTo(2.75 * 15, 0);
    expect(side.width).toBeCloseTo(13 * 15, 0);
    expect(whole.width).toBeCloseTo(56 * 15, 0);
  });
});

describe("the custom words page", () => {
  it.each(SIZES)("at %i x %i shows the selection bar beside the filter and leaves the words where they are", async (width, height) => {
    const { page } = await open("customWords", width, height);
    const grid = page.locator(".word-grid");
    await grid.waitFor();
    const before = (await grid.boundingBox())!.y;
    await page.locator(".word-cell").first().hover();
    await page.locator(".word-check").first().click();
    const [filter, bar] = [await box(page, ".segmented"), await box(page, ".selection-bar")];
    expect(Math.abs(bar.y + bar.height / 2 - (filter.y + filter.height / 2))).toBeLessThan(2);
    expect(bar.x).toBeGreaterThan(filter.x + filter.width);
    expect((await grid.boundingBox())!.y).toBe(before);
    await page.screenshot({ path: artefact(`custom-words-selected-${width}x${height}.png`) });
  });
});

describe("the models page", () => {
  it.each(SIZES)("at %i x %i spans the whole content column", async (width, height) => {
    const { page } = await open("models", width, height);
    await page.locator('main[data-section="models"] .content-column').waitFor();
    const [content, column] = [await box(page, ".content"), await box(page, ".content-column")];
    expect([column.x, column.width]).toEqual([content.x, content.width]);
  });
});

// With scroll bars that take room, as in the program's window: a page that
// scrolls in a right-to-left window keeps its column inside the view, beside
// the scroll bar, and never scrolls sideways.
describe("a scrolling page in Arabic, beside its scroll bar", () => {
  let bars: Harness;
  beforeAll(async () => {
    bars = await Harness.start(inject("dist"), { scrollBars: true });
  });
  afterAll(async () => bars?.close());

  it.each([
    ["home", ".home-grid-row"],
    ["history", ".entry-text"],
    ["customWords", ".word-cell"],
  ])("keeps the %s page's column in the view at 800 x 600", async (section, shown) => {
    const r: Replies = {
      ...replies({ app_language: "ar", custom_words: Array.from({ length: 60 }, (_, i) => `Word ${i + 1}`) }),
      get_history_entries: {
        entries: Array.from({ length: 12 }, (_, i) => ({
          id: i + 1, file_name: `velto-${i + 1}.wav`, timestamp: 1_760_000_000 + 60 * i, saved: false, title: "",
          transcription_text: "Meet me at the cafe at two.", post_processed_text: null, post_process_prompt: null, post_process_requested: false,
          source_name: null, language: "en", language_source: null, app_name: null, app_label: null, app_category: null,
        })),
        has_more: false,
      },
    };
    const { page } = await bars.open(`/#${section}`, r, { width: 800, height: 600 });
    await page.locator(`main[data-section="${section}"] ${shown}`).first().waitFor();
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    const content = page.locator(".content");
    await page.mouse.move(300, 300);
    await page.mouse.wheel(-200, 400);
    await expect.poll(() => content.evaluate((c) => c.scrollTop)).toBeGreaterThan(0);
    const at = await content.evaluate((c: HTMLElement) => {
      const view = c.getBoundingClientRect();
      const bar = c.offsetWidth - c.clientWidth;
      const column = c.querySelector(".content-column")!.getBoundingClientRect();
      return { bar, overflow: c.scrollWidth - c.clientWidth, scrolled: c.scrollLeft, start: view.right - column.right, end: column.left - (view.left + bar) };
    });
    expect(at.bar).toBeGreaterThan(0);
    expect({ overflow: at.overflow, scrolled: at.scrolled, start: at.start, end: at.end }).toEqual({ overflow: 0, scrolled: 0, start: 0, end: 0 });
    await page.screenshot({ path: artefact(`rtl-scrolled-${section}-800x600.png`) });
  });
});

describe("the first run", () => {
  const BUNDLED = modelInfo("velto-en-us", { name: "Velto English", filename: "velto-en-us.gguf", size_mb: 42, is_downloaded: true, supported_languages: ["en"] });
  const flow: Replies = {
    ...startReplies({ onboarding_completed: false, selected_model: "", spoken_languages: ["en"], custom_words: [] }),
    get_available_models: [BUNDLED],
    get_current_model: "",
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
  };

  it.each([
    ["welcome", ".ob-product", ".ob-welcome-title"],
    ["language", ".ob-brand", ".ob-title"],
  ])("shows the product mark at 54 px on the %s screen, clear of the headline", async (step, line, headline) => {
    const { page } = await harness.open("/", flow, { width: 800, height: 600, storage: { "quib.onboarding": JSON.stringify({ step }) } });
    await page.locator(`.ob-frame[data-screen="${step}"]`).waitFor();
    const mark = await page.locator(`${line} .brand-mark`).evaluate((m) => [(m as HTMLElement).offsetWidth, (m as HTMLElement).offsetHeight]);
    expect(mark).toEqual([54, 54]);
    const [name, title] = [await box(page, line), await box(page, headline)];
    expect(title.y - (name.y + name.height)).toBeGreaterThanOrEqual(8);
    await page.screenshot({ path: artefact(`first-run-${step}.png`) });
  });
});

describe("the account menu", () => {
  it("gives every item a 16 px icon", async () => {
    const { page } = await open("home", 800, 600);
    await page.locator(".settings-menu-trigger").click();
    const sizes = await page.locator('.account-menu-panel [role="menuitem"]').evaluateAll((items) =>
      items.map((i) => {
        const icon = i.querySelector("svg.account-menu-icon")?.getBoundingClientRect();
        return icon ? `${icon.width}x${icon.height}` : "none";
      }),
    );
    expect(sizes.length).toBeGreaterThan(5);
    expect(new Set(sizes)).toEqual(new Set(["16x16"]));
  });
});

describe("the settings dialog", () => {
  async function openSettings(page: Page, tab: string) {
    await page.locator(".settings-menu-trigger").click();
    await page.locator(".settings-menu-item").first().click();
    await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
    await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
  }

  it.each(SIZES)("at %i x %i lists the application languages one name to a line", async (width, height) => {
    const { page } = await open("home", width, height);
    await openSettings(page, "preferences");
    await page.locator('.select-button[aria-label="Application Language"]').click();
    const options = page.locator(".select-list .select-option");
    const heights = await options.evaluateAll((o) => o.map((x) => x.getBoundingClientRect().height));
    const lineHeight = await options.first().locator(".select-option-label").evaluate((l) => l.getBoundingClientRect().height);
    expect(heights).toHaveLength(27);
    expect(Math.max(...heights)).toBeLessThan(lineHeight * 1.6 + 12);
    await page.screenshot({ path: artefact(`settings-languages-${width}x${height}.png`) });
  });

  it("starts a tab at its top", async () => {
    const { page } = await open("home", 800, 600);
    await openSettings(page, "preferences");
    const content = page.locator(".settings-content");
    await content.evaluate((c) => (c.scrollTop = 400));
    expect(await content.evaluate((c) => c.scrollTop)).toBeGreaterThan(0);
    for (const tab of ["about", "preferences"]) {
      await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
      await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
      expect(await content.evaluate((c) => c.scrollTop)).toBe(0);
      await content.evaluate((c) => (c.scrollTop = 300));
    }
  });

  it.each([
    ["light", "de"],
    ["dark", "de"],
    ["light", "ar"],
    ["dark", "ar"],
  ] as const)("draws the %s theme's switches on and off clearly apart, in %s", async (theme, language) => {
    const { page } = await open("customWords", 800, 600, replies({ theme, app_language: language }), theme);
    const track = page.locator(".auto-learn-row .switch-track");
    await track.waitFor();
    // The track and knob as drawn over the page (a see-through colour mixed
    // with it), "rgb(r, g, b)".
    const look = () =>
      track.evaluate((t) => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 1;
        const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
        const drawn = (colour: string) => {
          ctx.fillStyle = getComputedStyle(document.documentElement).backgroundColor;
          ctx.fillRect(0, 0, 1, 1);
          ctx.fillStyle = colour;
          ctx.fillRect(0, 0, 1, 1);
          const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
          return `rgb(${r}, ${g}, ${b})`;
        };
        return [drawn(getComputedStyle(t).backgroundColor), drawn(getComputedStyle(t.querySelector(".switch-thumb")!).backgroundColor)];
      });
    // The colours once the switch's transitions have ended.
    const settled = async () => {
      await expect
        .poll(() => track.evaluate((t) => t.getAnimations({ subtree: true }).filter((a) => a.playState === "running").length))
        .toBe(0);
      return look();
    };
    const on = await settled();
    await page.locator(".auto-learn-row").screenshot({ path: artefact(`switch-on-${theme}-${language}.png`) });
    await page.locator(".auto-learn-row .switch").click();
    await expect.poll(() => page.locator(".auto-learn-row input").isChecked()).toBe(false);
    const off = await settled();
    // On is the filled one: 3:1 from off, as far apart as the two states of
    // a control must be to tell at a glance, and its knob white on it.
    expect(contrast(on[0]!, off[0]!)).toBeGreaterThanOrEqual(3);
    expect(on[1]).toBe("rgb(255, 255, 255)");
    expect(contrast(on[0]!, on[1]!)).toBeGreaterThanOrEqual(3);
    if (theme === "dark") {
      // The on track is the lighter one, and the knob is dimmed when off.
      expect(luminance(on[0]!)).toBeGreaterThan(luminance(off[0]!));
      expect(contrast(on[1]!, off[1]!)).toBeGreaterThan(1.5);
    }
    await page.locator(".auto-learn-row").screenshot({ path: artefact(`switch-off-${theme}-${language}.png`) });
  });
});

function luminance(css: string): number {
  const [r, g, b] = css
    .match(/\d+(\.\d+)?/g)!
    .slice(0, 3)
    .map((v) => Number(v) / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

function contrast(a: string, b: string): number {
  const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (l1! + 0.05) / (l2! + 0.05);
}

/**
 * The boxes among `selector` whose text is drawn outside them, or that stand
 * outside their `within` box (its content box: inside its padding and
 * border): "label: what sticks out by how much".
 */
function overflowing(page: Page, selector: string, within: string): Promise<string[]> {
  return page.evaluate(
    ([selector, within]) => {
      const out: string[] = [];
      for (const el of Array.from(document.querySelectorAll<HTMLElement>(selector))) {
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        const label = el.textContent?.trim() ?? "";
        const past = (inner: DOMRect, outer: { left: number; right: number; top: number; bottom: number }) =>
          Math.max(outer.left - inner.left, inner.right - outer.right, outer.top - inner.top, inner.bottom - outer.bottom);
        const textPast = past(text, box);
        if (textPast > 0.5) out.push(`${label}: text ${textPast.toFixed(1)} px out of its box`);
        const holder = el.closest<HTMLElement>(within);
        if (holder) {
          const h = holder.getBoundingClientRect();
          const cs = getComputedStyle(holder);
          const inner = {
            left: h.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
            right: h.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight),
            top: h.top + parseFloat(cs.borderTopWidth) + parseFloat(cs.paddingTop),
            bottom: h.bottom - parseFloat(cs.borderBottomWidth) - parseFloat(cs.paddingBottom),
          };
          const boxPast = past(box, inner);
          if (boxPast > 0.5) out.push(`${label}: box ${boxPast.toFixed(1)} px out of ${within}`);
        }
        if (el.closest("[lang]")?.getAttribute("lang") !== document.documentElement.lang) out.push(`${label}: not in the page's language`);
      }
      return out;
    },
    [selector, within] as const,
  );
}

describe("the labels of the settings tabs and the account menu", () => {
  it.each(SUPPORTED_LANGUAGES.map((l) => l.code))("stay inside their boxes in %s", async (language) => {
    const { page } = await open("home", 800, 600, replies({ app_language: language }));
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    await page.locator(".settings-menu-trigger").click();
    // The submenu of "Learn more" too.
    await page.locator('.account-menu-item[aria-haspopup="menu"]').click();
    await page.locator(".account-menu-panel.sub").waitFor();
    const items = await page.locator('.account-menu-panel [role="menuitem"]').count();
    expect(items).toBeGreaterThanOrEqual(9);
    const menu = await overflowing(page, '.account-menu-panel [role="menuitem"]', ".account-menu-panel");
    if (language === "de" || language === "ar") await page.screenshot({ path: artefact(`account-menu-${language}.png`) });
    await page.locator(".account-menu-panel:not(.sub) > .settings-menu-item").first().click();
    await page.locator('.settings-tab[data-tab="improve"]').click();
    await page.locator('.settings-content[data-tab="improve"]').waitFor();
    const tabs = await overflowing(page, ".settings-tab", ".settings-tabs");
    if (language === "de" || language === "ar") await page.screenshot({ path: artefact(`settings-tabs-${language}.png`) });
    expect([...menu, ...tabs]).toEqual([]);
    // The tabs' column leaves the tab's content most of the dialog.
    const [column, dialog] = [await box(page, ".settings-tabs"), await box(page, ".settings-panel")];
    expect(column.width).toBeLessThan(dialog.width / 3);
  });
});

// Of the elements `narrow` made wrap, the lines that run into each other
// (a line's box from its text: the font's full height, whatever the line
// height), and those that did not wrap.
function collidingLines(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    for (const el of Array.from(document.querySelectorAll<HTMLElement>("[data-narrowed]"))) {
      const selector = el.dataset.narrowed;
      const rects: DOMRect[] = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        rects.push(...Array.from(range.getClientRects()));
      }
      const lines: { top: number; bottom: number }[] = [];
      for (const r of rects) {
        if (r.width === 0 || r.height === 0) continue;
        const line = lines.find((l) => Math.abs(l.top - r.top) < 2);
        if (line) line.bottom = Math.max(line.bottom, r.bottom);
        else lines.push({ top: r.top, bottom: r.bottom });
      }
      lines.sort((a, b) => a.top - b.top);
      if (lines.length < 2) out.push(`${selector}: ${lines.length} line`);
      for (let i = 1; i < lines.length; i++) {
        const overlap = lines[i - 1]!.bottom - lines[i]!.top;
        if (overlap > 0.5) out.push(`${selector} "${el.textContent?.trim().slice(0, 30)}": lines ${i} and ${i + 1} overlap by ${overlap.toFixed(1)} px`);
      }
    }
    return out;
  });
}

// Makes the first element of `selector` wrap its text into a few lines: at
// most 5 of its own size wide.
async function narrow(page: Page, selector: string) {
  await page.locator(selector).first().waitFor();
  await page.locator(selector).first().evaluate((el, selector) => {
    if (getComputedStyle(el).display === "inline") el.style.display = "inline-block";
    el.style.maxWidth = "5em";
    el.dataset.narrowed = selector;
  }, selector);
}

describe.each(["de", "ar"])("large text in %s", (language) => {
  const flow: Replies = {
    ...startReplies({ onboarding_completed: false, selected_model: "", spoken_languages: ["en"], custom_words: [], app_language: language }),
    get_available_models: [modelInfo("velto-en-us", { name: "Velto English", filename: "velto-en-us.gguf", size_mb: 42, is_downloaded: true, supported_languages: ["en"] })],
    get_current_model: "",
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
    set_active_model: null,
    change_spoken_languages_setting: null,
    update_custom_words: null,
  };

  it.each([
    ["welcome", [".ob-welcome-title", ".ob-sub"]],
    ["language", [".ob-title"]],
    ["consent", [".ob-title", ".ob-check-card"]],
    ["role", [".ob-title"]],
    ["privacy", [".ob-title", ".ob-privacy li"]],
    ["practice", [".ob-instruction", ".ob-script"]],
    ["ai", [".ob-script"]],
    ["done", [".ob-done-title"]],
  ] as const)("keeps the lines of the %s screen's headings apart when they wrap", async (step, selectors) => {
    const { page } = await harness.open("/", flow, {
      width: 800,
      height: 600,
      storage: { "quib.onboarding": JSON.stringify({ step, role: "student" }) },
    });
    await page.locator(`.ob-frame[data-screen="${step}"]`).waitFor();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    for (const selector of selectors) await narrow(page, selector);
    await page.screenshot({ path: artefact(`wrapped-${step}-${language}.png`) });
    expect(await collidingLines(page)).toEqual([]);
  });

  it("keeps the lines of the home page's heading apart when they wrap", async () => {
    const { page } = await open("home", 800, 600, replies({ app_language: language }));
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    for (const selector of [".home-title", ".home-week-summary"]) await narrow(page, selector);
    expect(await collidingLines(page)).toEqual([]);
  });
});

type Table = { [key: string]: string | Table };
async function texts(language: string): Promise<(key: string) => string> {
  const base = ((await import(`../src/locales/tables/${language}.json`)) as { default: Table }).default;
  const quib = ((await import(`../src/locales/quib/${language}.json`)) as { default: Table }).default;
  return (key) => {
    const [root, path] = key.startsWith("quib.") ? [quib, key.slice(5)] : [base, key];
    const value = path.split(".").reduce<string | Table | undefined>((t, k) => (typeof t === "object" ? t[k] : undefined), root);
    if (typeof value !== "string") throw new Error(`no text ${key} in ${language}`);
    return value;
  };
}

const overlaps = (a: { x: number; y: number; width: number; height: number }, b: { x: number; y: number; width: number; height: number }) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe.each(["de", "ar"])("in %s", (language) => {
  it("names the sidebar in the language and shows a row's tooltip beside it, clear of every row", async () => {
    const text = await texts(language);
    const { page } = await open("home", 800, 600, replies({ app_language: language }));
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    expect(await page.locator("nav.sidebar").getAttribute("aria-label")).toBe(text("quib.sidebar.sections"));
    const rows = page.locator(".sidebar-row");
    expect(await page.locator(".sidebar-row[title]").count()).toBe(0);
    const count = await rows.count();
    expect(count).toBeGreaterThanOrEqual(3);
    const rtl = language === "ar";
    for (let i = 0; i < count; i++) {
      await rows.nth(i).hover();
      const tip = page.locator('[role="tooltip"]');
      await expect.poll(() => tip.textContent()).toBe(await rows.nth(i).textContent());
      // Placed once measured, then faded in: wait until it stands still.
      await expect
        .poll(() => tip.evaluate((t) => t.style.visibility + t.getAnimations().filter((a) => a.playState === "running").length))
        .toBe("0");
      const t = (await tip.boundingBox())!;
      const all = await rows.evaluateAll((rs) => rs.map((r) => r.getBoundingClientRect().toJSON() as DOMRect));
      for (const r of all) expect(overlaps(t, r), `the tooltip of row ${i + 1} covers a row`).toBe(false);
      const row = all[i]!;
      if (rtl) expect(t.x + t.width).toBeLessThanOrEqual(row.x);
      else expect(t.x).toBeGreaterThanOrEqual(row.x + row.width);
      expect(Math.abs(t.y + t.height / 2 - (row.y + row.height / 2))).toBeLessThan(1.5);
      if (i === 0) await page.screenshot({ path: artefact(`sidebar-tooltip-${language}.png`) });
      await page.mouse.move(500, 580);
      await tip.waitFor({ state: "detached" });
    }
  });

  it("shows the App language tooltip only while the language list is closed", async () => {
    const text = await texts(language);
    const flow: Replies = {
      ...startReplies({ onboarding_completed: false, selected_model: "", spoken_languages: ["en"], custom_words: [], app_language: language }),
      get_available_models: [],
      get_current_model: "",
    };
    const { page } = await harness.open("/", flow, { width: 800, height: 600, storage: { "quib.onboarding": JSON.stringify({ step: "language" }) } });
    await page.locator('.ob-frame[data-screen="language"]').waitFor();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    const button = page.locator(".ob-menu-button");
    const tip = page.locator('[role="tooltip"]');
    const list = page.locator(".ob-menu");
    // The shell draws a "title" tooltip of its own, which the page cannot keep off the list.
    expect(await button.getAttribute("title")).toBeNull();
    await button.hover();
    await expect.poll(() => tip.textContent()).toBe(text("onboarding.welcome.appLanguage"));
    await button.click();
    await list.waitFor();
    await tip.waitFor({ state: "detached" });
    await page.screenshot({ path: artefact(`app-language-open-${language}.png`) });
    // From the keyboard: coming to the button the tip shows, and opening the list takes it away.
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("ob-menu-button"))).toBe(true);
    await expect.poll(() => tip.count()).toBe(1);
    await page.keyboard.press("ArrowDown");
    await list.waitFor();
    await tip.waitFor({ state: "detached" });
  });

  it.each([
    [false, "0.5"],
    [true, "1"],
  ])("with audio feedback %s, draws the Volume row at opacity %s, as the Output Device row", async (feedback, opacity) => {
    const text = await texts(language);
    const { page } = await open("home", 800, 600, replies({ app_language: language, audio_feedback: feedback, audio_feedback_volume: 0.6 }));
    await page.locator(".settings-menu-trigger").click();
    await page.locator(".settings-menu-item").first().click();
    await page.locator('.settings-tab[data-tab="preferences"]').click();
    const row = (label: string) => page.locator(".setting-row").filter({ has: page.locator(`[aria-label="${label}"]`) });
    const volume = row(text("settings.sound.volume.title"));
    const output = row(text("settings.sound.outputDevice.title"));
    await volume.scrollIntoViewIfNeeded();
    const drawn = (r: typeof volume, part: string) => r.locator(part).first().evaluate((el) => getComputedStyle(el).opacity);
    expect(await drawn(output, ".setting-row-text")).toBe(opacity);
    expect(await drawn(volume, ".setting-row-text")).toBe(opacity);
    expect(await drawn(volume, ".slider-value")).toBe(opacity);
    expect(await volume.locator('input[type="range"]').isDisabled()).toBe(!feedback);
    if (!feedback) await volume.screenshot({ path: artefact(`volume-off-${language}.png`) });
  });
});
