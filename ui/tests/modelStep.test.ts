// The model step in Chromium with a stand-in program, reached as a user
// does: from the old-model migration's "Choose a different model". The
// recommended cards and the fourth card from the full list, the primary
// button and hint while another model downloads, a refused download, the
// accuracy rows for many languages; and the app-language menu's keys on the
// first-run language screen.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import type { ModelInfo } from "../src/lib/bindings/records";
import { modelInfo } from "../src/test/models";
import { artefact, calls, emit, Harness, type Replies, setReply, startReplies } from "./harness";

let plain: Harness;
let graded: Harness;
beforeAll(async () => {
  plain = await Harness.start(inject("dist"));
  graded = await Harness.start(inject("gradedDist"));
});
afterAll(async () => {
  await plain?.close();
  await graded?.close();
});

const MIB = 1024 * 1024;
const GTX_1050 = { id: "0", name: "NVIDIA GeForce GTX 1050", total_vram_mb: 4096 };
const RETIRED = { id: "old-model", name: "Old Model", size_mb: 500, replacement_repo: "nobody/nothing" };

// Listed models carry ids of their own: the page maps them to catalog models by repository.
function listed(catalogId: string, repo: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return modelInfo(`info-${catalogId}`, {
    name: catalogId.replace(/-/g, " "),
    source: { HuggingFace: { repo_id: repo, revision: "main" } },
    ...extra,
  });
}

// Chinese in traditional characters on a basic GPU: Qwen (recommended),
// Fun (faster) and Breeze (more accurate); the graded models miss Chinese.
const zhModels = (extra: Record<string, Partial<ModelInfo>> = {}) => [
  listed("Qwen3-ASR-0.6B", "velto-computer/Qwen3-ASR-0.6B-gguf", { size_mb: 900, supported_languages: ["zh", "en"], ...extra["Qwen3-ASR-0.6B"] }),
  listed("Fun-ASR-Nano-2512", "velto-computer/Fun-ASR-Nano-2512-gguf", { size_mb: 1229, supported_languages: ["zh", "en"], ...extra["Fun-ASR-Nano-2512"] }),
  listed("Breeze-ASR-25", "velto-computer/Breeze-ASR-25-gguf", { size_mb: 1640, supported_languages: ["zh", "en"], ...extra["Breeze-ASR-25"] }),
  listed("graded-1", "test/graded-1", { size_mb: 300, supported_languages: ["en"] }),
  listed("graded-2", "test/graded-2", { size_mb: 310, supported_languages: ["en"] }),
];

function migrationReplies(settings: Record<string, unknown>, extra: Replies): Replies {
  return {
    ...startReplies({ selected_model: RETIRED.id, theme: "light", custom_words: [], ...settings }),
    get_retired_models: [RETIRED],
    get_current_model: RETIRED.id,
    get_available_accelerators: { transcribe: ["auto", "cpu"], gpu_devices: [GTX_1050] },
    download_model: null,
    cancel_download: null,
    set_active_model: null,
    delete_retired_model: null,
    get_history_entries: { entries: [], has_more: false },
    ...extra,
  };
}

/** The migration screen, then "Choose a different model": the model step. */
async function openStep(h: Harness, settings: Record<string, unknown>, extra: Replies) {
  const opened = await h.open("/", migrationReplies(settings, extra), { width: 900, height: 700 });
  const { page } = opened;
  await page.getByRole("button", { name: "Choose a different model" }).click();
  await page.locator('.ob-frame[data-screen="model"] .ms-cards').waitFor();
  return opened;
}

const zhStep = (h: Harness, extra: Record<string, Partial<ModelInfo>> = {}, replies: Replies = {}) =>
  openStep(h, { spoken_languages: ["zh"], chinese_script: "traditional_tw" }, { get_available_models: zhModels(extra), ...replies });

type Shown = { cards: string[]; button: string; hint: string };
async function shown(page: Page): Promise<Shown> {
  return page.evaluate(() => ({
    cards: Array.from(document.querySelectorAll<HTMLElement>(".ms-card")).map(
      (c) => `${c.dataset.model}:${c.classList.contains("large") ? "large" : c.classList.contains("medium") ? "medium" : "compact"}:${c.querySelector(".ms-role")?.textContent ?? ""}`,
    ),
    button: document.querySelector(".ob-primary")?.textContent ?? "",
    hint: (document.querySelector(".ob-hint")?.textContent ?? "").trim(),
  }));
}

