// Grades, waits, GPU verdicts and recommendations, on small catalogs made
// for each case, and the catalog compiled into the page.
import { describe, expect, it } from "vitest";

import { modelInfo } from "../../test/models";
import type { ModelInfo } from "../bindings/records";
import { Catalog, type CatalogDocument, type CatalogModel, catalog, hears, normalizeLanguage } from "./catalog";
import { gpuVerdict, gradeFor, gradeOfError, isWeakLanguage, makeOffering, overallFor, recommend } from "./grading";

const MINUS = "\u2212";

function model(id: string, languages: string[], extra: Partial<CatalogModel> = {}): CatalogModel {
  return {
    id,
    name: extra.name ?? id,
    description: "",
    repository: `org/${id}`,
    languages,
    capabilities: { streaming: false, translate: false, languageDetection: false },
    role: "asr",
    curated: true,
    quant: "Q8_0",
    files: {},
    ...extra,
  };
}

type Measured = { errors?: Record<string, number>; accelerated?: number; cpu?: number };

function doc(models: CatalogModel[], results: Record<string, Measured>, detectorLanguages = ["en", "de", "fr", "zh"]): Catalog {
  const d: CatalogDocument = {
    languageDetector: "detector",
    methodology: {},
    models: [...models, model("detector", detectorLanguages, { role: "langid", curated: false, files: { Q8_0: { size: 45_298_483 } } })],
    results: Object.fromEntries(
      Object.entries(results).map(([id, r]) => [
        id,
        {
          accuracy: Object.fromEntries(Object.entries(r.errors ?? {}).map(([l, e]) => [l, { error: e }])),
          performance: { accelerated: r.accelerated, cpu: r.cpu },
        },
      ]),
    ),
  };
  return new Catalog(d);
}

function info(id: string, repo: string | null, extra: Partial<ModelInfo> = {}): ModelInfo {
  return modelInfo(id, { source: repo === null ? "Local" : { HuggingFace: { repo_id: repo, revision: "main" } }, ...extra });
}

describe("grade letters", () => {
  it.each([
    [3.1, "A+"],
    [3.1499, "A"],
    [3.9686, `A${MINUS}`],
    [4.99, `A${MINUS}`],
    [5.0, "B+"],
    [7.94, `B${MINUS}`],
    [12.5, "C+"],
    [19.99, `C${MINUS}`],
    [20, "D"],
    [29.99, "D"],
    [30, "F"],
    [80, "F"],
  ])("an error of %f %% grades %s, with the minus sign, never a hyphen", (error, label) => {
    const g = gradeOfError(error);
    expect(g.label).toBe(label);
    expect(g.label).not.toContain("-");
    expect(g.letter).toBe(label[0]);
  });

  it("grades a language the model does not hear with a dash, and an unmeasured one with a question mark", () => {
    const c = doc([model("m", ["en", "de"])], { m: { errors: { en: 4 } } });
    const m = c.curated[0]!;
    expect(gradeFor(c, m, "fr")).toEqual({ letter: null, label: "\u2014", unsupported: true });
    expect(gradeFor(c, m, "de")).toEqual({ letter: null, label: "?", unsupported: false });
    expect(gradeFor(c, undefined, "en").label).toBe("?");
    // The overall grade is the geometric mean of every language's error.
    const both = doc([model("m", ["en", "de"])], { m: { errors: { en: 2, de: 8 } } });
    expect(overallFor(both, both.curated[0], ["en", "de"]).label).toBe(`A${MINUS}`);
    expect(overallFor(both, both.curated[0], ["en", "fr"]).label).toBe("\u2014");
  });

  it("shows B for Breeze-ASR-25 in Chinese whatever its measurement, but its overall grade follows the measurement", () => {
    const c = doc([model("Breeze-ASR-25", ["zh", "en"])], { "Breeze-ASR-25": { errors: { zh: 2 } } });
    const b = c.curated[0]!;
    expect(gradeFor(c, b, "zh").label).toBe("B");
    expect(gradeFor(c, b, "zh-TW").label).toBe("B");
    expect(overallFor(c, b, ["zh"]).label).toBe("A+");
  });
});

describe("language codes", () => {
  it.each([
    ["zh-Hant", "zh"],
    ["TL", "fil"],
    ["no", "nb"],
    ["iw", "he"],
    ["jw", "jv"],
    [" EN-us ", "en"],
  ])("normalizes %j to %j", (code, norm) => expect(normalizeLanguage(code)).toBe(norm));

  it("lets a model that lists zh-Hant hear zh, and one that lists he hear iw", () => {
    expect(hears({ languages: ["zh-Hant"] }, "zh")).toBe(true);
    expect(hears({ languages: [" he "] }, "iw")).toBe(true);
    expect(hears({ languages: ["en"] }, "de")).toBe(false);
  });
});

