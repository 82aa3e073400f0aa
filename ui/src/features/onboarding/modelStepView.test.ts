// The model step's rules on a small offering: which model is chosen, the
// card sizes with and without a model from the full list, and the primary
// button and hint for each download situation.
import { describe, expect, it } from "vitest";

import type { CatalogModel } from "../../lib/models/catalog";
import type { ModelPick } from "../../lib/models/grading";
import { modelInfo } from "../../test/models";
import type { DownloadState } from "../../stores/downloads";
import { modelStepView, type StepIds, typedQuery } from "./modelStepView";

function model(id: string): CatalogModel {
  return {
    id,
    name: `${id} name`,
    description: "",
    repository: `org/${id}`,
    languages: ["en"],
    capabilities: { streaming: false, translate: false, languageDetection: false },
    role: "asr",
    curated: true,
    quant: "Q8_0",
    files: {},
  };
}

const [A, B, C, X] = ["a", "b", "c", "x"].map(model) as [CatalogModel, CatalogModel, CatalogModel, CatalogModel];
const SIZES: Record<string, number> = { a: 700, b: 1500, c: 3000, x: 90 };
const offering = (picks: ModelPick[] = [
  { model: A, role: "pick" },
  { model: B, role: "faster" },
  { model: C, role: "accurate" },
]) => ({
  offered: [A, B, C, X],
  picks,
  infoFor: (m: CatalogModel) => modelInfo(m.id, { size_mb: SIZES[m.id]! }),
});

const NONE: DownloadState = { state: "none" };
const downloading = (progress: number): DownloadState => ({
  state: "downloading",
  progress,
  downloaded: 0,
  total: 0,
  bytesPerSecond: undefined,
  secondsLeft: undefined,
});
const ids = (fields: Partial<StepIds> = {}): StepIds => ({ modelId: null, extraModelId: null, downloadId: null, ...fields });
const states = (table: Record<string, DownloadState>) => (m: CatalogModel) => table[m.id] ?? NONE;
const layout = (v: ReturnType<typeof modelStepView>) => v!.cards.map((c) => `${c.model.id}:${c.role}:${c.size}`);

describe("the model step", () => {
  it("shows nothing without a pick, and takes the first pick when none is the main pick", () => {
    expect(modelStepView(offering([]), ids(), states({}))).toBeNull();
    const v = modelStepView(offering([{ model: B, role: "faster" }, { model: C, role: "accurate" }]), ids(), states({}));
    expect(v!.chosen.id).toBe("b");
    expect(layout(v)).toEqual(["b:faster:large", "c:accurate:medium"]);
  });

  it.each([
    ["nothing marked: the main pick", ids(), "a"],
    ["only a download: the download", ids({ downloadId: "b" }), "b"],
    ["a mark over a download: the mark", ids({ modelId: "c", downloadId: "b" }), "c"],
    ["a mark no longer offered: the main pick", ids({ modelId: "gone" }), "a"],
  ])("chooses by %s", (_, marks, chosen) => {
    expect(modelStepView(offering(), marks, states({}))!.chosen.id).toBe(chosen);
  });

  it("shows a model from the full list as the large fourth card, and as a compact row once a pick is chosen again", () => {
    const taken = modelStepView(offering(), ids({ modelId: "x" }), states({}));
    expect(taken!.extraId).toBe("x");
    expect(layout(taken)).toEqual(["a:pick:compact", "b:faster:compact", "c:accurate:compact", "x:fromAll:large"]);
    const back = modelStepView(offering(), ids({ modelId: "b", extraModelId: "x" }), states({}));
    expect(back!.extraId).toBe("x");
    expect(layout(back)).toEqual(["a:pick:compact", "b:faster:large", "c:accurate:compact", "x:fromAll:compact"]);
    // An extra model that has become a pick is no extra any more.
    const picked = modelStepView(offering(), ids({ modelId: "b", extraModelId: "c" }), states({}));
    expect(picked!.extraId).toBeNull();
    expect(layout(picked)).toEqual(["a:pick:medium", "b:faster:large", "c:accurate:medium"]);
  });

  it.each([
    ["nothing on disk", ids(), {}, { kind: "download", size: 700 }, { kind: "later" }],
    ["the main pick on disk", ids(), { a: { state: "ready" } }, { kind: "continue" }, { kind: "none" }],
    ["the chosen model downloading", ids({ modelId: "a", downloadId: "a" }), { a: downloading(0.3) }, { kind: "continue" }, { kind: "none" }],
    ["the chosen model being checked", ids({ modelId: "a", downloadId: "a" }), { a: { state: "checking" } }, { kind: "continue" }, { kind: "none" }],
    ["the chosen model's download failed", ids({ modelId: "a", downloadId: "a" }), { a: { state: "failed" } }, { kind: "download", size: 700 }, { kind: "later" }],
    [
      "A downloading at 42.9 % and B chosen",
      ids({ modelId: "b", downloadId: "a" }),
      { a: downloading(0.429) },
      { kind: "instead", size: 1500 },
      { kind: "pauses", model: A, percent: 42 },
    ],
    [
      "A downloading and B chosen but on disk",
      ids({ modelId: "b", downloadId: "a" }),
      { a: downloading(0.42), b: { state: "ready" } },
      { kind: "continue" },
      { kind: "pauses", model: A, percent: 42 },
    ],
    ["A being checked and B chosen", ids({ modelId: "b", downloadId: "a" }), { a: { state: "checking" } }, { kind: "download", size: 1500 }, { kind: "later" }],
    ["A downloading and chosen again", ids({ modelId: "a", downloadId: "a" }), { a: downloading(0.42) }, { kind: "continue" }, { kind: "none" }],
  ] as const)("offers the button and hint for %s", (_, marks, table, primary, hint) => {
    const v = modelStepView(offering(), marks, states(table as Record<string, DownloadState>))!;
    expect(v.primary).toEqual(primary);
    expect(v.hint).toEqual(hint);
  });

  it.each([
    [{ key: "w" }, "w"],
    [{ key: "é" }, "é"],
    [{ key: " " }, null],
    [{ key: "Enter" }, null],
    [{ key: "a", ctrlKey: true }, null],
    [{ key: "a", altKey: true }, null],
    [{ key: "a", metaKey: true }, null],
    [{ key: "a", isComposing: true }, null],
  ])("opens the full list for the typed key %o: %s", (e, query) => {
    expect(typedQuery({ ctrlKey: false, altKey: false, metaKey: false, isComposing: false, ...e })).toBe(query);
  });
});
