// The first-run flow, the consent page, the home dashboard and the account
// tab in Chromium with a stand-in program: the progress dots by microphone
// access and the improvement programme, the microphone access step with
// and without a settings program, the consent boxes, the statistics
// cards, streaks and week grid, and the sign-in and account deletion.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { PRODUCT_NAME } from "../src/locales/assemble";
import { modelInfo } from "../src/test/models";
import { artefact, calls, emit, Harness, type Replies, setReply, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const GRANTED = { supported: false, overall_access: "unknown", device_access: "unknown", app_access: "unknown", desktop_app_access: "unknown" };
const DENIED = { supported: true, overall_access: "denied", device_access: "denied", app_access: "unknown", desktop_app_access: "unknown" };
const BUNDLED = modelInfo("velto-en-us", {
  name: "Velto English",
  filename: "velto-en-us.gguf",
  size_mb: 42,
  is_downloaded: true,
  accuracy_score: 0.6,
  speed_score: 0.9,
  is_recommended: true,
  supported_languages: ["en"],
});

function flowReplies(extra: Replies = {}): Replies {
  return {
    ...startReplies({
      onboarding_completed: false,
      selected_model: "",
      spoken_languages: ["en"],
      custom_words: [],
      shortcut_activation: "hold_or_toggle",
      bindings: {
        transcribe: { id: "transcribe", name: "", description: "", default_binding: "alt_right", current_binding: "alt_right" },
        transcribe_with_post_process: { id: "transcribe_with_post_process", name: "", description: "", default_binding: "alt+space", current_binding: "alt+space" },
      },
    }),
    get_windows_microphone_permission_status: GRANTED,
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [] },
    get_available_models: [BUNDLED],
    get_current_model: "",
    set_active_model: null,
    change_spoken_languages_setting: null,
    update_custom_words: null,
    change_autostart_setting: null,
    complete_onboarding: null,
    quib_consent_set: { synced: false },
    "plugin:opener|open_url": null,
    ...extra,
  };
}

async function openFlow(replies: Replies, storage: Record<string, string> = {}, clock = false) {
  const opened = await harness.open("/", replies, { width: 900, height: 700, storage, clock });
  // A standing clock also holds the page's start: it moves on in small
  // steps until the flow shows.
  for (let i = 0; clock && i < 100 && (await opened.page.locator(".ob-frame").count()) === 0; i++) await opened.page.clock.runFor(100);
  await opened.page.locator(".ob-frame").waitFor();
  return opened;
}

const dots = (page: Page) => page.locator(".ob-progress .ob-dot").count();