describe("the GPU verdict", () => {
  const gpu = (name: string, total_vram_mb: number) => ({ id: name, name, total_vram_mb });
  it.each([
    ["NVIDIA GeForce RTX 3060", 12288, "auto", "strong", "accelerated"],
    ["NVIDIA GeForce GTX 1050", 4096, "auto", "basic", "accelerated"],
    ["NVIDIA GeForce GTX 1660 Super", 6144, "auto", "strong", "accelerated"],
    ["NVIDIA GeForce RTX 4090", 0, "auto", "strong", "accelerated"],
    ["NVIDIA GeForce RTX 3050", 2048, "auto", "basic", "accelerated"],
    ["AMD Radeon Pro RX 580", 8192, "auto", "strong", "accelerated"],
    ["Intel Arc A770", 16384, "auto", "strong", "accelerated"],
    ["Intel UHD Graphics 620", 0, "auto", "basic", "accelerated"],
    ["NVIDIA GeForce RTX 3060", 12288, "cpu", "none", "cpu"],
  ])("%s with %i MB (accelerator %s) is %s on the %s tier", (name, vram, accel, grade, tier) => {
    const v = gpuVerdict([gpu(name, vram)], accel);
    expect(v.gpu.grade).toBe(grade);
    expect(v.tier).toBe(tier);
  });

  it("is pending (accelerated tier) until the answer, and no devices or a failed call mean the processor", () => {
    expect(gpuVerdict(undefined, "auto")).toMatchObject({ tier: "accelerated", gpu: { grade: "pending" } });
    expect(gpuVerdict([], "auto")).toMatchObject({ tier: "cpu", gpu: { grade: "none" } });
    expect(gpuVerdict(null, "auto")).toMatchObject({ tier: "cpu", gpu: { grade: "none" } });
  });

  it("names the strong device with the most memory", () => {
    const v = gpuVerdict([gpu("GTX 1050", 4096), gpu("RTX 2060", 6144), gpu("RTX 3090", 24576)], "auto");
    expect(v.gpu.strongDevice).toBe("RTX 3090");
    expect(v.gpu.devices.map((d) => d.name)).toEqual(["RTX 3090", "RTX 2060", "GTX 1050"]);
  });
});