/** Screenshots wait until layout transitions and fades have run (endless pulses aside). */
async function snap(page: Page, name: string): Promise<void> {
  await expect
    .poll(() =>
      page.evaluate(
        () => document.getAnimations().filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity).length,
      ),
    )
    .toBe(0);
  await page.screenshot({ path: artefact(name) });
}

const card = (page: Page, id: string) => page.locator(`.ms-card[data-model="${id}"]`);
const PICKS = ["Qwen3-ASR-0.6B:large:Recommended", "Fun-ASR-Nano-2512:medium:Faster", "Breeze-ASR-25:medium:More accurate"];

describe("the model step", () => {
  it.each([
    ["nothing on disk", {}, "Download 900 MB", "Downloads while you finish setup"],
    ["the main pick on disk", { "Qwen3-ASR-0.6B": { is_downloaded: true } }, "Continue", ""],
  ])("shows the main pick as the chosen card with %s", async (_, extra, button, hint) => {
    const { page, errors } = await zhStep(graded, extra);
    await expect.poll(() => shown(page)).toEqual({ cards: PICKS, button, hint });
    expect(await page.locator(".ms-show-all").textContent()).toBe("Show all 5 models");
    expect(await card(page, "Qwen3-ASR-0.6B").locator(".ms-description").textContent()).toBe("The best balance of speed and accuracy for your languages");
    if (button !== "Continue") await snap(page, "model-step-cards-stand-in.png");
    expect(errors).toEqual([]);
  });

  it("recommends nothing the program cannot run: no cards, the full list says why, and nothing to press", async () => {
    const ids = zhModels().map((m) => m.id);
    const { page, errors } = await zhStep(graded, {}, { get_unrunnable_models: ids });
    await expect.poll(() => shown(page)).toEqual({ cards: [], button: "", hint: "" });
    expect(await page.locator(".ms-none-runs").textContent()).toContain("can\u2019t run any of these models");
    await snap(page, "model-step-none-runs-stand-in.png");
    await page.locator(".ms-show-all").click();
    const row = page.locator('.mt-row[data-model="Breeze-ASR-25"]');
    await row.waitFor();
    expect(await row.textContent()).toContain("can\u2019t run this model");
    await row.click();
    expect((await shown(page)).button).toBe("");
    expect(await calls(page, "download_model")).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("keeps a model chosen from the full list as the fourth card, and as a compact row once a pick is chosen", async () => {
    const { page } = await zhStep(graded);
    await page.getByRole("button", { name: "Show all 5 models" }).click();
    const table = page.locator(".model-table");
    await table.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("type"))).toBe("search");
    expect(
      await page.evaluate(() =>
        Array.from(document.querySelectorAll<HTMLElement>(".mt-section")).map((s) => [s.dataset.section, Array.from(s.querySelectorAll<HTMLElement>(".mt-row")).map((r) => r.dataset.model)]),
      ),
    ).toEqual([
      ["model", ["Qwen3-ASR-0.6B", "Fun-ASR-Nano-2512", "Breeze-ASR-25"]],
      ["partial", ["graded-1", "graded-2"]],
    ]);
    await snap(page, "model-step-all-models-stand-in.png");
    await page.locator('.mt-row[data-model="graded-2"]').click();
    expect(await page.locator('.mt-row[data-model="graded-2"]').getAttribute("aria-checked")).toBe("true");
    // Escape with an empty query closes the list, not the screen.
    await page.keyboard.press("Escape");
    await expect.poll(() => shown(page)).toEqual({
      cards: ["Qwen3-ASR-0.6B:compact:Recommended", "Fun-ASR-Nano-2512:compact:Faster", "Breeze-ASR-25:compact:More accurate", "graded-2:large:From all models"],
      button: "Download 310 MB",
      hint: "Downloads while you finish setup",
    });
    await card(page, "Fun-ASR-Nano-2512").click();
    await expect.poll(() => shown(page)).toEqual({
      cards: ["Qwen3-ASR-0.6B:compact:Recommended", "Fun-ASR-Nano-2512:large:Faster", "Breeze-ASR-25:compact:More accurate", "graded-2:compact:From all models"],
      button: "Download 1.2 GB",
      hint: "Downloads while you finish setup",
    });
    expect(await card(page, "graded-2").locator(".ms-short").textContent()).toBe("graded 2");
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("velto.onboarding") ?? "{}"))).toMatchObject({
      modelId: "Fun-ASR-Nano-2512",
      extraModelId: "graded-2",
      downloadId: null,
    });
    // Typing outside an input opens the full list with that query; Back closes it again.
    await page.keyboard.press("d");
    await expect.poll(() => page.locator(".mt-search input").inputValue()).toBe("d");
    await expect.poll(() => page.locator(".mt-row").evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.model))).toEqual(["graded-1", "graded-2"]);
    await page.getByRole("button", { name: "Back" }).click();
    await card(page, "Fun-ASR-Nano-2512").waitFor();
    expect(await page.locator('.ob-frame[data-screen="model"]').count()).toBe(1);
    // Choosing only marks: nothing was downloaded.
    expect(await calls(page, "download_model")).toEqual([]);
  });

  it("names the paused download when another model is chosen, continues with it when chosen again, and then takes it", async () => {
    const { page } = await zhStep(graded);
    await page.getByRole("button", { name: "Download 900 MB" }).click();
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "info-Qwen3-ASR-0.6B" }]);
    await emit(page, "model-download-progress", {
      model_id: "info-Qwen3-ASR-0.6B",
      downloaded: 42 * MIB,
      total: 100 * MIB,
      percentage: 42.7,
      bytes_per_sec: 2 * MIB,
    });
    const area = card(page, "Qwen3-ASR-0.6B").locator(".ms-download");
    await expect.poll(() => area.textContent()).toContain("Downloading 42%, 42 MB of 100 MB");
    expect(await area.textContent()).toMatch(/2\.0 MB\/s, 29 sec left/);
    expect((await shown(page)).button).toBe("Continue");

    await card(page, "Fun-ASR-Nano-2512").click();
    await expect.poll(() => shown(page)).toMatchObject({
      button: "Download 1.2 GB instead",
      hint: "Qwen3 ASR 0.6B pauses at 42%Pick it again to pick up where it left off",
    });
    // The medium card of the paused model keeps its progress line.
    expect(await card(page, "Qwen3-ASR-0.6B").locator(".ms-progress-line").getAttribute("style")).toContain("42%");
    await snap(page, "model-step-paused-hint-stand-in.png");

    await card(page, "Qwen3-ASR-0.6B").click();
    await expect.poll(() => shown(page)).toMatchObject({ button: "Continue", hint: "" });
    await page.getByRole("button", { name: "Continue" }).click();
    // The running download is waited for, not started again.
    expect(await calls(page, "download_model")).toHaveLength(1);
    expect(await calls(page, "set_active_model")).toEqual([]);

    await setReply(page, "get_available_models", zhModels({ "Qwen3-ASR-0.6B": { is_downloaded: true } }));
    await emit(page, "model-download-complete", "info-Qwen3-ASR-0.6B");
    await expect.poll(() => calls(page, "set_active_model")).toEqual([{ modelId: "info-Qwen3-ASR-0.6B" }]);
    await expect.poll(() => calls(page, "delete_retired_model")).toEqual([{ modelId: "old-model" }]);
    await page.locator('.main-view[data-route="done"]').waitFor();
    expect(await page.evaluate(() => localStorage.getItem("velto.onboarding"))).toBeNull();
  });

  it("pauses the earlier download for another model, and offers the download again when it is refused", async () => {
    const { page } = await zhStep(graded);
    await page.getByRole("button", { name: "Download 900 MB" }).click();
    await expect.poll(() => calls(page, "download_model")).toHaveLength(1);
    await setReply(page, "download_model", { __error: "No route to host" });
    await card(page, "Fun-ASR-Nano-2512").click();
    await page.getByRole("button", { name: "Download 1.2 GB instead" }).click();
    await expect.poll(() => calls(page, "cancel_download")).toEqual([{ modelId: "info-Qwen3-ASR-0.6B" }]);
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "info-Qwen3-ASR-0.6B" }, { modelId: "info-Fun-ASR-Nano-2512" }]);
    await expect.poll(() => card(page, "Fun-ASR-Nano-2512").locator(".ms-download").textContent()).toBe("Download stopped");
    await emit(page, "model-download-cancelled", "info-Qwen3-ASR-0.6B");
    await expect.poll(() => shown(page)).toMatchObject({ button: "Download 1.2 GB", hint: "Downloads while you finish setup" });
    await snap(page, "model-step-download-stopped-stand-in.png");
    // Pressing again starts the download again.
    await setReply(page, "download_model", null);
    await page.getByRole("button", { name: "Download 1.2 GB" }).click();
    await expect.poll(() => calls(page, "download_model")).toHaveLength(3);
    await expect.poll(() => card(page, "Fun-ASR-Nano-2512").locator(".ms-download").textContent()).toContain("Downloading 0%");
    expect((await shown(page)).button).toBe("Continue");
  });

  it("lists eight spoken languages as upper-case codes in four columns and hides the description while downloading", async () => {
    const languages = ["en", "de", "fr", "es", "it", "pt", "nl", "pl"];
    const whisper = ["whisper-large-v3", "whisper-small"].map((id) =>
      listed(id, `velto-computer/${id}-gguf`, { size_mb: 800, supported_languages: languages }),
    );
    const { page } = await openStep(plain, { spoken_languages: languages }, { get_available_models: whisper });
    const large = page.locator(".ms-card.large");
    await large.waitFor();
    expect(await large.locator(".ms-grades").getAttribute("class")).toContain("cols-4");
    expect(await large.locator(".ms-grade-language").allTextContents()).toEqual(languages.map((l) => l.toUpperCase()));
    expect(await large.locator(".ms-grades").evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(" ").length)).toBe(4);
    expect(await large.locator(".ms-description").count()).toBe(1);
    await page.getByRole("button", { name: "Download 800 MB" }).click();
    await large.locator(".ms-download").waitFor();
    expect(await large.locator(".ms-description").count()).toBe(0);
    await snap(page, "model-step-many-languages-stand-in.png");
  });
});

