// The history, models and custom words pages in Chromium with a stand-in
// program: grades and speed bars from a catalog with known figures, the
// graphics card rule, download progress and cancelling, word-list imports,
// history paging, deleting, playback sources and file intake.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import type { ModelInfo } from "../src/lib/bindings/records";
import { modelInfo as listedModel } from "../src/test/models";
import { artefact, calls, emit, ends, Harness, type Replies, setReply, startReplies } from "./harness";

const MINUS = "\u2212";

let harness: Harness;
let graded: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
  graded = await Harness.start(inject("gradedDist"));
});
afterAll(async () => {
  await harness?.close();
  await graded?.close();
});

type CatalogModel = { id: string; name: string; repository: string; languages?: string[] };
const gradedCatalog = JSON.parse(readFileSync(new URL("./fixtures/graded-catalog.json", import.meta.url), "utf8")) as {
  models: CatalogModel[];
};

function modelInfo(id: string, extra: Partial<ModelInfo> = {}) {
  const m = gradedCatalog.models.find((x) => x.id === id);
  return listedModel(id, {
    name: m?.name ?? id,
    source: m ? { HuggingFace: { repo_id: m.repository, revision: "main" } } : "Local",
    size_mb: 731,
    supported_languages: m?.languages ?? [],
    ...extra,
  });
}

const RTX_3060 = { id: "0", name: "NVIDIA GeForce RTX 3060", total_vram_mb: 12288 };
const GTX_1050 = { id: "0", name: "NVIDIA GeForce GTX 1050", total_vram_mb: 4096 };

function replies(settings: Record<string, unknown> = {}, extra: Replies = {}): Replies {
  return {
    ...startReplies({
      selected_model: "graded-1",
      theme: "light",
      spoken_languages: ["en"],
      custom_words: [],
      history_limit: 5,
      ...settings,
    }),
    get_available_models: [],
    get_current_model: "",
    get_available_accelerators: { transcribe: ["auto", "cpu", "gpu"], gpu_devices: [RTX_3060] },
    is_language_detector_downloaded: false,
    get_history_entries: { entries: [], has_more: false },
    get_auto_learn_records: [],
    update_custom_words: null,
    download_model: null,
    cancel_download: null,
    ...extra,
  };
}

async function open(h: Harness, section: string, r: Replies, options: { clock?: boolean } = {}) {
  const opened = await h.open(`/#${section}`, r, { width: 720, height: 600, ...options });
  await opened.page.locator(`main[data-section="${section}"]`).waitFor();
  return opened;
}

type Row = { grade: string; size: string; bars: string; chip: string };
async function rows(page: Page): Promise<Record<string, Row>> {
  return page.evaluate(() =>
    Object.fromEntries(
      Array.from(document.querySelectorAll<HTMLElement>(".mt-row")).map((r) => [
        r.dataset.model!,
        {
          grade: r.querySelector(".mt-grade .grade")?.textContent ?? "",
          size: r.querySelector(".mt-size")?.textContent ?? "",
          bars: r.querySelector<HTMLElement>(".speed-meter")?.dataset.level ?? "",
          chip: r.querySelector(".mt-chip")?.textContent ?? "",
        },
      ]),
    ),
  );
}