describe("the recommendation", () => {
  it("picks the best balance, a faster and a more accurate model, and keeps the earlier model on a tie", () => {
    const c = doc(
      [model("balanced", ["en"]), model("twin", ["en"]), model("quick", ["en"]), model("careful", ["en"])],
      {
        balanced: { errors: { en: 6 }, accelerated: 15, cpu: 5 },
        twin: { errors: { en: 6 }, accelerated: 15, cpu: 5 },
        quick: { errors: { en: 9 }, accelerated: 40, cpu: 12 },
        careful: { errors: { en: 3 }, accelerated: 4 },
      },
    );
    const r = recommend(c, ["en"]);
    // careful waits 7.5 s, beyond the 5 s of the best balance; balanced scores 6, its twin too (earlier wins);
    // quick is the one that types 30 s within 4 s on the processor; careful is the most accurate within 10 s.
    expect(r.map((x) => [x.model.id, x.roles])).toEqual([
      ["balanced", ["best"]],
      ["quick", ["fast"]],
      ["careful", ["accurate"]],
    ]);
  });

  it("does not use a model whose worst language is exactly the limit, but ranks it with the good ones", () => {
    const c = doc(
      [model("edge", ["en", "de"]), model("fine", ["en", "de"])],
      { edge: { errors: { en: 2, de: 20 }, accelerated: 30 }, fine: { errors: { en: 9, de: 9 }, accelerated: 30 } },
    );
    expect(recommend(c, ["en", "de"]).map((x) => x.model.id)).toEqual(["fine"]);
    const o = makeOffering(c, {
      languages: ["en", "de"],
      script: undefined,
      models: [info("fine-info", "org/fine"), info("edge-info", "org/edge")],
      devices: [],
      accelerator: "auto",
    });
    expect(o.groups.picks.map((g) => g.model.id)).toEqual(["fine"]);
    expect(o.groups.others.map((g) => g.model.id)).toEqual(["edge"]);
  });

  it("without measured candidates names the alphabetically first model that hears every language in all three roles", () => {
    const c = doc([model("zeta", ["en"], { name: "Zeta" }), model("alpha", ["en"], { name: "Alpha" }), model("other", ["de"])], {});
    expect(recommend(c, ["en"])).toEqual([{ model: c.curated[1], roles: ["best", "fast", "accurate"] }]);
    expect(recommend(c, ["en", "de"])).toEqual([]);
    expect(recommend(c, [])).toEqual([]);
  });

  it("drops a recommendation the program does not list, so the picks may have no pick", () => {
    const c = doc(
      [model("best", ["en"]), model("fast", ["en"])],
      { best: { errors: { en: 3 }, accelerated: 30, cpu: 2 }, fast: { errors: { en: 8 }, accelerated: 30, cpu: 10 } },
    );
    const o = makeOffering(c, { languages: ["en"], script: undefined, models: [info("f", "org/fast")], devices: [], accelerator: "auto" });
    expect(o.picks.map((p) => [p.model.id, p.role])).toEqual([["fast", "faster"]]);
  });

  it("never picks a model this version cannot run, whatever its grades", () => {
    const c = doc(
      [model("best", ["en"]), model("fast", ["en"]), model("good", ["en"])],
      {
        best: { errors: { en: 3 }, accelerated: 30, cpu: 2 },
        fast: { errors: { en: 8 }, accelerated: 30, cpu: 10 },
        good: { errors: { en: 6 }, accelerated: 30, cpu: 3 },
      },
    );
    const models = [info("b", "org/best"), info("f", "org/fast"), info("g", "org/good")];
    const offer = (runs: (i: ModelInfo) => boolean) =>
      makeOffering(c, { languages: ["en"], script: undefined, models, devices: [], accelerator: "auto", runs });
    // A program that runs none of them: nothing is recommended, all are still listed.
    const shipped = offer(() => false);
    expect(shipped.picks).toEqual([]);
    expect(shipped.groups.others.map((g) => g.model.id).sort()).toEqual(["best", "fast", "good"]);
    expect(shipped.offered.map((m) => shipped.runs(m))).toEqual([false, false, false]);
    // A recommendation this version cannot run is dropped as an unlisted one
    // is: "best" (best balance and more accurate) goes, "fast" stays.
    expect(offer((i) => i.id !== "b").picks.map((p) => [p.model.id, p.role])).toEqual([["fast", "faster"]]);
  });

  it("reassigns the roles for Traditional Chinese on a basic GPU, and picks Breeze alone on a strong one", () => {
    const ids = ["Qwen3-ASR-0.6B", "Fun-ASR-Nano-2512", "Breeze-ASR-25", "whisper"];
    const c = doc(ids.map((id) => model(id, ["zh", "en"])), { whisper: { errors: { zh: 8 }, accelerated: 20, cpu: 10 } });
    const models = ids.map((id) => info(id + "-info", `org/${id}`));
    const offer = (devices: { id: string; name: string; total_vram_mb: number }[] | undefined, script: string) =>
      makeOffering(c, { languages: ["zh"], script, models, devices, accelerator: "auto" }).picks.map((p) => [p.model.id, p.role]);
    const basic = [{ id: "g", name: "GTX 1050", total_vram_mb: 4096 }];
    expect(offer(basic, "zh-Hant")).toEqual([
      ["Qwen3-ASR-0.6B", "pick"],
      ["Fun-ASR-Nano-2512", "faster"],
      ["Breeze-ASR-25", "accurate"],
    ]);
    expect(offer(basic, "traditional_tw")).toHaveLength(3);
    expect(offer([{ id: "g", name: "RTX 3060", total_vram_mb: 12288 }], "zh-Hant")).toEqual([["Breeze-ASR-25", "pick"]]);
    // Hong Kong script, and a pending verdict, keep the recommendation.
    expect(offer(basic, "traditional_hk")).toEqual([["whisper", "pick"]]);
    expect(offer(undefined, "zh-Hant")).toEqual([["whisper", "pick"]]);
  });

  it("counts a language as weak when no curated model gets below the limit for it", () => {
    const c = doc([model("a", ["en", "sw"])], { a: { errors: { en: 5, sw: 25 } } });
    expect(isWeakLanguage(c, "en")).toBe(false);
    expect(isWeakLanguage(c, "sw")).toBe(true);
    expect(isWeakLanguage(c, "fr")).toBe(true);
  });
});

describe("the compiled catalog", () => {
  it("has its language detector and 29 curated speech models, and grades a measured one", () => {
    const c = catalog();
    expect(c.curated).toHaveLength(29);
    expect(c.detector.id).toBe(c.doc.languageDetector);
    const parakeet = c.curated.find((m) => m.id === "parakeet-unified-en-0.6b")!;
    expect(gradeFor(c, parakeet, "en").label).toBe(`A${MINUS}`);
    expect(c.fileSize(c.detector)).toBeGreaterThan(0);
  });

  it("refuses a catalog copy without its language detector", () => {
    expect(() => new Catalog({ languageDetector: "gone", methodology: {}, models: [], results: {} })).toThrow(
      "Catalog has no language detector gone",
    );
  });
});