describe("the first-run flow", () => {
  it.each([
    ["access granted, not in the programme", GRANTED, false, "privacy", 5, 3],
    ["access denied, in the programme", DENIED, true, "privacy", 7, 3],
    ["a restart at the access step after access was granted", GRANTED, false, "permissions", 6, 4],
  ])("shows the progress dots for %s", async (_, permission, improve, step, count, current) => {
    const { page } = await openFlow(
      flowReplies({ get_windows_microphone_permission_status: permission, quib_consent_state: { needed: true, improve } }),
      { "quib.onboarding": JSON.stringify({ step, role: "student" }) },
    );
    await page.locator(`.ob-frame[data-screen="${step}"]`).waitFor();
    await expect.poll(() => dots(page)).toBe(count);
    expect(await page.locator(".ob-progress").getAttribute("aria-valuenow")).toBe(String(current));
    if (step !== "permissions") return;
    // The step stays counted on the way on, and on the way back to it.
    await page.locator('.ob-permission-row[data-state="granted"]').waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.locator('.ob-frame[data-screen="warmup"]').waitFor();
    expect(await page.locator(".ob-progress").getAttribute("aria-valuenow")).toBe(String(current + 1));
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator('.ob-frame[data-screen="permissions"]').waitFor();
    expect([await dots(page), await page.locator(".ob-progress").getAttribute("aria-valuenow")]).toEqual([count, String(current)]);
  });

  it("keeps the access step counted once access is granted, across a restart, and Back goes to it", async () => {
    const german = (permission: unknown): Replies => {
      const r = flowReplies({ get_windows_microphone_permission_status: permission, quib_consent_state: { needed: true, improve: false } });
      return { ...r, get_app_settings: { ...(r.get_app_settings as Record<string, unknown>), app_language: "de" } };
    };
    const at = async (page: Page, screen: string) => {
      await page.locator(`.ob-frame[data-screen="${screen}"]`).waitFor();
      await page.waitForFunction(() => document.documentElement.lang === "de");
      return [await dots(page), await page.locator(".ob-progress").getAttribute("aria-label")];
    };
    // Access is missing: the flow counts its step, and it is granted there.
    const first = await openFlow(german(DENIED), { "quib.onboarding": JSON.stringify({ step: "privacy", role: "student" }) }, true);
    expect(await at(first.page, "privacy")).toEqual([6, "Schritt 3 von 6"]);
    await first.page.locator(".ob-primary").click();
    expect(await at(first.page, "permissions")).toEqual([6, "Schritt 4 von 6"]);
    await setReply(first.page, "get_windows_microphone_permission_status", GRANTED);
    await first.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await first.page.locator('.ob-permission-row[data-state="granted"]').waitFor();
    await first.page.locator(".ob-primary").click();
    expect(await at(first.page, "warmup")).toEqual([6, "Schritt 5 von 6"]);
    // The program restarts at the warm-up; access is there from the start.
    const stored = await first.page.evaluate(() => localStorage.getItem("quib.onboarding"));
    await first.context.close();
    const { page } = await openFlow(german(GRANTED), { "quib.onboarding": stored! });
    expect(await at(page, "warmup")).toEqual([6, "Schritt 5 von 6"]);
    await page.locator(".ob-back").click();
    expect(await at(page, "permissions")).toEqual([6, "Schritt 4 von 6"]);
    await page.locator('.ob-permission-row[data-state="granted"]').waitFor();
    await page.locator(".ob-back").click();
    expect(await at(page, "privacy")).toEqual([6, "Schritt 3 von 6"]);
  });

  it("keeps Get Started disabled with only the improvement box ticked, and opens a document without ticking its box", async () => {
    const { page } = await openFlow(flowReplies(), { "quib.onboarding": JSON.stringify({ step: "consent", role: null }) });
    const start = page.getByRole("button", { name: "Get Started" });
    expect(await start.isDisabled()).toBe(true);
    await page.locator('input[name="improve"]').check();
    expect(await start.isDisabled()).toBe(true);
    await page.getByRole("link", { name: "Terms of Service" }).click();
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual([{ url: `${inject("product").website}/terms` }]);
    expect(await page.locator('input[name="terms"]').isChecked()).toBe(false);
    expect(await start.isDisabled()).toBe(true);
    await page.locator('input[name="terms"]').check();
    expect(await start.isDisabled()).toBe(false);
    await page.screenshot({ path: artefact("first-run-consent-stand-in.png") });
    await start.click();
    await page.locator('.ob-frame[data-screen="role"]').waitFor();
    expect(await calls(page, "quib_consent_set")).toEqual([{ terms: true, improve: true }]);
  });

  it("writes the role's words once, keeps the bundled model, and finishes with start at login", async () => {
    const { page } = await openFlow(flowReplies(), { "quib.onboarding": JSON.stringify({ step: "role", role: null }) });
    await page.getByRole("button", { name: "Student" }).click();
    await page.locator('.ob-frame[data-screen="setup"]').waitFor();
    const words = (await calls(page, "update_custom_words")) as { words: string[] }[];
    expect(words).toHaveLength(1);
    expect(words[0]!.words.slice(0, 2)).toEqual(["段考", "會考"]);
    expect(await calls(page, "change_spoken_languages_setting")).toEqual([{ languages: ["en"] }]);
    // The bundled model hears English: nothing to download, and it is selected.
    await expect.poll(() => page.locator('[data-card="model"]').getAttribute("data-state")).toBe("ready");
    await expect.poll(() => calls(page, "set_active_model")).toEqual([{ modelId: "velto-en-us" }]);
    expect(await calls(page, "download_model")).toEqual([]);
    // Back to the role and the same role again: no second write.
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Student" }).click();
    await page.locator('.ob-frame[data-screen="setup"]').waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Got it" }).click();
    await page.locator('.ob-frame[data-screen="warmup"]').waitFor();
    await expect.poll(() => calls(page, "initialize_shortcuts")).toHaveLength(1);
    // A dictation that lands counts on the warm-up screen.
    const next = page.getByRole("button", { name: "Next" });
    expect(await next.isDisabled()).toBe(true);
    await emit(page, "recording-state-event", { phase: "started" });
    await expect.poll(() => page.locator(".ob-status").textContent()).toBe("Listening; let go when you're done…");
    await emit(page, "recording-state-event", { phase: "stopped" });
    await emit(page, "transcription-complete-event", { outcome: "typed", audio_seconds: 2, wait_seconds: 0.4 });
    await expect.poll(() => page.locator(".ob-status").textContent()).toBe("Ready!");
    await next.click();
    // Practice: the text must land in the chat box.
    await page.locator('.ob-frame[data-screen="practice"]').waitFor();
    await emit(page, "transcription-complete-event", { outcome: "typed", audio_seconds: 2, wait_seconds: 0.42 });
    await expect.poll(() => page.locator(".ob-status").textContent()).toBe("It worked! Took just 0.4 s");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Start using it" }).click();
    await page.locator('[data-route="done"]').waitFor();
    expect(await calls(page, "change_autostart_setting")).toEqual([{ enabled: true }]);
    expect(await calls(page, "complete_onboarding")).toHaveLength(1);
    expect(await page.evaluate(() => localStorage.getItem("quib.onboarding"))).toBeNull();
  });

  it.each([
    ["runs none of the catalog's models", true],
    ["runs them all", false],
  ])("picks the bundled model for Chinese when the program %s, else downloads the pick", async (_, noneRuns) => {
    // The catalog's models as the program lists them, every one from the model hub.
    const shipped = JSON.parse(readFileSync(new URL("../../src/catalog/catalog.json", import.meta.url), "utf8")) as {
      models: { id: string; name: string; repository: string; curated?: boolean; role?: string }[];
    };
    const listed = shipped.models.filter((m) => m.curated && m.role === "asr").map((m) =>
      modelInfo(`${m.repository}/${m.id}.gguf`, { name: m.name, source: { HuggingFace: { repo_id: m.repository, revision: "main" } } }),
    );
    const replies = flowReplies({
      get_available_models: [BUNDLED, ...listed],
      ...(noneRuns ? { get_unrunnable_models: listed.map((m) => m.id) } : {}),
      download_model: null,
      get_app_settings: { ...(flowReplies().get_app_settings as object), spoken_languages: ["zh"], chinese_script: "traditional_tw" },
    });
    const { page } = await openFlow(replies, {
      "quib.onboarding": JSON.stringify({ step: "setup", role: "other" }),
      "velto.onboarding": JSON.stringify({ languages: ["zh"], script: "zh-Hant" }),
    });
    await page.locator('.ob-frame[data-screen="setup"]').waitFor();
    if (noneRuns) {
      await expect.poll(() => page.locator('[data-card="model"]').getAttribute("data-state")).toBe("ready");
      await expect.poll(() => calls(page, "set_active_model")).toEqual([{ modelId: "velto-en-us" }]);
      await page.screenshot({ path: artefact("first-run-setup-bundled-model.png") });
      expect(await calls(page, "download_model")).toEqual([]);
    } else {
      await expect.poll(async () => (await calls(page, "download_model")).length).toBe(1);
      expect(await calls(page, "set_active_model")).toEqual([]);
    }
  });

  it("resumes at the practice screen with the focus in its chat box, so that a dictation lands there", async () => {
    const { page } = await openFlow(flowReplies(), { "quib.onboarding": JSON.stringify({ step: "practice", role: "teacher" }) });
    await page.locator('.ob-frame[data-screen="practice"]').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("ob-chat-box") ?? false)).toBe(true);
    await page.screenshot({ path: artefact("first-run-practice-resumed.png") });
    const next = page.getByRole("button", { name: "Next" });
    expect(await next.isDisabled()).toBe(true);
    await emit(page, "recording-state-event", { phase: "started" });
    await emit(page, "recording-state-event", { phase: "stopped" });
    await page.keyboard.type("Please bring a water bottle and a raincoat tomorrow");
    await emit(page, "transcription-complete-event", { outcome: "typed", audio_seconds: 3, wait_seconds: 0.5 });
    await expect.poll(() => page.locator(".ob-status").textContent()).toBe("It worked! Took just 0.5 s");
    expect(await page.locator(".ob-chat-box").inputValue()).toBe("Please bring a water bottle and a raincoat tomorrow");
    expect(await next.isDisabled()).toBe(false);
  });

  it("resumes at a stored step, and at welcome when the stored step is unknown", async () => {
    for (const [stored, screen] of [
      [{ step: "practice", role: "teacher" }, "practice"],
      [{ step: "somewhere", role: "chef" }, "welcome"],
    ] as const) {
      const { page } = await openFlow(flowReplies(), { "quib.onboarding": JSON.stringify(stored) });
      await page.locator(`.ob-frame[data-screen="${screen}"]`).waitFor();
    }
  });
});