describe("the models page", () => {
  const six = ["graded-1", "graded-2", "graded-3", "graded-4", "graded-5", "graded-6"];
  const sizes = [0, 95.5, 1536, 10240, 731, 731];
  // The first is on this computer (not in use), with no known size.
  const models = six.map((id, i) => modelInfo(id, { size_mb: sizes[i], is_downloaded: i === 0 }));

  it("grades each model for the language (A+ to F, minus as U+2212) with its size and speed bars", async () => {
    const { page, errors } = await open(graded, "models", replies({ selected_model: "" }, { get_available_models: models }));
    await page.locator('.mt-row[data-model="graded-6"]').waitFor();
    const shown = await rows(page);
    expect(six.map((id) => shown[id]!.grade)).toEqual(["A+", "B+", `B${MINUS}`, `C${MINUS}`, "D", "F"]);
    expect(six.map((id) => shown[id]!.size)).toEqual(["—", "95.5 MB", "1.5 GB", "10 GB", "731 MB", "731 MB"]);
    // 30 s of speech takes 1.99 s, 2.0 s and 20 s on the graphics card.
    expect(six.map((id) => shown[id]!.bars)).toEqual(["4", "3", "0", "none", "none", "none"]);
    await page.screenshot({ path: artefact("models-page-graded.png") });
    // The delete question names the size in words.
    await page.getByRole("button", { name: "Delete Graded 1" }).click();
    await expect.poll(() => page.locator('.mt-row[data-model="graded-1"]').textContent()).toContain("Unknown size");
    expect(errors).toEqual([]);
  });

  // A grade is a left-to-right island: its minus stays after its letter in a
  // right-to-left page.
  it.each(["de", "ar"])("in %s draws each grade's letter before its sign", async (language) => {
    const { page } = await open(graded, "models", replies({ selected_model: "", app_language: language }, { get_available_models: models }));
    await page.locator('.mt-row[data-model="graded-6"]').waitFor();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
    for (const [id, grade] of [
      ["graded-1", "A+"],
      ["graded-3", `B${MINUS}`],
    ]) {
      const badge = page.locator(`.mt-row[data-model="${id}"] .mt-grade .grade`);
      expect(await badge.textContent()).toBe(grade);
      const at = await ends(page, badge);
      expect(at.first, grade).toBeLessThan(at.last);
    }
  });

  it("times the speed bars on the processor when the accelerator setting is cpu", async () => {
    const { page } = await open(graded, "models", replies({ transcribe_accelerator: "cpu" }, { get_available_models: models }));
    await page.locator('.mt-row[data-model="graded-6"]').waitFor();
    const shown = await rows(page);
    // Ten times slower: 19.9 s, 20 s and 200 s.
    expect(six.slice(0, 3).map((id) => shown[id]!.bars)).toEqual(["1", "0", "0"]);
  });

  it.each([
    ["a strong card (RTX 3060, 12 GB)", RTX_3060, { "Breeze-ASR-25": "Recommended", "Qwen3-ASR-0.6B": "", "Fun-ASR-Nano-2512": "" }],
    ["a basic card (GTX 1050)", GTX_1050, { "Qwen3-ASR-0.6B": "Recommended", "Fun-ASR-Nano-2512": "Faster", "Breeze-ASR-25": "More accurate" }],
  ])("recommends for Traditional Chinese by the graphics card: %s", async (_, gpu, chips) => {
    const zh = ["Qwen3-ASR-0.6B", "Fun-ASR-Nano-2512", "Breeze-ASR-25"].map((id) => modelInfo(id));
    const { page } = await open(
      graded,
      "models",
      replies(
        { spoken_languages: ["zh"], chinese_script: "traditional_tw", selected_model: "" },
        { get_available_models: zh, get_available_accelerators: { transcribe: ["auto"], gpu_devices: [gpu] } },
      ),
    );
    await page.locator('.mt-row[data-model="Breeze-ASR-25"]').waitFor();
    await expect.poll(async () => Object.fromEntries(Object.entries(await rows(page)).map(([id, r]) => [id, r.chip]))).toEqual(chips);
    expect((await rows(page))["Breeze-ASR-25"]!.grade).toBe("B");
  });

  it("shows a download's progress from the program's events, cancels it, and downloads again on the next press", async () => {
    const { page } = await open(graded, "models", replies({ selected_model: "" }, { get_available_models: models }));
    const row = page.locator('.mt-row[data-model="graded-2"]');
    await row.click();
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "graded-2" }]);
    await emit(page, "model-download-progress", {
      model_id: "graded-2",
      downloaded: 40 * 1024 * 1024,
      total: 100 * 1024 * 1024,
      percentage: 40,
      bytes_per_sec: 2 * 1024 * 1024,
    });
    await expect.poll(() => row.textContent()).toContain("40%");
    await page.screenshot({ path: artefact("models-page-downloading.png") });
    await page.getByRole("button", { name: "Stop downloading Graded 2" }).click();
    await expect.poll(() => calls(page, "cancel_download")).toEqual([{ modelId: "graded-2" }]);
    await emit(page, "model-download-cancelled", "graded-2");
    await expect.poll(() => row.locator(".mark-remote").count()).toBe(1);
    await row.click();
    await expect.poll(() => calls(page, "download_model")).toHaveLength(2);
  });

  it("never recommends nor offers a model the program cannot run, and says why on its row", async () => {
    const zh = ["Qwen3-ASR-0.6B", "Fun-ASR-Nano-2512", "Breeze-ASR-25"];
    const { page, errors } = await open(
      graded,
      "models",
      replies(
        { spoken_languages: ["zh"], chinese_script: "traditional_tw", selected_model: "" },
        {
          get_available_models: zh.map((id) => modelInfo(id)),
          get_unrunnable_models: zh,
          get_available_accelerators: { transcribe: ["auto"], gpu_devices: [RTX_3060] },
        },
      ),
    );
    const row = page.locator('.mt-row[data-model="Breeze-ASR-25"]');
    await row.waitFor();
    // No "Recommended" chip (a strong card would name Breeze otherwise), no download mark.
    await expect.poll(async () => Object.values(await rows(page)).map((r) => r.chip)).toEqual(["", "", ""]);
    expect(await page.locator(".mark-remote").count()).toBe(0);
    expect(await page.locator(".mark-unavailable").count()).toBe(3);
    expect(await row.textContent()).toContain("can\u2019t run this model");
    await page.screenshot({ path: artefact("models-page-cannot-run.png") });
    await row.click({ force: true });
    await page.keyboard.press("Enter");
    expect(await calls(page, "download_model")).toEqual([]);
    expect(errors).toEqual([]);
  });

  it.each([
    ["en", "Download failed: the server didn\u2019t send the model. Try again later."],
    ["de", "Download fehlgeschlagen: Der Server hat das Modell nicht geliefert. Versuche es sp\u00e4ter noch einmal."],
  ])("says at once on the row why a download failed (%s), and leaves the row ready for another try", async (language, reason) => {
    const error = "Download failed from Hugging Face (hub returned HTTP 500 Internal Server Error for http://127.0.0.1:9/o/m) and 2 mirror(s)";
    const { page } = await open(
      graded,
      "models",
      replies({ selected_model: "", app_language: language }, { get_available_models: models, download_model: { __error: error } }),
    );
    const row = page.locator('.mt-row[data-model="graded-2"]');
    await row.click();
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "graded-2" }]);
    await emit(page, "model-download-failed", { error, model_id: "graded-2" });
    await expect.poll(() => row.locator(".mt-line-warning").textContent(), { timeout: 1000 }).toBe(reason);
    expect(await row.locator(".mark-remote").count()).toBe(1);
    // The detail stays with the notices.
    await expect.poll(() => page.locator(".notice-list").textContent()).toContain("hub returned HTTP 500");
    await page.screenshot({ path: artefact(`models-page-download-failed-${language}.png`) });
    // Another try clears the reason and asks again.
    await setReply(page, "download_model", null);
    await row.click();
    await expect.poll(() => calls(page, "download_model")).toHaveLength(2);
    expect(await row.locator(".mt-line-warning").count()).toBe(0);
  });

  it("keeps a row's Stop and Delete buttons apart from its radio, where assistive technology reaches them", async () => {
    const { page } = await open(graded, "models", replies({ selected_model: "" }, { get_available_models: models }));
    await page.locator('.mt-row[data-model="graded-2"]').click();
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "graded-2" }]);
    await emit(page, "model-download-progress", { model_id: "graded-2", downloaded: 1, total: 4, percentage: 25, bytes_per_sec: 1 });
    const tree = async () => page.locator(".mt-list").ariaSnapshot();
    await expect.poll(tree).toContain('button "Stop downloading Graded 2"');
    // The buttons are not part of any radio (whose content is presentational).
    const radio = await page.getByRole("radio", { name: /^Graded 2/ }).ariaSnapshot();
    expect(radio).not.toContain("button");
    expect(radio).not.toContain("Stop downloading");
    expect(await tree()).toContain('button "Delete Graded 1"');
    await page.getByRole("button", { name: "Stop downloading Graded 2" }).click();
    await expect.poll(() => calls(page, "cancel_download")).toEqual([{ modelId: "graded-2" }]);
    // So are the buttons that confirm a deletion.
    await page.getByRole("button", { name: "Delete Graded 1" }).click();
    await expect.poll(tree).toContain('button "Cancel"');
    expect(await page.getByRole("radio", { name: /^Graded 1/ }).ariaSnapshot()).not.toContain("button");
  });

  it("takes the Stop button's tooltip away when the download stops under the pointer", async () => {
    const { page } = await open(graded, "models", replies({ selected_model: "" }, { get_available_models: models }));
    await page.locator('.mt-row[data-model="graded-2"]').click();
    await expect.poll(() => calls(page, "download_model")).toEqual([{ modelId: "graded-2" }]);
    await emit(page, "model-download-progress", { model_id: "graded-2", downloaded: 1, total: 4, percentage: 25, bytes_per_sec: 1 });
    const stop = page.getByRole("button", { name: "Stop downloading Graded 2" });
    await stop.hover();
    const tip = page.getByRole("tooltip");
    await expect.poll(() => tip.textContent()).toBe("Stop downloading Graded 2");
    // The download ends elsewhere; the pointer stays where the button was.
    await emit(page, "model-download-cancelled", "graded-2");
    await expect.poll(() => stop.count()).toBe(0);
    expect(await tip.count()).toBe(0);
  });
});

