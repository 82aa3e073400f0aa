// The overlay page in Chromium at the overlay window's sizes, driven by the
// program's overlay events from a stand-in.
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { artefact, emit, Harness } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const replies = {
  get_app_settings: { overlay_position: "bottom", app_language: "", theme: "light" },
  cancel_operation: null,
  dismiss_overlay_notice: null,
};

describe("the overlay page", () => {
  it("sizes the paste-failure notice to its title plus 49 px", async () => {
    const { page, errors } = await harness.open("/src/overlay/index.html", replies, { width: 266, height: 50 });
    await page.waitForFunction(() => document.readyState === "complete");
    await page.waitForTimeout(50);
    await emit(page, "overlay-notice", { code: "PasteFailed", level: "error", source: "dictation", detail: null });
    await emit(page, "show-overlay", "notice");
    const card = page.locator(".ov-card");
    await card.waitFor();
    const measured = await page.evaluate(() => document.querySelector(".ov-measure")!.getBoundingClientRect().width);
    expect(await page.locator(".ov-notice-title").textContent()).toBe("Failed to Paste Text");
    // Inside its 1 px border, once the width transition has ended.
    await expect.poll(() => page.evaluate(() => document.querySelector(".ov-card")!.clientWidth)).toBe(Math.ceil(measured) + 49);
    // The title fits on one line without being cut.
    expect(await page.evaluate(() => {
      const t = document.querySelector<HTMLElement>(".ov-notice-title")!;
      return t.scrollWidth <= t.clientWidth;
    })).toBe(true);
    await page.screenshot({ path: artefact("overlay-paste-failed-notice.png") });
    expect(errors).toEqual([]);
  });

  it("arms with nine breathing bars, then moves them with the microphone level", async () => {
    const { page, errors } = await harness.open("/src/overlay/index.html", replies, { width: 266, height: 50 });
    await page.waitForFunction(() => document.readyState === "complete");
    await page.waitForTimeout(50);
    await emit(page, "show-overlay", "recording");
    await page.locator(".ov-card").waitFor();
    expect(await page.locator(".ov-meter-arming .ov-meter-bar").count()).toBe(9);
    await emit(page, "recording-ready");
    const pattern = [0.1, 0.35, 0.6, 0.9, 1, 0.8, 0.5, 0.3, 0.15, 0, 0, 0, 0, 0, 0, 0];
    for (let i = 0; i < 12; i++) await emit(page, "mic-level", pattern);
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".ov-meter-ready .ov-meter-bar")].map((b) => b.getBoundingClientRect().height),
    );
    expect(heights).toHaveLength(9);
    const expected = pattern.slice(0, 9).map((l) => {
      const smoothed = l * (1 - Math.pow(0.7, 12));
      return Math.max(3, Math.min(18, 3 + Math.pow(smoothed, 0.7) * 15));
    });
    heights.forEach((h, i) => expect(h).toBeCloseTo(expected[i]!, 0));
    await page.screenshot({ path: artefact("overlay-recording-live-bars.png") });
    expect(errors).toEqual([]);
  });

  it("opens the live panel for streamed text at the live window's size", async () => {
    const { page, errors } = await harness.open("/src/overlay/index.html", replies, { width: 400, height: 120 });
    await page.waitForFunction(() => document.readyState === "complete");
    await page.waitForTimeout(50);
    await emit(page, "show-overlay", "streaming");
    await emit(page, "recording-ready");
    await emit(page, "stream-text-event", { committed: "The quick brown fox", tentative: "jumps over" });
    await expect.poll(() => page.evaluate(() => document.querySelector(".ov-card")!.clientWidth)).toBe(392);
    expect(await page.locator(".ov-text").textContent()).toBe("The quick brown fox jumps over");
    await page.screenshot({ path: artefact("overlay-live-text.png") });
    expect(errors).toEqual([]);
  });
});
