// Toasts in Chromium with a stand-in program whose opener fails, as a
// desktop without a browser, mail program or file manager answers: every
// link of the pages and every folder button that the system cannot open
// says so in the page's language, with the address or the folder's path to
// copy (selected for the keyboard's copy where the page has no clipboard),
// and that toast stays until it is closed while others hide (About's
// folders say so under their own row instead). Toasts wrap
// inside the window at its smallest width (720 px) in every language, long
// words, paths and addresses too, measured by where their text is drawn; at
// its smallest size (720 x 600) every line of every toast is shown, or
// reached with a scroll bar that is drawn without the pointer on it.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { SUPPORTED_LANGUAGES } from "../src/locales/languages";
import { artefact, calls, emit, Harness, pngPixels, type Replies, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const WIDTH = 720;
const HEIGHT = 600;
// What a desktop without a handler answers (GIO's text).
const UNSUPPORTED = { __error: "Operation not supported" };
const DATA_DIR = "/home/user/.local/share/tw.ornel.quibquibquib";
const FULL_DISK =
  "The settings cannot be saved: failed to write /home/someone-with-a-long-name/.local/share/tw.ornel.quibquibquib/settings_store.json.tmp-5f3a9c: No space left on device";

type Notices = {
  linkUnopened: string;
  linkUnopenedHint: string;
  copyAddress: string;
  folderUnopened: string;
  folderUnopenedHint: string;
  copyPath: string;
  pathCopied: string;
};

async function noticeTexts(language: string): Promise<Notices> {
  const table = (await import(`../src/locales/tables/${language}.json`)) as { default: { notices: Notices } };
  return table.default.notices;
}

function replies(language: string, settings: Record<string, unknown> = {}, extra: Replies = {}): Replies {
  return {
    ...startReplies({ app_language: language, theme: "light", whats_new_last_seen_version: "0.3.0", spoken_languages: ["en"], ...settings }),
    "plugin:app|version": "0.3.0",
    "plugin:app|name": "Quibquibquib",
    get_app_dir_path: DATA_DIR,
    get_log_dir_path: `${DATA_DIR}/logs`,
    get_history_entries: { entries: [], has_more: false },
    quib_cloud_status: { email: null, nickname: null, offline: false },
    "plugin:opener|open_url": UNSUPPORTED,
    ...extra,
  };
}

async function openMain(
  language: string,
  options: { clock?: boolean; settings?: Record<string, unknown>; extra?: Replies; section?: string; on?: Harness } = {},
) {
  const opened = await (options.on ?? harness).open(options.section ? `/#${options.section}` : "/", replies(language, options.settings, options.extra), {
    width: WIDTH,
    height: HEIGHT,
    clock: options.clock,
  });
  await opened.page.locator('[data-route="done"]').waitFor();
  if (options.section) await opened.page.locator(`main[data-section="${options.section}"]`).waitFor();
  await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  return opened;
}

async function openConsent(language: string) {
  const r = {
    ...replies(language, { onboarding_completed: false, selected_model: "" }),
    quib_consent_state: { needed: true, improve: false },
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
  };
  const opened = await harness.open("/", r, {
    width: WIDTH,
    height: HEIGHT,
    storage: { "quib.onboarding": JSON.stringify({ step: "consent", role: null }) },
  });
  await opened.page.locator('.ob-frame[data-screen="consent"]').waitFor();
  await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  return opened;
}

async function settingsTab(page: Page, tab: string) {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".settings-menu-item").first().click();
  await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
  await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
}

async function accountMenu(page: Page, item: number, subItem?: number) {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".account-menu-panel:not(.sub) > .account-menu-item, .account-menu-panel:not(.sub) > .account-menu-sub-anchor > .account-menu-item").nth(item).click();
  if (subItem !== undefined) await page.locator(".account-menu-panel.sub > .account-menu-item").nth(subItem).click();
}

/**
 * What of the toasts (or of the messages `items` names) is drawn outside the
 * window's width or outside its own toast: each toast's box, and every line
 * of text and every button in it. (The list scrolls up and down when its
 * toasts are taller than it.)
 */