async function toasts(page: Page): Promise<{ title: string; level: string }[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>(".notice-list .notice-item")).map((n) => ({
      title: n.querySelector(".notice-title")?.textContent ?? "",
      level: n.dataset.level ?? "",
    })),
  );
}

describe("the custom words page", () => {
  // 台北 and 高雄 in Big5, one per line.
  const big5 = Buffer.from([0xa5, 0x78, 0xa5, 0x5f, 0x0d, 0x0a, 0xb0, 0xaa, 0xb6, 0xaf, 0x0a]);
  const skipped = (added: number, n: number) => `Imported ${added} words, skipped ${n} (duplicates or longer than 50 characters)`;
  it.each([
    [
      "a CSV file: the first field of each line, unquoted, duplicates and long words skipped",
      "words.csv",
      Buffer.from(`"Taipei 101",a,b\n,starts with a comma\nann\n${"x".repeat(51)}\nO'Brien\n`),
      ["Ann", "Taipei 101", "O'Brien"],
      skipped(2, 2),
    ],
    ["a Big5 text file", "words.txt", big5, ["Ann", "台北", "高雄"], "Imported 2 words"],
    ["a file of known words only: nothing is written", "same.txt", Buffer.from("ANN\nann\n"), null, skipped(0, 2)],
    ["a file without words", "empty.csv", Buffer.from("\n,x\n"), null, "No words found in that file"],
  ])("imports %s", async (_, name, bytes, written, toast) => {
    const { page } = await open(harness, "customWords", replies({ custom_words: ["Ann"] }));
    await page.locator('input[type="file"]').setInputFiles({ name, mimeType: "text/plain", buffer: bytes });
    await expect.poll(() => toasts(page)).toEqual([{ title: toast, level: toast.startsWith("Imported") ? "success" : "error" }]);
    expect(await calls(page, "update_custom_words")).toEqual(written === null ? [] : [{ words: written }]);
  });

  it("adds a typed word cleaned of <, > and quotes, keeping its apostrophe", async () => {
    const { page } = await open(harness, "customWords", replies({ custom_words: ["Ann"] }));
    await page.getByPlaceholder("Add a word").fill(`  "<O'Brien>"  `);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => calls(page, "update_custom_words")).toEqual([{ words: ["Ann", "O'Brien"] }]);
    await page.screenshot({ path: artefact("custom-words-page.png") });
  });
});

