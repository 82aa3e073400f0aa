// About's folders in Chromium with a stand-in program that cannot open
// them (a desktop without a file manager): at the window's smallest size
// and at 1200 x 800, in German and in Arabic, the message that a folder
// cannot be opened covers neither folder's "Open" button at any scroll
// position, shows in the tab's view, and the other folder's button is
// pressed while it shows; it goes when a later press opens the folder. Paths
// in these messages and in the toasts break across lines only after their
// separators ("/"), never inside a folder's name.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { artefact, calls, emit, Harness, type Replies, setReply, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const DATA_DIR = "/home/user/.local/share/tw.ornel.quibquibquib";
// A data folder whose path takes more than a line anywhere it is shown.
const LONG_DATA_DIR =
  "/home/someone-with-a-long-name/.local/share/tw.ornel.quibquibquib/portable-profiles/someone-at-the-office-2024/data-kept-on-this-laptop";
// GIO's answer on a desktop where no file manager is registered.
const UNOPENED = { __error: "Failed to open the folder: No application is registered as handling this file" };

type Texts = { folderUnopened: string; folderUnopenedHint: string; copyPath: string; close: string; open: string; openRecordings: string };

async function texts(language: string): Promise<Texts> {
  const table = (await import(`../src/locales/tables/${language}.json`)) as {
    default: { notices: Texts; common: { close: string; open: string }; settings: { history: { openFolder: string } } };
  };
  const { notices, common, settings } = table.default;
  return { ...notices, close: common.close, open: common.open, openRecordings: settings.history.openFolder };
}

function replies(language: string, dataDir: string, extra: Replies = {}): Replies {
  return {
    ...startReplies({ app_language: language, theme: "light", whats_new_last_seen_version: "0.3.0", spoken_languages: ["en"] }),
    "plugin:app|version": "0.3.0",
    "plugin:app|name": "Quibquibquib",
    get_app_dir_path: dataDir,
    get_log_dir_path: `${dataDir}/logs`,
    get_history_entries: { entries: [], has_more: false },
    quib_cloud_status: { email: null, nickname: null, offline: false },
    open_app_data_dir: UNOPENED,
    open_log_dir: UNOPENED,
    open_recordings_folder: UNOPENED,
    ...extra,
  };
}

async function openMain(language: string, width: number, height: number, options: { dataDir?: string; section?: string; extra?: Replies } = {}) {
  const opened = await harness.open(
    options.section ? `/#${options.section}` : "/",
    replies(language, options.dataDir ?? DATA_DIR, options.extra),
    { width, height },
  );
  await opened.page.locator('[data-route="done"]').waitFor();
  await opened.page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  return opened;
}

async function openAbout(page: Page) {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".settings-menu-item").first().click();
  await page.locator('.settings-tab[data-tab="about"]').click();
  await page.locator('.settings-content[data-tab="about"]').waitFor();
  await page.locator(".path-field").nth(1).waitFor();
}

const clean = (s: string | null) => (s ?? "").replace(/[\u2066-\u2069]/g, "").trim();

/**
 * Where a message covers a part of an "Open" button that is in view,
 * scrolled through the tab from its top to its end in steps of a quarter of
 * its height; the tab is scrolled back where it was.
 */
function coveredButtons(page: Page, title: string, close: string): Promise<string[]> {
  return page.evaluate(
    ([title, close]) => {
      const content = document.querySelector<HTMLElement>(".settings-content")!;
      const buttons = Array.from(document.querySelectorAll<HTMLElement>(".path-field button"));
      // The messages: the closest element around each title that holds the close button.
      const boxes: HTMLElement[] = [];
      for (const el of Array.from(document.querySelectorAll<HTMLElement>("body *"))) {
        if ((el.textContent ?? "").replace(/[\u2066-\u2069]/g, "").trim() !== title || el.children.length > 0) continue;
        let box: HTMLElement | null = el;
        while (box && !box.querySelector(`button[aria-label="${close}"]`)) box = box.parentElement;
        if (box && !boxes.includes(box)) boxes.push(box);
      }
      const meet = (a: DOMRect, b: { left: number; right: number; top: number; bottom: number }) => ({
        left: Math.max(a.left, b.left),
        right: Math.min(a.right, b.right),
        top: Math.max(a.top, b.top),
        bottom: Math.min(a.bottom, b.bottom),
      });
      const empty = (r: { left: number; right: number; top: number; bottom: number }) => r.right - r.left < 0.5 || r.bottom - r.top < 0.5;
      const out: string[] = [];
      const was = content.scrollTop;
      const end = content.scrollHeight - content.clientHeight;
      for (let top = 0; ; top = Math.min(end, top + content.clientHeight / 4)) {
        content.scrollTop = top;
        const view = content.getBoundingClientRect();
        buttons.forEach((button, i) => {
          const shown = meet(button.getBoundingClientRect(), view);
          if (empty(shown)) return;
          for (const box of boxes)
            if (!empty(meet(box.getBoundingClientRect(), shown)))
              out.push(`button ${i} under a message at scroll ${Math.round(content.scrollTop)}`);
        });
        if (top >= end) break;
      }
      content.scrollTop = was;
      return out;
    },
    [title, close] as const,
  );
}

