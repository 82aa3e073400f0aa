// The main window's page in Chromium with a stand-in program: where it
// starts, the sidebar, the start-up calls, the notices and the theme.
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { FIRST_FRAME_WAIT_MS, FRAME_KEY } from "../src/app/firstFrame";
import { artefact, calls, emit, Harness, setReply, startReplies as replies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const paste = { code: "PasteFailed", level: "error", source: "dictation", detail: "<img src=x onerror=alert(1)>" };

describe("the main window", () => {
  it("opens the main view with the sidebar's sections and runs the start-up calls once", async () => {
    const { page, errors } = await harness.open("/", replies({ debug_mode: true }), { width: 720, height: 600 });
    await page.locator('[data-route="done"]').waitFor();
    expect(await page.locator(".sidebar-list .sidebar-row").allTextContents()).toEqual(["Home", "Custom Words", "History"]);
    expect(await page.locator(".home-title").textContent()).toBe("Speaking beats typing");
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    await page.locator('main[data-section="history"] .history-page').waitFor();
    expect(await page.locator(".sidebar-row.active").textContent()).toBe("History");
    await page.waitForTimeout(200);
    expect(await calls(page, "initialize_enigo")).toHaveLength(1);
    expect(await calls(page, "initialize_shortcuts")).toHaveLength(1);
    expect(await calls(page, "change_debug_mode_setting")).toEqual([{ enabled: false }]);
    expect(await page.evaluate(() => document.documentElement.dataset.platform)).toBe("linux");
    expect(errors).toEqual([]);
  });

  it("turns debug mode off once at load, and leaves it on when it is switched on later", async () => {
    const start = replies({ debug_mode: false });
    const { page } = await harness.open("/", start, { width: 720, height: 600 });
    await page.locator('[data-route="done"]').waitFor();
    await setReply(page, "get_app_settings", { ...(start.get_app_settings as object), debug_mode: true });
    await emit(page, "settings-changed", { setting: "debug_mode", value: true });
    await expect.poll(async () => (await calls(page, "get_app_settings")).length).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(200);
    expect(await calls(page, "change_debug_mode_setting")).toEqual([]);
  });

  it("starts the first-run flow without touching the input when onboarding is not complete", async () => {
    const { page } = await harness.open("/", replies({ onboarding_completed: false }), { width: 720, height: 600 });
    await page.locator('[data-route="flow"]').waitFor();
    await page.waitForTimeout(200);
    expect(await calls(page, "initialize_enigo")).toEqual([]);
    expect(await calls(page, "initialize_shortcuts")).toEqual([]);
  });

  it("shows a raised notice as a toast by its texts, as text, and hides it 8 s later", async () => {
    const { page } = await harness.open("/", replies({}), { width: 720, height: 600, clock: true });
    await page.locator('[data-route="done"]').waitFor();
    await emit(page, "notices-changed", { notices: [paste], raised: paste });
    const toast = page.locator(".notice-list .notice-item");
    await toast.waitFor();
    expect(await toast.locator(".notice-title").textContent()).toBe("Failed to Paste Text");
    expect(await toast.locator(".notice-detail").allTextContents()).toEqual([
      "Text could not be pasted into the active application.",
      "<img src=x onerror=alert(1)>",
    ]);
    expect(await page.locator(".notice-list img").count()).toBe(0);
    expect(await page.locator(".notices-counter").textContent()).toBe("1 error");
    await page.clock.runFor(7_900);
    expect(await page.locator(".notice-list").count()).toBe(1);
    await page.clock.runFor(200);
    expect(await page.locator(".notice-list").count()).toBe(0);
    // The counter stays and opens the panel with the notice.
    await page.locator(".notices-counter").click();
    await page.locator(".notice-list.panel").waitFor();
    await page.locator(".notice-close").click();
    expect(await calls(page, "dismiss_notice")).toEqual([{ source: "dictation", code: "PasteFailed" }]);
  });

  for (const theme of ["light", "dark"] as const) {
    it(`follows the ${theme} theme setting over the system's scheme`, async () => {
      const system = theme === "light" ? "dark" : "light";
      const { page } = await harness.open("/", replies({ theme }), { width: 720, height: 600, colorScheme: system });
      await page.locator('[data-route="done"]').waitFor();
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const colours = await page.evaluate(() => ({
        sidebar: getComputedStyle(document.querySelector(".sidebar")!).backgroundColor,
        body: getComputedStyle(document.documentElement).backgroundColor,
      }));
      expect(colours).toEqual(
        theme === "light"
          ? { sidebar: "rgb(247, 247, 245)", body: "rgb(255, 255, 255)" }
          : { sidebar: "rgb(32, 32, 32)", body: "rgb(25, 25, 25)" },
      );
      expect(await page.evaluate(() => localStorage.getItem("velto.theme"))).toBe(theme);
      await page.screenshot({ path: artefact(`main-window-${theme}-stand-in.png`) });
    });
  }

  it("follows the system's scheme without a reload while the theme is system", async () => {
    const { page } = await harness.open("/", replies({ theme: "system" }), { width: 720, height: 600, colorScheme: "light" });
    await page.locator('[data-route="done"]').waitFor();
    const sidebar = () => page.evaluate(() => getComputedStyle(document.querySelector(".sidebar")!).backgroundColor);
    expect(await sidebar()).toBe("rgb(247, 247, 245)");
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await sidebar()).toBe("rgb(32, 32, 32)");
  });

  it("opens in the stored theme, and a stored value it does not know means system", async () => {
    const slow = { ...replies({}), get_app_settings: { __error: "not yet" } };
    const dark = await harness.open("/", slow, { width: 720, height: 600, storage: { "velto.theme": "dark" } });
    expect(await dark.page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    const odd = await harness.open("/", slow, { width: 720, height: 600, storage: { "velto.theme": "sepia" } });
    expect(await odd.page.evaluate(() => document.documentElement.hasAttribute("data-theme"))).toBe(false);
  });
});

describe("the first frame", () => {
  type Frame = { shown: string; dir: string; scriptAdded: boolean; late: boolean };
  // Read at the first frame the page draws with its early frame in the
  // document (a busy engine may draw one as soon as the body has begun,
  // before the parser has reached the early frame; the page's script must
  // not take that one for it): the early frame's display and direction, and
  // whether the page's script had been added by then (which it may be only
  // when that frame came later than the page waits for it: on a busy machine
  // the script may then even have replaced the early frame).
  const probe = (wait: number) => {
    (window as unknown as { __firstFrame: Promise<Frame> }).__firstFrame = new Promise((resolve) => {
      const look = () =>
        requestAnimationFrame(() => {
          const boot = document.getElementById("boot");
          const added = document.querySelector("script[type=module]") !== null;
          if (!boot && !added) return look();
          const late = performance.now() >= wait;
          resolve({
            shown: boot ? getComputedStyle(boot).display : "gone",
            dir: boot ? getComputedStyle(boot).direction : "",
            scriptAdded: added && !late,
            late,
          });
        });
      look();
    });
  };

  type Case = { stored: string; settings: Record<string, unknown>; shown: string; dir: string; route: string; next: string };
  const cases: Case[] = [
    { stored: "ltr", settings: {}, shown: "flex", dir: "ltr", route: "done", next: "ltr" },
    { stored: "rtl", settings: { app_language: "ar" }, shown: "flex", dir: "rtl", route: "done", next: "rtl" },
    { stored: "ltr", settings: { onboarding_completed: false }, shown: "flex", dir: "ltr", route: "flow", next: "none" },
    { stored: "none", settings: {}, shown: "none", dir: "ltr", route: "done", next: "ltr" },
  ];
  it.each(cases)("draws the frame stored as $stored before its script runs, then the $route view, and stores $next", (c) => opens(c, 0));
  // A busy machine: the engine draws a frame before the parser has reached
  // the early frame.
  it.each([cases[0]!, cases[3]!])("draws the frame stored as $stored before its script runs also when the parser is held up as the body begins", (c) =>
    opens(c, 60),
  );

  async function opens(c: Case, parserPauseMs: number) {
    const { page, errors } = await harness.open("/", replies(c.settings), {
      width: 720,
      height: 600,
      storage: { [FRAME_KEY]: c.stored },
      parserPauseMs,
    });
    await page.addInitScript(probe, FIRST_FRAME_WAIT_MS);
    await page.reload();
    const frame = await page.evaluate(() => (window as unknown as { __firstFrame: Promise<Frame> }).__firstFrame);
    expect(frame.scriptAdded).toBe(false);
    if (!frame.late) expect(frame).toEqual({ shown: c.shown, dir: c.dir, scriptAdded: false, late: false });
    await page.locator(`[data-route="${c.route}"]`).waitFor();
    expect(await page.locator("#boot").count()).toBe(0);
    expect(await page.evaluate((key) => localStorage.getItem(key), FRAME_KEY)).toBe(c.next);
    expect(errors).toEqual([]);
  }
});

describe("the home page at start", () => {
  const days = [{ day: "2026-01-05", ms: 95_000, chars: 240, count: 12, ai_chars: 0, hours: Array(24).fill(0) }];
  const bindings = {
    transcribe: { id: "transcribe", name: "", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" },
  };
  type FirstHome = { count: string | null; asked: number; keycaps: number };
  // The home page as it first appeared: its day count and key caps, and
  // how often the statistics had been asked for by then.
  const firstHome = () => {
    const w = window as unknown as { __firstHome: Promise<FirstHome>; __standIn: { calls: { cmd: string }[] } };
    w.__firstHome = new Promise((resolve) =>
      new MutationObserver((_, o) => {
        const home = document.querySelector(".home-page");
        if (!home) return;
        o.disconnect();
        resolve({
          count: home.getAttribute("data-count"),
          asked: w.__standIn.calls.filter((c) => c.cmd === "get_quib_stats").length,
          keycaps: home.querySelectorAll(".shortcut-line .keycap").length,
        });
      }).observe(document, { childList: true, subtree: true }),
    );
  };
  const open = async (stored: string, settings: Record<string, unknown>) => {
    const { page } = await harness.open("/", { ...replies({ bindings, ...settings }), get_quib_stats: days }, {
      width: 720,
      height: 600,
      storage: { [FRAME_KEY]: stored },
    });
    await page.addInitScript(firstHome);
    await page.reload();
    return page;
  };
  const first = (page: import("playwright-core").Page) =>
    page.evaluate(() => (window as unknown as { __firstHome: Promise<FirstHome> }).__firstHome);

  it("asks for the statistics with the first queries when the main view was shown last time, and draws them at once", async () => {
    const page = await open("ltr", {});
    expect(await first(page)).toEqual({ count: "12", asked: 1, keycaps: 2 });
    await page.waitForTimeout(200);
    expect(await calls(page, "get_quib_stats")).toHaveLength(1);
    // Each later visit of the home page reads them again.
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    await page.locator('main[data-section="history"] .history-page').waitFor();
    await page.locator(".sidebar-row", { hasText: "Home" }).click();
    await page.locator('main[data-section="home"] .home-page').waitFor();
    await expect.poll(async () => (await calls(page, "get_quib_stats")).length).toBe(2);
  });

  it("asks for them when the home page comes, when it was not shown last time", async () => {
    const page = await open("none", {});
    expect(await first(page)).toEqual({ count: "0", asked: 0, keycaps: 2 });
    await page.locator('.home-page[data-count="12"]').waitFor();
    await page.waitForTimeout(200);
    expect(await calls(page, "get_quib_stats")).toHaveLength(1);
  });

  it("asks for nothing of the kind for the first run", async () => {
    const page = await open("none", { onboarding_completed: false });
    await page.locator('[data-route="flow"]').waitFor();
    await page.waitForTimeout(200);
    expect(await calls(page, "get_quib_stats")).toEqual([]);
  });
});
