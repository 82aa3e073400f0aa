// The settings dialog, the history limit and the key caps in Chromium with a
// stand-in program: binding capture by real key presses with a refused
// chord, one capture through the program's keyboard hook at a time (the next
// one started only after the program stopped the last), the history limit written only when the field is left, key caps
// named as the user knows the keys, the external paste script written when
// its field is left, the release note of the running
// version after an update, the "Up to date" answer of a requested check,
// and a preference the program refuses shown again as stored. Every tab of
// the dialog is photographed in light and dark.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { modelInfo } from "../src/test/models";
import { artefact, calls, emit, Harness, type Replies, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const binding = (id: string, current: string, name = id) => ({
  id,
  name,
  description: "",
  default_binding: current,
  current_binding: current,
});

function replies(settings: Record<string, unknown> = {}, extra: Replies = {}): Replies {
  return {
    ...startReplies({
      theme: "light",
      keyboard_implementation: "tauri",
      bindings: {
        transcribe: binding("transcribe", "alt+space"),
        transcribe_with_post_process: binding("transcribe_with_post_process", "ctrl_left+shift+a"),
        cancel: binding("cancel", "escape"),
      },
      spoken_languages: ["en"],
      history_limit: 50,
      recording_retention_period: "never",
      auto_submit: true,
      auto_submit_key: "enter",
      whats_new_last_seen_version: "0.3.0",
      update_checks_enabled: true,
      ...settings,
    }),
    "plugin:app|version": "0.3.0",
    "plugin:app|name": "Quibquibquib",
    get_history_entries: { entries: [], has_more: false },
    get_app_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib",
    get_log_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib/logs",
    get_language_status: { detector_downloaded: false, downloading: false },
    suspend_all_bindings: null,
    resume_all_bindings: null,
    update_history_limit: null,
    change_auto_submit_key_setting: null,
    change_auto_submit_setting: null,
    change_binding: { success: true, binding: null, error: null },
    ...extra,
  };
}

async function openMain(r: Replies, options: { colorScheme?: "light" | "dark"; clock?: boolean; hash?: string } = {}) {
  const opened = await harness.open(options.hash ? `/#${options.hash}` : "/", r, {
    width: 900,
    height: 700,
    colorScheme: options.colorScheme,
    clock: options.clock,
  });
  await opened.page.locator('[data-route="done"]').waitFor();
  return opened;
}

async function openSettings(page: Page, tab: string) {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".settings-menu-item").first().click();
  await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
  await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
}

const toastTitles = (page: Page) => page.locator(".notice-item .notice-title").allTextContents();

describe("the shortcut rows", () => {
  it("restores the old chord and says why when the program refuses the one pressed", async () => {
    const { page, errors } = await openMain(replies({}, { change_binding: { success: false, binding: null, error: "x" } }));
    await openSettings(page, "preferences");
    const row = page.locator('.binding-control[data-binding="transcribe"]');
    await expect.poll(() => row.locator("button.key-box").textContent()).toBe("Alt + Space");
    await row.locator("button.key-box").click();
    await row.locator(".key-box.capturing").waitFor();
    expect(await calls(page, "suspend_all_bindings")).toHaveLength(1);
    await page.keyboard.down("Control");
    await page.keyboard.down("KeyK");
    await expect.poll(() => row.locator(".key-box.capturing").textContent()).toBe("Ctrl + K");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Control");
    await expect.poll(() => calls(page, "change_binding")).toEqual([{ id: "transcribe", binding: "ctrl+k" }]);
    await expect.poll(() => row.locator("button.key-box").textContent()).toBe("Alt + Space");
    await expect.poll(() => toastTitles(page)).toContain("Failed to set shortcut: Error: x");
    await expect.poll(() => calls(page, "resume_all_bindings")).toHaveLength(1);
    expect(errors).toEqual([]);
  });
});

// The program's replies to the commands named by `hold` are held back (the
// call itself is made and recorded at once) until `release` names them.
type Held = { cmds: Set<string>; waiting: { cmd: string; go: () => void }[] };