/** Whether a press at the middle of `button` reaches it (nothing drawn over it there). */
function reachable(button: Locator): Promise<boolean> {
  return button.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return hit !== null && el.contains(hit);
  });
}

/** Whether `el` is drawn whole inside the tab's view (what of the tab the dialog shows). */
function inTabView(el: Locator): Promise<boolean> {
  return el.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const view = document.querySelector(".settings-content")!.getBoundingClientRect();
    return r.top >= view.top - 0.5 && r.bottom <= view.bottom + 0.5 && r.left >= view.left - 0.5 && r.right <= view.right + 0.5;
  });
}

/**
 * The lines of an element's text as drawn, and where the text breaks: for
 * each line after the first, the offset in the text where it begins.
 */
function lines(el: Locator): Promise<{ text: string; lines: string[]; breaks: number[] }> {
  return el.evaluate((root) => {
    let text = "";
    const lines: string[] = [];
    const breaks: number[] = [];
    let bottom = -Infinity;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) {
        const c = n.data[i]!;
        if (!/[\s\u2066-\u2069]/.test(c)) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const r = range.getBoundingClientRect();
          if (r.top >= bottom - 1) {
            if (lines.length > 0) breaks.push(text.length);
            lines.push("");
          }
          bottom = r.bottom;
          lines[lines.length - 1] += c;
        }
        text += c;
      }
    }
    return { text, lines, breaks };
  });
}

/** The line breaks of `el` that are not after a path separator or at a space. */
async function breaksInsideWords(el: Locator): Promise<string[]> {
  const { text, lines: drawn, breaks } = await lines(el);
  expect(drawn.length, "the text takes more than one line").toBeGreaterThan(1);
  return breaks
    .filter((at) => !/[/\\\s]$/.test(text.slice(0, at).replace(/[\u2066-\u2069]+$/, "")))
    .map((at) => `${text.slice(Math.max(0, at - 12), at)}|${text.slice(at, at + 12)}`);
}

describe("About's folder that cannot be opened", () => {
  const cases: [number, number, string][] = [
    [1200, 800, "de"],
    [1200, 800, "ar"],
    [720, 600, "de"],
    [720, 600, "ar"],
  ];

  it.each(cases)("at %i x %i in %s says so without covering either folder's button", async (width, height, language) => {
    const t = await texts(language);
    const { page, errors } = await openMain(language, width, height);
    await openAbout(page);
    const [data, log] = [0, 1].map((i) => page.locator(".path-field").nth(i).getByRole("button", { name: t.open, exact: true }));

    await data!.click();
    await expect.poll(() => calls(page, "open_app_data_dir")).toHaveLength(1);
    await page.getByText(t.folderUnopened, { exact: true }).waitFor();
    expect(clean(await page.getByText(t.folderUnopenedHint, { exact: true }).textContent())).toBe(t.folderUnopenedHint);
    expect(await coveredButtons(page, t.folderUnopened, t.close)).toEqual([]);
    await expect.poll(() => inTabView(page.locator(".folder-message").first())).toBe(true);

    // The other folder's button, as the user finds it: scrolled into view
    // and pressed while the first message shows.
    await log!.scrollIntoViewIfNeeded();
    expect(await reachable(log!)).toBe(true);
    await log!.click();
    await expect.poll(() => calls(page, "open_log_dir")).toHaveLength(1);
    await expect.poll(() => page.locator(".folder-message").count()).toBe(2);
    expect(await coveredButtons(page, t.folderUnopened, t.close)).toEqual([]);
    await expect.poll(() => inTabView(page.locator(".folder-message").last())).toBe(true);
    await data!.scrollIntoViewIfNeeded();
    expect(await reachable(data!)).toBe(true);
    await page.screenshot({ path: artefact(`about-folders-unopened-${width}x${height}-${language}.png`) });

    // Each message keeps what it says: the path to copy (left to right in
    // every page) and its close control.
    const paths = page.getByRole("button", { name: t.copyPath, exact: true });
    expect(await paths.count()).toBe(2);
    const shown = page.locator(".notice-address-text");
    expect((await shown.allTextContents()).sort()).toEqual([DATA_DIR, `${DATA_DIR}/logs`]);
    for (const path of await shown.all()) expect(await path.evaluate((e) => getComputedStyle(e).direction)).toBe("ltr");
    await paths.first().click();
    await expect.poll(() => page.evaluate(() => window.getSelection()?.toString())).toBe(DATA_DIR);
    for (let left = 2; left > 0; left--) {
      await page.locator(".folder-message").first().getByRole("button", { name: t.close, exact: true }).click();
      await expect.poll(() => page.locator(".notice-address-text").count()).toBe(left - 1);
    }
    expect(errors).toEqual([]);
  });

  it("takes the message away when a later press opens the folder", async () => {
    const t = await texts("de");
    const { page, errors } = await openMain("de", 720, 600);
    await openAbout(page);
    const data = page.locator(".path-field").nth(0).getByRole("button", { name: t.open, exact: true });
    await data.click();
    await page.locator(".folder-message").waitFor();
    // Pressed again while it still fails: one message, as before.
    await data.click();
    await expect.poll(() => calls(page, "open_app_data_dir")).toHaveLength(2);
    expect(await page.locator(".folder-message").count()).toBe(1);
    await setReply(page, "open_app_data_dir", null);
    await data.click();
    await page.locator(".folder-message").waitFor({ state: "detached" });
    expect(await calls(page, "open_app_data_dir")).toHaveLength(3);
    expect(errors).toEqual([]);
  });
});