function entry(id: number, extra: Record<string, unknown> = {}) {
  return {
    id,
    file_name: `velto-${id}.wav`,
    timestamp: 1_760_000_000 + id * 60,
    saved: false,
    title: "",
    transcription_text: `entry ${id}`,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
    source_name: null,
    language: null,
    language_source: null,
    app_name: null,
    app_label: null,
    app_category: null,
    ...extra,
  };
}

const page1 = Array.from({ length: 30 }, (_, i) => entry(100 - i));
const page2 = Array.from({ length: 30 }, (_, i) => entry(70 - i));

// The list draws only the rows in sight (and a screen's height around
// them): the entries of the rows drawn now, in order.
const shownIds = (page: Page) =>
  page.evaluate(() => Array.from(document.querySelectorAll<HTMLElement>(".history-row[data-entry]")).map((r) => Number(r.dataset.entry)));

// Every entry of the list, in order, read as a user sees them: the content
// area scrolled from its top to its end a screen at a time (the list draws
// the rows of a screen's reach beyond its edges too), each row taken at its
// place (aria-posinset) once it shows its entry. Only for a list whose end
// is loaded (scrolling down loads nothing more).
const listedIds = (page: Page) =>
  page.evaluate(async () => {
    const area = document.querySelector<HTMLElement>("main.content")!;
    const frame = () => new Promise((done) => requestAnimationFrame(done));
    const settled = async () => {
      for (let i = 0; i < 200 && document.querySelector(".history-row.pending"); i++) await frame();
      await frame();
    };
    const seen = new Map<number, number>();
    area.scrollTop = 0;
    await settled();
    for (;;) {
      for (const r of document.querySelectorAll<HTMLElement>(".history-row[data-entry]"))
        seen.set(Number(r.getAttribute("aria-posinset")), Number(r.dataset.entry));
      if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) break;
      area.scrollTop += area.clientHeight;
      await settled();
    }
    return [...seen.entries()].sort((a, b) => a[0] - b[0]).map(([, id]) => id);
  });