async function holdingReplies(page: Page) {
  await page.evaluate(() => {
    type Bridge = { invoke(c: string, a: unknown): Promise<unknown> };
    const w = window as unknown as { __VELTO__: Bridge; __held: Held };
    const invoke = w.__VELTO__.invoke.bind(w.__VELTO__);
    const held: Held = { cmds: new Set(), waiting: [] };
    w.__held = held;
    w.__VELTO__.invoke = (c, a) => {
      const reply = invoke(c, a);
      return held.cmds.has(c) ? new Promise((done) => held.waiting.push({ cmd: c, go: () => done(reply) })) : reply;
    };
  });
  return {
    hold: (cmd: string) => page.evaluate((c) => void (window as unknown as { __held: Held }).__held.cmds.add(c), cmd),
    release: (cmd: string) =>
      page.evaluate((c) => {
        const held = (window as unknown as { __held: Held }).__held;
        held.cmds.delete(c);
        const due = held.waiting.filter((x) => x.cmd === c);
        held.waiting = held.waiting.filter((x) => x.cmd !== c);
        due.forEach((x) => x.go());
      }, cmd),
  };
}

describe("key capture through the program's keyboard hook", () => {
  const hookReplies = (extra: Replies = {}) =>
    replies({ keyboard_implementation: "velto_keys" }, { start_velto_keys_recording: null, stop_velto_keys_recording: null, ...extra });
  const keyBox = (page: Page, id: string) => page.locator(`.binding-control[data-binding="${id}"] button.key-box`);
  const capturing = (page: Page) =>
    page.locator(".binding-control:has(.key-box.capturing)").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-binding")));
  const hookCalls = (page: Page) =>
    page.evaluate(() =>
      (window as unknown as { __standIn: { calls: { cmd: string; args: unknown }[] } }).__standIn.calls
        .filter((c) => c.cmd.endsWith("_velto_keys_recording"))
        .map((c) => (c.cmd === "start_velto_keys_recording" ? `start ${(c.args as { bindingId: string }).bindingId}` : "stop")),
    );

  it("starts no second capture while one is starting, and the next one only after the program stopped the last", async () => {
    const { page, errors } = await openMain(hookReplies());
    await openSettings(page, "preferences");
    const replies = await holdingReplies(page);

    // Another row clicked while the first one's start is under way starts nothing.
    await replies.hold("start_velto_keys_recording");
    await keyBox(page, "transcribe").click();
    await expect.poll(() => hookCalls(page)).toEqual(["start transcribe"]);
    await keyBox(page, "cancel").click();
    await replies.release("start_velto_keys_recording");
    await expect.poll(() => capturing(page)).toEqual(["transcribe"]);
    expect(await hookCalls(page)).toEqual(["start transcribe"]);

    // Another row's key box clicked while the first captures: the press ends
    // that capture, and the new one starts once the program has stopped it.
    await replies.hold("stop_velto_keys_recording");
    await keyBox(page, "cancel").click();
    await expect.poll(() => hookCalls(page)).toEqual(["start transcribe", "stop"]);
    expect(await capturing(page)).toEqual([]);
    await replies.release("stop_velto_keys_recording");
    await expect.poll(() => capturing(page)).toEqual(["cancel"]);

    // A press elsewhere ends it.
    await page.getByText("Transcribe Shortcut", { exact: true }).click();
    await expect.poll(() => capturing(page)).toEqual([]);
    await expect.poll(() => hookCalls(page)).toEqual(["start transcribe", "stop", "start cancel", "stop"]);
    expect(errors).toEqual([]);
  });

  it("says why when the program refuses the capture, and leaves the row as it was", async () => {
    const { page } = await openMain(hookReplies({ start_velto_keys_recording: { __error: "Already recording" } }));
    await openSettings(page, "preferences");
    await keyBox(page, "transcribe").click();
    await expect.poll(() => toastTitles(page)).toContain("Failed to set shortcut: Already recording");
    expect(await capturing(page)).toEqual([]);
    expect(await hookCalls(page)).toEqual(["start transcribe"]);
    // The refusal leaves the page free: the next click asks again.
    await keyBox(page, "transcribe").click();
    await expect.poll(() => hookCalls(page)).toEqual(["start transcribe", "start transcribe"]);
  });
});