describe("the microphone access step", () => {
  const SUBTITLE = "Grant microphone access in your system's sound or privacy settings.";
  const WHY = `So ${PRODUCT_NAME} can hear you. Audio is turned into text on this computer and never uploaded.`;
  const TURN_ON = `Turn on microphone access in Settings → Privacy → Microphone. ${PRODUCT_NAME} notices as soon as it's on.`;
  const NOT_OPENED = `${PRODUCT_NAME} couldn't open your settings. Turn on microphone access yourself in Settings → Privacy → Microphone; ${PRODUCT_NAME} notices as soon as it's on.`;
  const NO_OPENER = { __error: "Failed to open Windows microphone privacy settings: no sound settings application is installed" };

  const row = (page: Page) => page.locator(".ob-permission-row");
  const checks = async (page: Page) => (await calls(page, "get_windows_microphone_permission_status")).length;
  const focus = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  async function openDenied(opener: unknown) {
    const { page } = await openFlow(
      flowReplies({ get_windows_microphone_permission_status: DENIED, open_microphone_privacy_settings: opener }),
      { "quib.onboarding": JSON.stringify({ step: "permissions", role: "student" }) },
      true,
    );
    await page.locator('.ob-permission-row[data-state="needed"]').waitFor();
    expect(await page.locator(".ob-sub").textContent()).toBe(SUBTITLE);
    expect(await row(page).locator(".ob-permission-why").textContent()).toBe(WHY);
    return page;
  }

  it.each([
    { when: "the settings opened", opener: null, state: "waiting", text: TURN_ON, noticed: "timer" },
    { when: "no settings program could be opened", opener: NO_OPENER, state: "needed", text: NOT_OPENED, noticed: "timer" },
    { when: "no settings program could be opened", opener: NO_OPENER, state: "needed", text: NOT_OPENED, noticed: "focus" },
  ])("after Allow when $when: says what to do, and goes on once access is on (noticed by the $noticed)", async ({ opener, state, text, noticed }) => {
    const page = await openDenied(opener);
    await page.getByRole("button", { name: "Allow" }).click();
    await expect.poll(() => calls(page, "open_microphone_privacy_settings")).toHaveLength(1);
    await page.locator(`.ob-permission-row[data-state="${state}"] .ob-permission-why.strong`).waitFor();
    expect(await row(page).locator(".ob-permission-why").textContent()).toBe(text);
    expect(await page.getByRole("button", { name: "Allow" }).count()).toBe(state === "needed" ? 1 : 0);
    expect(await page.getByRole("button", { name: "Continue" }).isDisabled()).toBe(true);
    await page.screenshot({ path: artefact(`first-run-permission-${state}.png`) });

    // Still off: a check changes nothing; then turned on elsewhere.
    await page.clock.runFor(3_000);
    await expect.poll(() => checks(page)).toBeGreaterThan(1);
    expect(await row(page).getAttribute("data-state")).toBe(state);
    await setReply(page, "get_windows_microphone_permission_status", GRANTED);
    if (noticed === "focus") await focus(page);
    else await page.clock.runFor(3_000);
    await page.locator('.ob-permission-row[data-state="granted"]').waitFor();
    expect(await row(page).textContent()).toContain("Allowed");
    expect(await page.getByRole("button", { name: "Continue" }).isDisabled()).toBe(false);
    expect(await calls(page, "get_available_microphones")).not.toEqual([]);
  });

  it("checks every few seconds while it shows, without a request, and not once it is gone", async () => {
    const page = await openDenied(null);
    const first = await checks(page);
    await page.clock.runFor(3_000);
    await expect.poll(() => checks(page)).toBe(first + 1);
    await page.clock.runFor(3_000);
    await expect.poll(() => checks(page)).toBe(first + 2);
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator('.ob-frame[data-screen="privacy"]').waitFor();
    const left = await checks(page);
    await page.clock.runFor(30_000);
    await focus(page);
    expect(await checks(page)).toBe(left);
  });
});