describe("a long path", () => {
  it.each([
    [720, 600, "de"],
    [720, 600, "ar"],
    [1200, 800, "de"],
  ])("in About's message breaks only after its separators, at %i x %i in %s", async (width, height, language) => {
    const t = await texts(language);
    const { page } = await openMain(language, width, height, { dataDir: LONG_DATA_DIR });
    await openAbout(page);
    await page.locator(".path-field").nth(0).getByRole("button").click();
    const path = page.locator(".notice-address-text");
    await path.waitFor();
    expect(await path.textContent()).toBe(LONG_DATA_DIR);
    expect(await breaksInsideWords(path)).toEqual([]);
    expect((await lines(path)).lines.slice(0, -1).every((l) => l.endsWith("/"))).toBe(true);
    // The folder's field above it breaks the same way.
    expect(await breaksInsideWords(page.locator(".path-field-path").first())).toEqual([]);
    await path.scrollIntoViewIfNeeded();
    await page.screenshot({ path: artefact(`about-folder-long-path-${width}x${height}-${language}.png`) });
  });

  it.each(["de", "ar"])("in the recordings folder's toast breaks only after its separators (%s)", async (language) => {
    const t = await texts(language);
    const { page, errors } = await openMain(language, 720, 600, { dataDir: LONG_DATA_DIR, section: "history" });
    await page.getByRole("button", { name: t.openRecordings }).click();
    const path = page.locator(".notice-list .notice-address-text");
    await path.waitFor();
    expect(await path.textContent()).toBe(`${LONG_DATA_DIR}/recordings`);
    const drawn = await lines(path);
    expect(drawn.lines.length).toBeGreaterThan(2);
    expect(drawn.lines.slice(0, -1).filter((l) => !l.endsWith("/"))).toEqual([]);
    await page.screenshot({ path: artefact(`toast-recordings-long-path-${language}.png`) });
    // Selected whole for the keyboard's copy, as one line.
    await page.locator(".notice-list .notice-address button").click();
    await expect.poll(() => page.evaluate(() => window.getSelection()?.toString())).toBe(`${LONG_DATA_DIR}/recordings`);
    expect(errors).toEqual([]);
  });

  it("in a notice of the program breaks at its spaces and after its separators", async () => {
    const LOAD_FAILED = `Failed to load model "Breeze ASR 25": engine error: the model file ${LONG_DATA_DIR}/models/breeze-asr-25-q5_k_m/ggml-model-q5_k_m.bin could not be mapped into memory (status 4)`;
    const failed = { code: "ModelLoadFailed", level: "error", source: "model", detail: LOAD_FAILED };
    const { page } = await openMain("de", 720, 600);
    await emit(page, "notices-changed", { notices: [failed], raised: failed });
    const detail = page.locator(".notice-list .notice-detail").last();
    await expect.poll(() => detail.textContent()).toBe(LOAD_FAILED);
    expect(await breaksInsideWords(detail)).toEqual([]);
    await page.screenshot({ path: artefact("toast-notice-long-path-de.png") });
  });

  it("whose one name is longer than a line still stays inside the toast", async () => {
    const name = "a-folder-name-that-is-far-longer-than-any-line-of-a-toast-".repeat(2) + "end";
    const { page } = await openMain("en", 720, 600, { dataDir: `/home/user/${name}`, section: "history" });
    await page.getByRole("button", { name: "Open Recordings Folder" }).click();
    const path = page.locator(".notice-list .notice-address-text");
    await path.waitFor();
    const { lines: drawn } = await lines(path);
    expect(drawn[0]).toBe("/home/user/");
    const out = await page.locator(".notice-list .notice-item").evaluate((item) => {
      const box = item.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(item.querySelector(".notice-address-text")!);
      return Array.from(range.getClientRects()).filter((r) => r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5)).length;
    });
    expect(out).toBe(0);
  });
});