describe("the history limit", () => {
  const field = (page: Page) => page.locator(".history-limit-field");

  it.each([
    ["a negative number", "-3"],
    ["letters", "abc"],
  ])("sends nothing for %s and shows the stored value again", async (_case, typed) => {
    const { page } = await openMain(replies(), { hash: "history" });
    await field(page).fill("");
    await field(page).pressSequentially(typed);
    await field(page).blur();
    await expect.poll(() => field(page).inputValue()).toBe("50");
    expect(await calls(page, "update_history_limit")).toEqual([]);
  });

  it("sends 2000 once, when the field is left, and nothing while it is typed", async () => {
    const { page } = await openMain(replies(), { hash: "history" });
    await field(page).fill("");
    await field(page).pressSequentially("2000");
    expect(await field(page).inputValue()).toBe("2000");
    expect(await calls(page, "update_history_limit")).toEqual([]);
    await field(page).blur();
    await expect.poll(() => calls(page, "update_history_limit")).toEqual([{ limit: 2000 }]);
  });
});

describe("the external paste script", () => {
  it("sends the typed path once, when the field is left, and nothing per keystroke", async () => {
    const { page } = await openMain(
      replies({ paste_method: "external_script", external_script_path: "/opt/old.sh" }, { change_external_script_path_setting: null }),
    );
    await openSettings(page, "preferences");
    const field = page.locator("input.external-script");
    await field.scrollIntoViewIfNeeded();
    expect(await field.inputValue()).toBe("/opt/old.sh");
    await field.fill("");
    await field.pressSequentially("/opt/paste.sh");
    expect(await calls(page, "change_external_script_path_setting")).toEqual([]);
    await field.press("Enter");
    await expect.poll(() => calls(page, "change_external_script_path_setting")).toEqual([{ path: "/opt/paste.sh" }]);
  });
});

describe("the key caps", () => {
  it.each([
    ["zh-TW", "alt_right", ["右 Alt"], "右 Alt"],
    ["en", "alt_right", ["右 Alt"], "右 Alt"],
    ["en", "ctrl_left+shift+a", ["Ctrl", "Shift", "A"], "Ctrl + Shift + A"],
  ])("in %s draw %s as %j, read as %s", async (language, current, caps, label) => {
    const { page } = await openMain(
      replies({ app_language: language, bindings: { transcribe: binding("transcribe", current) } }),
    );
    const row = page.locator('.shortcut-line[data-binding="transcribe"] .keycaps');
    await expect.poll(() => row.locator(".keycap").allTextContents()).toEqual(caps);
    expect(await row.getAttribute("aria-label")).toBe(label);
  });
});