describe("the app-language menu", () => {
  it("opens by arrow keys, moves by first letter and wraps, closes back to its button and switches the language", async () => {
    const replies: Replies = {
      ...startReplies({ onboarding_completed: false, selected_model: "", spoken_languages: ["en"] }),
      get_available_accelerators: { transcribe: ["auto"], gpu_devices: [] },
      change_app_language_setting: null,
    };
    const { page } = await plain.open("/", replies, {
      width: 900,
      height: 700,
      storage: { "quib.onboarding": JSON.stringify({ step: "language", role: null }) },
    });
    const button = page.getByRole("button", { name: "App language" });
    await button.waitFor();
    // The active option's name, with a ✓ when it is the chosen language (its
    // check mark is drawn as an icon).
    const active = () =>
      page
        .locator(".ob-menu li.active")
        .evaluate((li) => `${li.textContent}${li.getAttribute("aria-selected") === "true" ? " ✓" : ""}`);
    const focused = () => page.evaluate(() => document.activeElement?.className ?? "");

    await button.focus();
    await page.keyboard.press("ArrowDown");
    await expect.poll(active).toBe("English ✓");
    expect(await focused()).toBe("ob-menu");
    for (const [key, name] of [
      ["d", "Deutsch"],
      ["d", "Dansk"],
      ["D", "Deutsch"],
      ["End", "ไทย"],
      ["ArrowDown", "ไทย"],
      ["ArrowUp", "Bahasa Indonesia"],
      ["Home", "English ✓"],
      ["ArrowUp", "English ✓"],
    ]) {
      await page.keyboard.press(key!);
      expect(`${key}: ${await active()}`).toBe(`${key}: ${name}`);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".ob-menu").count()).toBe(0);
    expect(await focused()).toBe("ob-menu-button");

    // Tab closes the list and moves on from the button.
    await page.keyboard.press("ArrowDown");
    await expect.poll(active).toBe("English ✓");
    await page.keyboard.press("Tab");
    await expect.poll(() => page.locator(".ob-menu").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Remove English");

    await button.focus();
    await page.keyboard.press("ArrowUp");
    await expect.poll(active).toBe("English ✓");
    await page.keyboard.press("d");
    await page.keyboard.press("Enter");
    await expect.poll(() => calls(page, "change_app_language_setting")).toEqual([{ language: "de" }]);
    expect(await page.locator(".ob-menu").count()).toBe(0);
    expect(await focused()).toBe("ob-menu-button");
    await expect.poll(() => page.locator(".ob-menu-button").textContent()).toContain("Deutsch");
  });
});