function outside(page: Page, items = ".notice-list .notice-item"): Promise<string[]> {
  return page.evaluate((items) => {
    const out: string[] = [];
    const slack = 0.5;
    const within = (r: DOMRect, b: { left: number; right: number; top: number; bottom: number }) =>
      r.left >= b.left - slack && r.right <= b.right + slack && r.top >= b.top - slack && r.bottom <= b.bottom + slack;
    const window_ = { left: 0, right: document.documentElement.clientWidth, top: -Infinity, bottom: Infinity };
    for (const item of Array.from(document.querySelectorAll<HTMLElement>(items))) {
      const box = item.getBoundingClientRect();
      const name = (item.querySelector(".notice-title, .folder-message-title")?.textContent ?? "").slice(0, 40);
      if (!within(box, window_)) out.push(`toast "${name}" at ${box.left}..${box.right} in a ${window_.right} px window`);
      if (item.scrollWidth > item.clientWidth) out.push(`toast "${name}" scrolls sideways`);
      const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of Array.from(range.getClientRects()))
          if (r.width > 0 && !within(r, box)) out.push(`"${(n.textContent ?? "").slice(0, 40)}" at ${r.left}..${r.right} outside ${box.left}..${box.right}`);
      }
      for (const button of Array.from(item.querySelectorAll("button"))) {
        const r = button.getBoundingClientRect();
        if (!within(r, box)) out.push(`button "${button.textContent}" outside its toast`);
      }
    }
    const list = document.querySelector<HTMLElement>(".notice-list");
    if (list && list.scrollWidth > list.clientWidth) out.push("the list of toasts scrolls sideways");
    return out;
  }, items);
}

const clean = (s: string | null) => (s ?? "").replace(/[\u2066-\u2069]/g, "");

describe("a link the system cannot open", () => {
  const product = inject("product");
  // Where the link is, the page's language, how it is pressed, the address
  // the opener was asked to open and the one offered to copy.
  const cases: [string, string, (page: Page) => Promise<void>, string, string][] = [
    ["About's website", "en", async (page) => {
      await settingsTab(page, "about");
      await page.getByRole("button", { name: "Open website" }).click();
    }, product.website, product.website],
    ["About's support e-mail", "de", async (page) => {
      await settingsTab(page, "about");
      await page.locator(".setting-row", { has: page.locator(".support-address") }).getByRole("button").click();
    }, `mailto:${product.supportEmail}`, product.supportEmail],
    ["About's credit of the program's source", "ar", async (page) => {
      await settingsTab(page, "about");
      await page.locator(".credit-actions button").first().click();
    }, "https://github.com/velto-computer/velto", "https://github.com/velto-computer/velto"],
    ["the account menu's feedback", "ar", (page) => accountMenu(page, 2), `mailto:${product.feedbackEmail}`, product.feedbackEmail],
    ["the account menu's website", "de", (page) => accountMenu(page, 3, 0), product.website, product.website],
    ["the account menu's privacy policy", "en", (page) => accountMenu(page, 3, 1), `${product.website}/privacy`, `${product.website}/privacy`],
    ["the improvement programme's line", "en", async (page) => {
      await settingsTab(page, "improve");
      await page.locator(".improve-line a").click();
    }, `${product.website}/improve`, `${product.website}/improve`],
    ["the consent page's terms", "de", (page) => page.locator('.ob-doc-link[href$="/terms"]').click(), `${product.website}/terms`, `${product.website}/terms`],
    ["the consent page's privacy policy", "en", (page) => page.locator('.ob-doc-link[href$="/privacy"]').click(), `${product.website}/privacy`, `${product.website}/privacy`],
    ["the consent page's improvement programme", "ar", (page) => page.locator('.ob-doc-link[href$="/improve"]').click(), `${product.website}/improve`, `${product.website}/improve`],
  ];

  it.each(cases)("from %s (%s) says so with the address to copy", async (place, language, press, url, address) => {
    const texts = await noticeTexts(language);
    const { page, errors } = place.startsWith("the consent page") ? await openConsent(language) : await openMain(language);
    await press(page);
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual([{ url }]);
    const toast = page.locator(".notice-list .notice-item", { has: page.locator(".notice-address") });
    await toast.waitFor();
    expect(clean(await toast.locator(".notice-title").textContent())).toBe(texts.linkUnopened);
    expect(clean(await toast.locator(".notice-detail").textContent())).toBe(texts.linkUnopenedHint);
    expect(await toast.locator(".notice-address-text").textContent()).toBe(address);
    expect(await outside(page)).toEqual([]);
    await page.screenshot({ path: artefact(`link-unopened-${place.replace(/\W+/g, "-")}-${language}.png`) });
    // This page has no clipboard: the copy button selects the address.
    await toast.getByRole("button", { name: texts.copyAddress }).click();
    await expect.poll(() => page.evaluate(() => window.getSelection()?.toString())).toBe(address);
    expect(errors).toEqual([]);
  });

  it("stays until it is closed, while the other toasts hide", async () => {
    const paste = { code: "PasteFailed", level: "error", source: "dictation", detail: null };
    const { page } = await openMain("en", { clock: true });
    await accountMenu(page, 2);
    await emit(page, "notices-changed", { notices: [paste], raised: paste });
    const titles = () => page.locator(".notice-list .notice-title").allTextContents();
    await expect.poll(titles).toEqual(["This link can’t be opened on this computer", "Failed to Paste Text"]);
    await page.mouse.move(0, HEIGHT - 1);
    await page.clock.runFor(60_000);
    expect(await titles()).toEqual(["This link can’t be opened on this computer"]);
    await page.locator(".notice-list .notice-close").click();
    expect(await page.locator(".notice-list").count()).toBe(0);
  });
});