// The place of an entry's row in the list (aria-posinset) and the list's
// size as the row tells it (aria-setsize), while its row is drawn.
const placeOf = (page: Page, id: number) =>
  page.evaluate((id) => {
    const row = document.querySelector(`.history-row[data-entry="${id}"]`);
    return row ? [Number(row.getAttribute("aria-posinset")), Number(row.getAttribute("aria-setsize"))] : null;
  }, id);

// A history of `total` entries (ids `total` down to 1, with `extra` over
// some of them) that the stand-in pages by the id cursor, as the program
// does; a test may take entries out of __standIn.history meanwhile.
async function serveHistory(page: Page, total: number, extra: Record<number, Record<string, unknown>> = {}) {
  await page.evaluate(
    ([total, template, extra]) => {
      const s = (window as unknown as { __standIn: { history: number[]; answers: Record<string, (a: unknown) => unknown> } }).__standIn;
      s.history = Array.from({ length: total }, (_, i) => total - i);
      s.answers.get_history_entries = (args) => {
        const { cursor, limit } = args as { cursor: number | null; limit: number };
        const from = cursor === null ? s.history : s.history.filter((id) => id < cursor);
        const entries = from.slice(0, limit).map((id) => ({
          ...template,
          id,
          file_name: `velto-${id}.wav`,
          timestamp: 1_760_000_000 + id * 60,
          transcription_text: `entry number ${id}`,
          ...extra[id],
        }));
        return { entries, has_more: from.length > limit };
      };
    },
    [total, entry(0), extra] as const,
  );
}

// The media element plays and pauses at once, without a sound device.
const standInMedia = (page: Page) =>
  page.evaluate(() => {
    HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("play"));
      return Promise.resolve();
    };
    HTMLMediaElement.prototype.pause = function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("pause"));
    };
  });