// Local calendar dates relative to today, as the page computes them.
function daysAgo(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() - n);
  const pad = (v: number) => String(v).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
const day = (ago: number, chars: number, ms: number, count = 1) => ({ day: daysAgo(ago), ms, chars, count, ai_chars: 0, hours: [] });

async function openHome(days: unknown[], extra: Replies = {}) {
  const opened = await harness.open("/#home", { ...startReplies({}), get_quib_stats: days, quib_cloud_status: { started: true, active: true, email: null, nickname: null, login_available: true, ai_enabled: false, offline: false }, ...extra }, { width: 1100, height: 800 });
  await opened.page.locator(".home-page").waitFor();
  return opened;
}

async function card(page: Page, label: string): Promise<string> {
  const c = page.locator(".home-stat", { hasText: label });
  return (await c.locator(".home-stat-part").allTextContents()).join(" ");
}
const dayStat = (page: Page, key: string) => page.locator(`[data-stat="${key}"] .home-number`).textContent();

describe("the home dashboard", () => {
  it.each([
    ["120 units over 60,000 ms", [day(0, 120, 60_000)], { saved: "2min", speed: "120wpm", dictating: "1min" }],
    ["speaking slower than typing", [day(0, 10, 60_000)], { saved: "0s", speed: "10wpm", dictating: "1min" }],
    ["3,660,000 ms", [day(0, 0, 3_660_000)], { saved: "0s", speed: "0wpm", dictating: "1h 1min" }],
    ["59,999 ms", [day(0, 40, 59_999)], { saved: "0s", speed: "40wpm", dictating: "60s" }],
  ])("shows %s", async (_, days, shown) => {
    const { page } = await openHome(days);
    await expect.poll(() => card(page, "Average speed")).toBe(shown.speed);
    expect(await card(page, "Time saved")).toBe(shown.saved);
    expect(await card(page, "Time dictating")).toBe(shown.dictating);
  });

  it.each([
    ["days 3, 4, 5 before today with none today", [day(1, 5, 1000), day(2, 5, 1000), day(3, 5, 1000)], { current: "3", longest: "3", active: "3" }],
    ["the same days with today's gap of two", [day(2, 5, 1000), day(3, 5, 1000), day(4, 5, 1000)], { current: "0", longest: "3", active: "3" }],
    ["days {1,2,3,7,8} of a run, a day counted without words", [day(0, 5, 1), day(1, 0, 1, 1), day(5, 5, 1), day(6, 5, 1), day(7, 5, 1)], { current: "2", longest: "3", active: "5" }],
  ])("counts streaks for %s", async (_, days, shown) => {
    const { page } = await openHome(days);
    await expect.poll(() => dayStat(page, "currentStreak")).toBe(shown.current);
    expect(await dayStat(page, "longestStreak")).toBe(shown.longest);
    expect(await dayStat(page, "activeDays")).toBe(shown.active);
  });

  it("shows the empty note and zeros with no data, then the dictation after the event", async () => {
    const { page } = await openHome([]);
    await page.locator(".home-empty").waitFor();
    expect(await page.locator(".home-week-summary").textContent()).toBe("No dictation yet this week.");
    await setReply(page, "get_quib_stats", [
      { ...day(0, 9_999, 120_000, 3), hours: Array.from({ length: 24 }, (_, h) => (h === 9 ? 9_000 : h === 10 ? 999 : 0)) },
    ]);
    await emit(page, "quib-dictation-result", { raw: "x", final_text: "x", ai_used: false, ai_failed: false });
    await expect.poll(() => card(page, "Words dictated")).toBe("9,999words");
    expect(await page.locator(".home-empty").count()).toBe(0);
    expect(await page.locator(".home-grid .home-cell.level-4").count()).toBe(1);
    expect(await page.locator(".home-grid .home-cell.level-1").count()).toBe(1);
    // Each hour's hover text comes with the frame after the grid's first.
    await expect.poll(() => page.locator(".home-grid .home-cell.level-4").getAttribute("title")).toMatch(/^\w+ \d+ 9\sAM: 9,000 words$/);
    expect(await page.locator(".home-grid .home-cell.level-1").getAttribute("title")).toMatch(/ 10\sAM: 999 words$/);
    expect(await page.locator(".home-grid .home-cell[title]").count()).toBe(await page.locator(".home-grid .home-cell:not(.future)").count());
    expect(await page.locator(".home-week-summary").textContent()).toMatch(/^Your busiest stretch this week was on \w+ morning\. You usually dictate the most on \w+s\.$/);
    await page.screenshot({ path: artefact("home-dashboard-stand-in.png") });
  });

  it("shares one statistics request between loads in flight", async () => {
    const { page } = await openHome([day(0, 1, 1000)]);
    await page.locator(".home-page").waitFor();
    await page.waitForFunction(() => document.querySelector('[data-stat="activeDays"] .home-number')?.textContent === "1");
    const before = (await calls(page, "get_quib_stats")).length;
    await page.evaluate(() => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    await page.waitForTimeout(300);
    // The two focus refreshes of the page and the cache's own share one call.
    expect((await calls(page, "get_quib_stats")).length - before).toBe(1);
  });
});

const SIGNED_OUT = { started: true, active: true, email: null, nickname: null, login_available: true, ai_enabled: true, offline: false };
const SIGNED_IN = { ...SIGNED_OUT, email: "user@example.com" };
const session = (id: string, current: boolean, extra: Record<string, unknown> = {}) => ({
  id,
  created_at: 1_760_000_000_000,
  last_used_at: 0,
  client: "Quibquibquib/0.2.2 (Windows)",
  device_name: `PC-${id}`,
  current,
  ...extra,
});

async function openAccount(status: unknown, extra: Replies = {}) {
  const opened = await harness.open(
    "/#home",
    {
      ...startReplies({}),
      get_quib_stats: [],
      quib_cloud_status: status,
      quib_cloud_account: { email: "user@example.com", nickname: null, created_at: 0, sessions: [session("a", true)] },
      quib_cloud_login: { code: "K7Q2", url: "https://auth.example.org/login" },
      quib_cloud_cancel_login: null,
      quib_cloud_logout: null,
      quib_cloud_delete_account: null,
      quib_consent_set: { synced: false },
      ...extra,
    },
    { width: 1100, height: 800 },
  );
  const { page } = opened;
  await page.locator(".account-trigger").click();
  await page.getByRole("menuitem", { name: status === SIGNED_OUT ? "Sign in with Google" : "Settings" }).click();
  await page.locator(".account-tab").waitFor();
  return opened;
}

describe("the account tab", () => {
  it("shows the code while the browser signs in, then the e-mail once the sign-in is done", async () => {
    const { page } = await openAccount(SIGNED_OUT);
    await page.getByRole("button", { name: "Link Google account" }).click();
    await expect.poll(() => page.locator(".account-code").textContent()).toBe("K7Q2");
    expect(await page.getByTestId("google-row").textContent()).toBe("Finish signing in in your browser. The page should show this code:");
    await setReply(page, "quib_cloud_status", SIGNED_IN);
    await emit(page, "quib-cloud-login", "done");
    await expect.poll(() => page.getByTestId("google-row").textContent()).toBe("Account linked");
    await expect.poll(() => page.locator(".account-email").textContent()).toBe("user@example.com");
    await page.screenshot({ path: artefact("account-tab-stand-in.png") });
  });

  it("keeps the link button disabled while the service cannot be reached", async () => {
    const { page } = await openAccount({ ...SIGNED_OUT, offline: true });
    expect(await page.getByRole("button", { name: "Link Google account" }).isDisabled()).toBe(true);
  });

  it.each([
    [5, true],
    [4, false],
  ])("with %s devices shows the limit: %s", async (count, limit) => {
    const sessions = Array.from({ length: count }, (_, i) => session(String(i), i === 0));
    const { page } = await openAccount(SIGNED_IN, { quib_cloud_account: { email: "user@example.com", nickname: null, created_at: 0, sessions } });
    await expect.poll(() => page.locator(".account-sessions tbody tr").count()).toBe(count);
    expect(await page.locator(".account-sessions tbody tr").first().locator("td").first().textContent()).toBe("PC-0 (Windows)Current");
    const text = (await page.locator(".settings-group-description").allTextContents()).join(" ");
    expect(text.includes("You have reached the limit of 5 devices.")).toBe(limit);
  });

  it("enables deletion for the e-mail typed with spaces and capitals, and sends it trimmed", async () => {
    const { page } = await openAccount(SIGNED_IN);
    await page.getByRole("button", { name: "Delete account" }).click();
    const confirm = page.getByRole("button", { name: "Delete permanently" });
    await page.getByPlaceholder("user@example.com").fill("user@example.co");
    expect(await confirm.isDisabled()).toBe(true);
    await page.getByPlaceholder("user@example.com").fill("  USER@Example.com ");
    expect(await confirm.isDisabled()).toBe(false);
    await confirm.click();
    await expect.poll(() => calls(page, "quib_cloud_delete_account")).toEqual([{ confirm: "USER@Example.com" }]);
  });
});

describe("the custom words refresh on focus", () => {
  it("asks for the account's words on a focus five minutes after start, then not again within five minutes", async () => {
    const { page } = await harness.open("/", { ...startReplies({}), get_quib_stats: [], quib_cloud_refresh_words: null }, { width: 900, height: 700, clock: true });
    await page.locator('[data-route="done"]').waitFor();
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await focus();
    await page.clock.runFor(299_000);
    await focus();
    expect(await calls(page, "quib_cloud_refresh_words")).toEqual([]);
    await page.clock.runFor(1_000);
    await focus();
    await focus();
    await expect.poll(() => calls(page, "quib_cloud_refresh_words")).toHaveLength(1);
    await page.clock.runFor(299_000);
    await focus();
    expect(await calls(page, "quib_cloud_refresh_words")).toHaveLength(1);
  });
});

describe("the consent page on its own", () => {
  it("says why it asks again when the file that kept the answer was damaged, and goes on to the main view", async () => {
    const copy = "/home/u/.local/share/tw.ornel.quibquibquib/quib_cloud.json.bak";
    const { page } = await harness.open(
      "/",
      { ...startReplies({}), quib_consent_state: { needed: true, improve: false, damaged_store: copy }, quib_consent_set: { synced: true }, show_main_window_command: null },
      { width: 900, height: 700 },
    );
    await page.locator('.ob-frame[data-screen="consent"]').waitFor();
    const reason = page.getByRole("alert");
    await expect.poll(() => reason.textContent()).toBe(
      `Your earlier answer could not be read because the file that kept it was damaged, so you are asked again. A copy of that file was kept as ${copy}.`,
    );
    await page.screenshot({ path: artefact("consent-after-damage.png") });
    await page.locator('input[name="terms"]').check();
    await setReply(page, "quib_consent_state", { needed: false, improve: false, damaged_store: null });
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.locator('.main-view[data-route="done"]').waitFor();
    expect(await calls(page, "quib_consent_set")).toEqual([{ terms: true, improve: false }]);
  });

  it("shows no reason when nothing was damaged", async () => {
    const { page } = await harness.open(
      "/",
      { ...startReplies({}), quib_consent_state: { needed: true, improve: false, damaged_store: null }, show_main_window_command: null },
      { width: 900, height: 700 },
    );
    await page.locator('.ob-frame[data-screen="consent"]').waitFor();
    await page.getByRole("button", { name: "Get Started" }).waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });
});

describe("the improvement programme in the settings", () => {
  it("asks before joining: Cancel changes nothing, Join while offline says the choice will be sent later", async () => {
    const { page } = await openAccount(SIGNED_OUT);
    await page.getByRole("tab", { name: "Improvement Program" }).click();
    const toggle = page.getByRole("switch", { name: "Join the Improvement Program" });
    await expect.poll(() => toggle.isDisabled()).toBe(false);
    await toggle.click();
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await toggle.isChecked()).toBe(false);
    expect(await calls(page, "quib_consent_set")).toEqual([]);
    await toggle.click();
    await setReply(page, "quib_consent_state", { needed: false, improve: true });
    await page.getByRole("button", { name: "Join", exact: true }).click();
    await expect.poll(() => page.locator(".improve-line").textContent()).toBe("Your choice is saved and will be sent when you are back online.");
    expect(await calls(page, "quib_consent_set")).toEqual([{ terms: true, improve: true }]);
    expect(await toggle.isChecked()).toBe(true);
  });
});