describe("a folder the system cannot open", () => {
  // GIO's answer on a desktop where no file manager is registered.
  const NO_FILE_MANAGER = "No application is registered as handling this file";
  // Where the button is, the page's language, how it is pressed, the
  // program's command that opens the folder, the folder's path, and where
  // the page says so: under About's row, or in a toast.
  const ABOUT = ".folder-message";
  const TOAST = ".notice-list .notice-item";
  const cases: [string, string, (page: Page) => Promise<void>, string, string, string][] = [
    ["About's data folder", "de", async (page) => {
      await settingsTab(page, "about");
      await page.locator(".path-field").nth(0).getByRole("button").click();
    }, "open_app_data_dir", DATA_DIR, ABOUT],
    ["About's log folder", "ar", async (page) => {
      await settingsTab(page, "about");
      await page.locator(".path-field").nth(1).getByRole("button").click();
    }, "open_log_dir", `${DATA_DIR}/logs`, ABOUT],
    ["History's recordings folder", "en", (page) => page.getByRole("button", { name: "Open Recordings Folder" }).click(), "open_recordings_folder", `${DATA_DIR}/recordings`, TOAST],
  ];

  it.each(cases)("from %s (%s) says so with the folder's path to copy", async (place, language, press, command, path, where) => {
    const texts = await noticeTexts(language);
    const { page, errors } = await openMain(language, {
      section: place.startsWith("History") ? "history" : undefined,
      extra: { [command]: { __error: `Failed to open the folder: ${NO_FILE_MANAGER}` } },
    });
    await press(page);
    await expect.poll(() => calls(page, command)).toHaveLength(1);
    const toast = page.locator(where, { has: page.locator(".notice-address") });
    await toast.waitFor();
    expect(clean(await toast.locator(".notice-title, .folder-message-title").textContent())).toBe(texts.folderUnopened);
    expect(clean(await toast.locator(".notice-detail, .folder-message-detail").textContent())).toBe(texts.folderUnopenedHint);
    expect(await toast.locator(".notice-address-text").textContent()).toBe(path);
    // A path reads left to right, in a right-to-left page too.
    expect(await toast.locator(".notice-address-text").evaluate((e) => getComputedStyle(e).direction)).toBe("ltr");
    expect(await outside(page, where)).toEqual([]);
    await page.screenshot({ path: artefact(`folder-unopened-${place.replace(/\W+/g, "-")}-${language}.png`) });
    // This page has no clipboard: the copy button selects the path.
    await toast.getByRole("button", { name: texts.copyPath }).click();
    await expect.poll(() => page.evaluate(() => window.getSelection()?.toString())).toBe(path);
    expect(errors).toEqual([]);
  });

  it("says so without a path when the program cannot tell where the folder is", async () => {
    const { page, errors } = await openMain("en", {
      section: "history",
      extra: { open_recordings_folder: { __error: "Failed to get app data directory: no home" }, get_app_dir_path: { __error: "Failed to get app data directory: no home" } },
    });
    await page.getByRole("button", { name: "Open Recordings Folder" }).click();
    await expect.poll(() => page.locator(".notice-list .notice-title").allTextContents()).toEqual(["This folder can’t be opened on this computer"]);
    expect(await page.locator(".notice-list .notice-address").count()).toBe(0);
    expect(errors).toEqual([]);
  });
});