// Scrolls the list to its end until its last entry (id 1) is drawn.
async function toTheEnd(page: Page) {
  for (let i = 0; i < 40 && (await placeOf(page, 1)) === null; i++) {
    await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
  await expect.poll(() => placeOf(page, 1)).not.toBeNull();
}

describe("the history page", () => {
  it("loads 30 entries, then the next 30 by the last id when the list is scrolled to its end, without duplicates", async () => {
    const { page } = await open(harness, "history", replies({}, { get_history_entries: { entries: page1, has_more: true } }));
    // The first rows, of a list whose size is not known yet.
    await expect.poll(() => placeOf(page, 100)).toEqual([1, -1]);
    expect(await calls(page, "get_history_entries")).toEqual([{ cursor: null, limit: 30 }]);
    // The next page repeats the entry with id 71.
    await setReply(page, "get_history_entries", { entries: [entry(71), ...page2], has_more: false });
    await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
    // The next page's first row, below the last one of the first page.
    await expect.poll(() => placeOf(page, 70)).toEqual([31, 60]);
    expect(await calls(page, "get_history_entries")).toEqual([
      { cursor: null, limit: 30 },
      { cursor: 71, limit: 30 },
    ]);
    expect(await listedIds(page)).toEqual([...page1, ...page2].map((e) => e.id));
  });

  it("stops at the end of the list, and after deleting a page's last row continues from the row now last", async () => {
    const { page } = await open(
      harness,
      "history",
      replies({}, { get_history_entries: { entries: page1, has_more: true }, delete_history_entry: null }),
    );
    await expect.poll(() => placeOf(page, 100)).toEqual([1, -1]);
    // Pressed where it is, without scrolling the end of the list into view:
    // the last row is drawn just below the window, the sentinel after it
    // out of sight.
    await page.evaluate(() => {
      const area = document.querySelector<HTMLElement>("main.content")!;
      const end = document.querySelector(".history-sentinel")!.getBoundingClientRect().top;
      area.scrollTop += end - (area.getBoundingClientRect().top + area.clientHeight) - 250;
    });
    await page.locator('.history-row[data-entry="71"]').getByRole("button", { name: "Delete entry" }).dispatchEvent("click");
    await expect.poll(() => placeOf(page, 72)).toEqual([29, -1]);
    expect(await page.locator('.history-row[data-entry="71"]').count()).toBe(0);
    expect(await calls(page, "get_history_entries")).toEqual([{ cursor: null, limit: 30 }]);
    await setReply(page, "get_history_entries", { entries: page2.slice(0, 5), has_more: false });
    await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
    await expect.poll(() => placeOf(page, 66)).toEqual([34, 34]);
    expect(await calls(page, "get_history_entries")).toEqual([
      { cursor: null, limit: 30 },
      { cursor: 72, limit: 30 },
    ]);
    expect((await listedIds(page)).slice(-6)).toEqual([72, 70, 69, 68, 67, 66]);
    // Past the end: the sentinel in view again asks for nothing. A live
    // addition, which the page shows at once, marks that the frames where
    // the sentinel was seen have passed.
    await page.evaluate(() => document.querySelector("main.content")!.scrollTo(0, 0));
    await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await emit(page, "history-update-payload", { action: "added", entry: entry(101) });
    await expect.poll(() => placeOf(page, 66)).toEqual([35, 35]);
    expect((await listedIds(page)).slice(0, 2)).toEqual([101, 100]);
    expect(await calls(page, "get_history_entries")).toHaveLength(2);
  });

  it("offers Show more on a long entry of a page loaded by scrolling, and only there", async () => {
    const long = Array.from({ length: 9 }, (_, i) => `line ${i + 1} of what was said`).join("\n");
    const { page } = await open(harness, "history", replies({}, { get_history_entries: { entries: page1, has_more: true } }));
    await expect.poll(() => placeOf(page, 100)).toEqual([1, -1]);
    await setReply(page, "get_history_entries", { entries: [entry(70), entry(69, { transcription_text: long }), entry(68)], has_more: false });
    await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
    await expect.poll(() => placeOf(page, 68)).toEqual([33, 33]);
    expect(await listedIds(page)).toHaveLength(33);
    const longRow = page.locator('.history-row[data-entry="69"]');
    await longRow.scrollIntoViewIfNeeded();
    await longRow.getByRole("button", { name: "Show more" }).waitFor();
    expect(await page.locator('.history-row[data-entry="70"] .show-more').count()).toBe(0);
    expect(await page.locator('.history-row[data-entry="68"] .show-more').count()).toBe(0);
    const clamped = await longRow.locator(".entry-text").evaluate((el) => el.clientHeight);
    await longRow.getByRole("button", { name: "Show more" }).click();
    await longRow.getByRole("button", { name: "Show less" }).waitFor();
    expect(await longRow.locator(".entry-text").evaluate((el) => el.clientHeight)).toBeGreaterThan(clamped);
    await longRow.getByRole("button", { name: "Show less" }).click();
    await longRow.getByRole("button", { name: "Show more" }).waitFor();
    expect(await longRow.locator(".entry-text").evaluate((el) => el.clientHeight)).toBe(clamped);
  });

  it("deletes a row at once, and puts a finished dictation on top without a reload", async () => {
    const { page } = await open(
      harness,
      "history",
      replies({}, { get_history_entries: { entries: page1.slice(0, 3), has_more: false }, delete_history_entry: null }),
    );
    await expect.poll(() => shownIds(page)).toEqual([100, 99, 98]);
    await page.locator('.history-row[data-entry="99"]').getByRole("button", { name: "Delete entry" }).click();
    await expect.poll(() => shownIds(page)).toEqual([100, 98]);
    expect(await calls(page, "delete_history_entry")).toEqual([{ id: 99 }]);
    await emit(page, "history-update-payload", { action: "added", entry: entry(101, { transcription_text: "just said" }) });
    await expect.poll(() => shownIds(page)).toEqual([101, 100, 98]);
    expect(await calls(page, "get_history_entries")).toHaveLength(1);
    await page.screenshot({ path: artefact("history-page.png") });
  });

  it("draws only the rows in sight of a long history, and reads entries it let go of again when the user comes back", async () => {
    const { page } = await open(harness, "home", replies());
    // More than the list holds at once (300 entries).
    await serveHistory(page, 420);
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    await expect.poll(() => placeOf(page, 420)).toEqual([1, -1]);
    expect(await page.getByRole("feed", { name: "History" }).getByRole("article").count()).toBe((await shownIds(page)).length);
    // To the end, a page at a time as the list is scrolled: the rows drawn
    // stay about a screenful, whatever the list holds.
    let most = 0;
    for (let i = 0; i < 60 && (await placeOf(page, 1)) === null; i++) {
      await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      most = Math.max(most, (await shownIds(page)).length);
    }
    await expect.poll(() => placeOf(page, 1)).toEqual([420, 420]);
    expect(most).toBeGreaterThan(4);
    expect(most).toBeLessThanOrEqual(24);
    expect((await calls(page, "get_history_entries")).slice(0, 14)).toEqual([
      { cursor: null, limit: 30 },
      ...Array.from({ length: 13 }, (_, i) => ({ cursor: 420 - 30 * (i + 1) + 1, limit: 30 })),
    ]);
    // Meanwhile entry 410 was deleted elsewhere. Back at the top the entries
    // the list let go of are read again, without it, each entry once.
    await page.evaluate(() => {
      const s = (window as unknown as { __standIn: { history: number[] } }).__standIn;
      s.history = s.history.filter((id) => id !== 410);
    });
    const all = Array.from({ length: 420 }, (_, i) => 420 - i);
    expect(await listedIds(page)).toEqual(all.filter((id) => id !== 410));
    expect((await calls(page, "get_history_entries")).slice(14)).toContainEqual({ cursor: null, limit: 30 });
    expect(await page.locator(".history-row.pending").count()).toBe(0);
  });

  it("keeps what a row shows while it is scrolled away and back: a recording playing, a text expanded", async () => {
    const long = Array.from({ length: 9 }, (_, i) => `line ${i + 1} of what was said`).join("\n");
    const { page } = await open(harness, "home", replies({}, { get_audio_file_path: "/home/u/recordings/velto 90.wav" }));
    await serveHistory(page, 90, { 89: { transcription_text: long } });
    await standInMedia(page);
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    const row = (id: number) => page.locator(`.history-row[data-entry="${id}"]`);
    await row(89).getByRole("button", { name: "Show more" }).click();
    await row(89).getByRole("button", { name: "Show less" }).waitFor();
    // (The focus moves on to the other row: a row that holds it stays drawn.)
    await row(90).getByRole("button", { name: "Play" }).click();
    await row(90).getByRole("button", { name: "Pause" }).waitFor();
    await row(90).locator("audio").evaluate((el) => el.setAttribute("data-mark", "the one playing"));

    // Far away: the playing row stays in the page, the other one goes.
    await toTheEnd(page);
    expect(await row(89).count()).toBe(0);
    expect(await row(90).getByRole("button", { name: "Pause" }).count()).toBe(1);
    expect(await shownIds(page)).not.toContain(85);
    // Back: both as they were.
    await page.evaluate(() => document.querySelector("main.content")!.scrollTo(0, 0));
    await row(89).getByRole("button", { name: "Show less" }).waitFor();
    expect(await row(90).locator("audio").getAttribute("data-mark")).toBe("the one playing");
    expect(await row(90).getByRole("button", { name: "Pause" }).count()).toBe(1);

    // Paused and scrolled away (the focus elsewhere), the player goes with
    // its row; back, it starts from the beginning.
    await row(90).getByRole("button", { name: "Pause" }).click();
    await row(90).getByRole("button", { name: "Play" }).waitFor();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await toTheEnd(page);
    await expect.poll(() => row(90).count()).toBe(0);
    await page.evaluate(() => document.querySelector("main.content")!.scrollTo(0, 0));
    await row(90).getByRole("button", { name: "Play" }).waitFor();
    expect(await row(90).locator("audio").count()).toBe(0);
    expect(await row(90).locator(".player-time").first().textContent()).toBe("0:00");
  });

  it("is a feed that Page Down and Page Up walk row by row, beyond the rows first drawn and back", async () => {
    const { page } = await open(harness, "home", replies());
    await serveHistory(page, 90);
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    await expect.poll(() => placeOf(page, 90)).toEqual([1, -1]);
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el?.tagName === "ARTICLE" ? [Number(el.getAttribute("aria-posinset")), Number(el.getAttribute("data-entry"))] : null;
      });
    await page.locator('.history-row[data-entry="90"]').getByRole("button", { name: "Copy transcription to clipboard" }).focus();
    for (let i = 0; i < 25; i++) await page.keyboard.press("PageDown");
    await expect.poll(focused).toEqual([26, 65]);
    // Scrolled away with the mouse, the focused row stays, and so does the focus.
    await page.evaluate(() => document.querySelector("main.content")!.scrollTo(0, 0));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await focused()).toEqual([26, 65]);
    expect((await shownIds(page)).length).toBeLessThanOrEqual(25);
    // Page Up goes to the row before, drawn again where it stands.
    await page.keyboard.press("PageUp");
    await expect.poll(focused).toEqual([25, 66]);
    expect(await page.locator('.history-row[data-entry="66"]').isVisible()).toBe(true);
    // A text inside a control keeps its own keys: the position slider.
    await page.locator('.history-row[data-entry="66"]').getByRole("slider", { name: "Playback position" }).focus();
    await page.keyboard.press("PageDown");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Playback position");
  });

  it("stays where the user jumped to, also when a row drawn before the jump changes in the same moment", async () => {
    const long = Array.from({ length: 9 }, (_, i) => `line ${i + 1} of what was said`).join("\n");
    const { page } = await open(harness, "home", replies());
    await serveHistory(page, 90, { 88: { transcription_text: long } });
    await page.locator(".sidebar-row", { hasText: "History" }).click();
    await expect.poll(() => placeOf(page, 90)).toEqual([1, -1]);
    // Read down a little: a row stands at the window's top edge.
    await page.evaluate(() => document.querySelector("main.content")!.scrollTo(0, 200));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // The list jumps to its end (the scrollbar dragged there) and, before
    // the page has seen that scroll, a row drawn up there opens its text.
    const jumped = await page.evaluate(() => {
      const area = document.querySelector<HTMLElement>("main.content")!;
      const more = [...document.querySelectorAll<HTMLElement>('.history-row[data-entry="88"] button')].find((b) => b.textContent === "Show more")!;
      area.scrollTop = area.scrollHeight;
      more.click();
      return area.scrollTop;
    });
    expect(jumped).toBeGreaterThan(1000);
    // The list goes on from its end (the next page comes) and stays there.
    await expect.poll(() => placeOf(page, 60)).not.toBeNull();
    expect(await page.evaluate(() => document.querySelector("main.content")!.scrollTop)).toBeGreaterThanOrEqual(jumped - 1);
  });

  it("asks for the recording's path on the first Play and plays it through the asset scheme", async () => {
    const { page } = await open(
      harness,
      "history",
      replies({}, { get_history_entries: { entries: [entry(7)], has_more: false }, get_audio_file_path: "/home/u/recordings/velto 7.wav" }),
    );
    const row = page.locator('.history-row[data-entry="7"]');
    expect(await row.locator("audio").count()).toBe(0);
    await row.getByRole("button", { name: "Play" }).click();
    await expect.poll(() => row.locator("audio").getAttribute("src")).toBe("asset://localhost/home/u/recordings/velto%207.wav");
    expect(await calls(page, "get_audio_file_path")).toEqual([{ fileName: "velto-7.wav" }]);
  });

  it("transcribes dropped files in drop order after opening the history, with a reading row for each", async () => {
    const { page } = await open(harness, "home", replies({}, { transcribe_file: { __error: "Unsupported audio" } }));
    await emit(page, "drag-drop-event", { type: "enter", paths: ["/tmp/a.wav"], position: { x: 10, y: 10 } });
    await page.locator(".drop-overlay").waitFor();
    expect(await page.locator(".drop-title").textContent()).toBe("Drop to transcribe");
    await emit(page, "drag-drop-event", { type: "leave" });
    await page.locator(".drop-overlay").waitFor({ state: "detached" });
    expect(await calls(page, "transcribe_file")).toEqual([]);

    await emit(page, "drag-drop-event", { type: "enter", paths: ["/tmp/a.wav"], position: { x: 10, y: 10 } });
    await emit(page, "drag-drop-event", { type: "drop", paths: ["/tmp/a.wav", "/tmp/notes.txt"], position: { x: 10, y: 10 } });
    await page.locator('main[data-section="history"]').waitFor();
    await expect.poll(() => calls(page, "transcribe_file")).toEqual([{ path: "/tmp/a.wav" }, { path: "/tmp/notes.txt" }]);
    await expect
      .poll(async () => (await toasts(page)).map((t) => t.title).sort())
      .toEqual(["Couldn't read audio from a.wav.", "Couldn't read audio from notes.txt."]);
    expect(await page.locator(".history-row.reading").count()).toBe(0);
  });

  it("transcribes the files picked in the chooser, offering the audio and video types", async () => {
    const { page } = await open(
      harness,
      "history",
      replies({}, { "plugin:dialog|open": ["/tmp/ten.wav", "/tmp/talk.mp3"], transcribe_file: null }),
    );
    await page.getByRole("button", { name: "Transcribe File" }).click();
    await expect.poll(() => calls(page, "transcribe_file")).toEqual([{ path: "/tmp/ten.wav" }, { path: "/tmp/talk.mp3" }]);
    const [dialog] = (await calls(page, "plugin:dialog|open")) as { options: { multiple: boolean; filters: { name: string; extensions: string[] }[] } }[];
    expect(dialog!.options.multiple).toBe(true);
    expect(dialog!.options.filters).toEqual([
      { name: "Audio and video", extensions: ["mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "aif", "aiff", "mp4", "m4v", "mov", "webm"] },
    ]);
    expect(await toasts(page)).toEqual([]);
  });
});