describe("What's New", () => {
  it("shows the running version's note once after an update, and stores it as seen", async () => {
    const { page } = await openMain(replies({ whats_new_last_seen_version: "0.2.4" }, { change_whats_new_last_seen_version_setting: null }));
    const dialog = page.locator(".whats-new-panel");
    await dialog.waitFor();
    expect(await dialog.locator(".note-version").textContent()).toBe("0.3.0");
    await page.screenshot({ path: artefact("settings-whats-new-stand-in.png") });
    await dialog.getByRole("button", { name: "Got it" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await calls(page, "change_whats_new_last_seen_version_setting")).toEqual([{ version: "0.3.0" }]);
  });

  // Its note's renderer arrives late (as on a loaded machine): the dialog
  // shows only together with the note, so that the note's arrival cannot
  // move "Got it" away from a press already on it.
  it("shows the note together with the dialog when the note's renderer arrives late", async () => {
    const r = replies({ whats_new_last_seen_version: "0.2.4" }, { change_whats_new_last_seen_version_setting: null });
    const { page } = await harness.open("/", r, { width: 900, height: 700, slowFiles: /ReleaseNoteMarkdown/ });
    const firstShown = await page.waitForFunction(() => {
      const panel = document.querySelector(".whats-new-panel");
      return panel ? { note: panel.querySelectorAll(".release-note li").length } : null;
    });
    expect(((await firstShown.jsonValue()) as { note: number }).note).toBeGreaterThan(0);
    const dialog = page.locator(".whats-new-panel");
    await dialog.getByRole("button", { name: "Got it" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await calls(page, "change_whats_new_last_seen_version_setting")).toEqual([{ version: "0.3.0" }]);
  });

  it("stays closed when the running version's note was already seen", async () => {
    const { page } = await openMain(replies({ whats_new_last_seen_version: "0.3.0" }));
    await page.locator(".footer-pill").waitFor({ state: "attached" });
    expect(await page.locator(".whats-new-panel").count()).toBe(0);
  });
});

describe("the update check", () => {
  it('answers "check-for-updates" with "Up to date" for 3,000 ms when nothing is newer', async () => {
    const { page } = await openMain(replies(), { clock: true });
    const footer = page.locator(".footer-pill");
    await page.clock.runFor(100);
    await expect.poll(() => calls(page, "plugin:updater|check")).toHaveLength(1);
    await emit(page, "check-for-updates");
    await expect.poll(() => calls(page, "plugin:updater|check")).toHaveLength(2);
    await expect.poll(() => footer.textContent()).toContain("Up to date");
    await page.clock.runFor(2_999);
    expect(await footer.textContent()).toContain("Up to date");
    await page.clock.runFor(1);
    await expect.poll(() => footer.textContent()).not.toContain("Up to date");
  });
});

describe("a refused preference", () => {
  it("shows the stored choice again with the program's reason", async () => {
    const refusal = "Invalid auto submit key 'ctrl_enter'";
    const { page } = await openMain(replies({}, { change_auto_submit_key_setting: { __error: refusal } }));
    await openSettings(page, "preferences");
    const select = page.locator('.select-button[aria-label="Auto Submit"]');
    expect(await select.textContent()).toBe("Enter");
    await select.click();
    await page.getByRole("option", { name: "Ctrl+Enter" }).click();
    await expect.poll(() => calls(page, "change_auto_submit_key_setting")).toEqual([{ key: "ctrl_enter" }]);
    await expect.poll(() => select.textContent()).toBe("Enter");
    await expect.poll(() => toastTitles(page)).toContain(refusal);
    expect(await calls(page, "change_auto_submit_setting")).toEqual([]);
  });
});

describe("the settings dialog", () => {
  it.each(["light", "dark"] as const)("draws each tab in the %s theme", async (scheme) => {
    const { page, errors } = await openMain(replies({ theme: scheme }), { colorScheme: scheme });
    await page.locator(".settings-menu-trigger").click();
    await page.locator(".settings-menu-item").first().click();
    for (const tab of ["account", "improve", "usage", "preferences", "about"]) {
      await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
      await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
      await page.screenshot({ path: artefact(`settings-${tab}-${scheme}-stand-in.png`) });
    }
    expect(await page.evaluate(() => localStorage.getItem("quib.settingsTab"))).toBe("about");
    expect(errors).toEqual([]);
  });
});

describe("the About tab", () => {
  // The addresses are the build's (cmake/product.cmake): the bundle's own
  // build provides the ones it was built with.
  it("shows and opens the build's website and support address; the account menu its feedback address", async () => {
    const product = inject("product");
    const { page, errors } = await openMain(replies({}, { "plugin:opener|open_url": null }));
    await openSettings(page, "about");
    const row = (title: string) =>
      page.locator(".setting-row").filter({ has: page.locator(".setting-row-title", { hasText: new RegExp(`^${title}$`) }) });
    expect(await row("Feedback").locator(".support-address").textContent()).toBe(product.supportEmail);
    await row("Website").getByRole("button", { name: "Open website" }).click();
    await row("Privacy policy").getByRole("button", { name: "View" }).click();
    await row("Terms of Service").getByRole("button", { name: "View" }).click();
    await row("Feedback").getByRole("button", { name: "Email" }).click();
    const opened = [product.website, `${product.website}/privacy`, `${product.website}/terms`, `mailto:${product.supportEmail}`];
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual(opened.map((url) => ({ url })));
    await row("Feedback").scrollIntoViewIfNeeded();
    await page.screenshot({ path: artefact("settings-about-addresses-stand-in.png") });

    await page.keyboard.press("Escape");
    await page.locator(`.settings-content[data-tab="about"]`).waitFor({ state: "detached" });
    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Send feedback" }).click();
    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Learn more" }).click();
    await page.getByRole("menuitem", { name: "Website" }).click();
    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Learn more" }).click();
    await page.getByRole("menuitem", { name: "Privacy policy" }).click();
    opened.push(`mailto:${product.feedbackEmail}`, product.website, `${product.website}/privacy`);
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual(opened.map((url) => ({ url })));
    expect(errors).toEqual([]);
  });

  it("credits the speech engine and model the program ships, with their licence and page", async () => {
    const { page, errors } = await openMain(replies({}, { "plugin:opener|open_url": null }));
    await openSettings(page, "about");
    const row = page.locator(".setting-row").filter({ has: page.locator(".setting-row-title", { hasText: /^PocketSphinx$/ }) });
    expect(await row.count()).toBe(1);
    expect(await row.locator(".setting-row-description").textContent()).toMatch(/PocketSphinx .*US English model.*BSD 2-Clause License/);
    // The licence's full text opens under its summary.
    await row.locator("summary", { hasText: "BSD license" }).click();
    const licence = row.locator(".license pre");
    await licence.waitFor();
    expect(await licence.textContent()).toContain("Copyright (c) 1995-2014 Carnegie Mellon University");
    await row.getByRole("button", { name: "View PocketSphinx" }).click();
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toEqual([{ url: "https://github.com/cmusphinx/pocketsphinx" }]);
    await row.scrollIntoViewIfNeeded();
    await page.screenshot({ path: artefact("settings-about-pocketsphinx-stand-in.png") });
    expect(errors).toEqual([]);
  });

  // The model named is the program's own answer: the loaded one, else the
  // selected one; no other model or engine is named.
  it.each([
    ["has loaded", { is_loaded: true, current_model: "velto-en-us" }, "velto-en-us"],
    ["is loading", { is_loaded: false, current_model: "velto-en-us" }, "velto-en-us"],
    ["will load (none loaded)", { is_loaded: false, current_model: null }, "chosen-model"],
  ])("names the speech model the program %s", async (_, status, asked) => {
    const { page, errors } = await openMain(
      replies(
        {},
        {
          get_model_load_status: status,
          get_current_model: "chosen-model",
          get_model_info: { ...modelInfo("velto-en-us", { name: "PocketSphinx English (US)", source: "Local" }) },
        },
      ),
    );
    await openSettings(page, "about");
    const row = page.locator(".setting-row.speech-model");
    await row.waitFor();
    expect(await row.locator(".setting-row-title").textContent()).toBe("PocketSphinx English (US)");
    expect(await row.locator(".setting-row-description").textContent()).toBe("The speech model in use is PocketSphinx English (US).");
    expect(await calls(page, "get_model_info")).toEqual([{ modelId: asked }]);
    const about = (await page.locator('.settings-content[data-tab="about"]').textContent()) ?? "";
    expect(about).not.toMatch(/Breeze|MediaTek|ggml/);
    expect(errors).toEqual([]);
  });
});

describe("the usage tab", () => {
  it("shows this week's activity from the account menu, and keeps the last chosen tab", async () => {
    const today = new Date();
    const day = (offset: number) => {
      const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - offset);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    };
    const hours = (at: number, chars: number) => Array.from({ length: 24 }, (_, h) => (h === at ? chars : 0));
    const days = [
      { day: day(0), chars: 120, count: 2, ms: 30_000, hours: hours(9, 120) },
      { day: day(1), chars: 40, count: 1, ms: 10_000, hours: hours(15, 40) },
    ];
    const { page, errors } = await openMain(replies({}, { get_quib_stats: days }));
    await page.evaluate(() => localStorage.setItem("quib.settingsTab", "preferences"));
    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Usage" }).click();
    const usage = page.locator('.settings-content[data-tab="usage"]');
    await usage.waitFor();
    // The week's rows, today's with the busiest hour in the darkest shade.
    await expect.poll(() => usage.locator('[role="row"][data-day]').count()).toBe(7);
    expect(await usage.locator(`[data-day="${day(0)}"] [data-level="4"]`).count()).toBe(1);
    expect(await usage.locator(".home-tab.selected").textContent()).toBe("This week");
    await page.screenshot({ path: artefact("settings-usage-activity-stand-in.png") });
    expect(await page.evaluate(() => localStorage.getItem("quib.settingsTab"))).toBe("preferences");
    expect(errors).toEqual([]);
  });
});