describe("toasts at the window's smallest width", () => {
  // A refused change (its long reason as the title), a notice of the
  // program (a path in its detail) and a link that cannot be opened.
  it.each(SUPPORTED_LANGUAGES.map((l) => l.code))("wrap inside the window in %s", async (language) => {
    const notSaved = { code: "NotSaved", level: "warning", source: "settings", detail: FULL_DISK };
    const { page } = await openMain(language, {
      clock: true,
      settings: { debug_mode: true },
      extra: { change_debug_mode_setting: { __error: FULL_DISK } },
    });
    await page.locator(".notice-list .notice-item").first().waitFor();
    await emit(page, "notices-changed", { notices: [notSaved], raised: notSaved });
    await accountMenu(page, 2);
    await expect.poll(() => page.locator(".notice-list .notice-item").count()).toBe(3);
    expect(await page.locator(".notice-list .notice-title").allTextContents()).toContain(FULL_DISK);
    expect(await outside(page)).toEqual([]);
    if (language === "de" || language === "ar") await page.screenshot({ path: artefact(`toasts-720-${language}.png`) });
  });
});

// With scroll bars that take room, as in the program's window, and the
// pointer away from the toasts: every line of every toast is in the window
// and inside the list's view, or the list shows a scroll bar that stands out
// from what is behind it and brings the last line into view.
describe("toasts at the window's smallest size", () => {
  let bars: Harness;
  beforeAll(async () => {
    bars = await Harness.start(inject("dist"), { scrollBars: true });
  });
  afterAll(async () => bars?.close());

  // The engine's message when a model cannot be loaded, as long as they come.
  const LOAD_FAILED =
    "Failed to load model \"Breeze ASR 25\": engine error: the model file /home/someone-with-a-long-name/.local/share/tw.ornel.quibquibquib/models/breeze-asr-25-q5_k_m/ggml-model-q5_k_m.bin could not be mapped into memory: the model needs 4.1 GB and 3.2 GB are free, and the graphics device Intel(R) UHD Graphics 620 (Kaby Lake GT2) has no memory of its own; close other programs or choose a smaller model, then try again (status 4)";
  const modelFailed = { code: "ModelLoadFailed", level: "error", source: "model", detail: LOAD_FAILED };
  const notSaved = { code: "NotSaved", level: "warning", source: "settings", detail: FULL_DISK };
  const paste = { code: "PasteFailed", level: "error", source: "dictation", detail: null };

  /** The lines of the toasts' text that are drawn outside the list's view (less its scroll bar) or outside the window. */
  function hiddenLines(page: Page): Promise<string[]> {
    return page.evaluate(() => {
      const list = document.querySelector<HTMLElement>(".notice-list")!;
      const box = list.getBoundingClientRect();
      const view = {
        left: box.left + list.clientLeft,
        right: box.left + list.clientLeft + list.clientWidth,
        top: Math.max(0, box.top + list.clientTop),
        bottom: Math.min(window.innerHeight, box.top + list.clientTop + list.clientHeight),
      };
      const hidden: string[] = [];
      const walker = document.createTreeWalker(list, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of Array.from(range.getClientRects()))
          if (r.width > 0 && (r.top < view.top - 0.5 || r.bottom > view.bottom + 0.5 || r.left < view.left - 0.5 || r.right > view.right + 0.5))
            hidden.push(`"${(n.textContent ?? "").slice(0, 30)}" at ${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(view.top)}..${Math.round(view.bottom)}`);
      }
      return hidden;
    });
  }

  /**
   * The list's scroll bar as drawn: its width, and how far its brightest and
   * darkest rows are apart (0-255 in luminance), read from the screen.
   */
  async function scrollBar(page: Page): Promise<{ width: number; contrast: number }> {
    const bar = await page.locator(".notice-list").evaluate((list: HTMLElement) => {
      const box = list.getBoundingClientRect();
      // (The list has no border: what is not its view is its scroll bar, on
      // the left in a right-to-left page.)
      const width = list.offsetWidth - list.clientWidth;
      return { x: list.clientLeft > 0 ? box.left : box.right - width, y: box.top, width, height: list.clientHeight };
    });
    if (bar.width <= 0) return { width: 0, contrast: 0 };
    const shot = pngPixels(await page.screenshot({ clip: bar }));
    const rows = Array.from({ length: shot.height }, (_, y) => {
      const i = (y * shot.width + Math.floor(shot.width / 2)) * 4;
      return 0.2126 * shot.rgba[i]! + 0.7152 * shot.rgba[i + 1]! + 0.0722 * shot.rgba[i + 2]!;
    });
    return { width: bar.width, contrast: Math.round(Math.max(...rows) - Math.min(...rows)) };
  }

  it.each(["de", "ar"])("show a long model-load error whole, with nothing left for the pointer to find (%s)", async (language) => {
    const { page } = await openMain(language, { on: bars, clock: true });
    await page.mouse.move(WIDTH / 2, HEIGHT - 1);
    await emit(page, "notices-changed", { notices: [modelFailed], raised: modelFailed });
    await page.locator(".notice-list .notice-item").waitFor();
    expect(await page.locator(".notice-list .notice-detail").last().textContent()).toBe(LOAD_FAILED);
    expect(await hiddenLines(page)).toEqual([]);
    await page.screenshot({ path: artefact(`toast-model-load-720x600-${language}.png`) });
  });

  it.each(["de", "ar"])("that are taller than the window scroll with a scroll bar that shows (%s)", async (language) => {
    const { page } = await openMain(language, {
      on: bars,
      clock: true,
      settings: { debug_mode: true },
      extra: { change_debug_mode_setting: { __error: FULL_DISK } },
    });
    await page.mouse.move(WIDTH / 2, HEIGHT - 1);
    await page.locator(".notice-list .notice-item").first().waitFor();
    for (const [n, raised] of [notSaved, modelFailed, paste].entries())
      await emit(page, "notices-changed", { notices: [notSaved, modelFailed, paste].slice(0, n + 1), raised });
    await accountMenu(page, 2);
    await expect.poll(() => page.locator(".notice-list .notice-item").count()).toBe(5);
    await page.mouse.move(WIDTH / 2, HEIGHT - 1);
    expect(await hiddenLines(page)).not.toEqual([]);
    const bar = await scrollBar(page);
    expect(bar.width).toBeGreaterThan(0);
    expect(bar.contrast).toBeGreaterThanOrEqual(60);
    await page.screenshot({ path: artefact(`toasts-scrolling-720x600-${language}.png`) });
    // Scrolled to its end (the bar dragged down): the last toast whole.
    await page.locator(".notice-list").evaluate((l) => l.scrollTo({ top: l.scrollHeight }));
    const last = page.locator(".notice-list .notice-item").last();
    expect(await last.evaluate((item) => {
      const list = item.parentElement!.getBoundingClientRect();
      const r = item.getBoundingClientRect();
      return r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
    })).toBe(true);
  });
});
