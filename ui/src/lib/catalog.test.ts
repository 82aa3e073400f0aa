import { describe, expect, it } from "vitest";

import { type Catalog, detectorSizeMb, hears, isWeakLanguage, languageList, loadCatalog, nativeLanguageName, normalizeLanguage, searchLanguages } from "./catalog";
import { formatSizeMb } from "./format";

const catalog: Catalog = {
  languageDetector: "detector",
  methodology: { maxLanguageErrorPercent: 20 },
  models: [
    { id: "a", name: "A", languages: ["en", "zh-Hant", "de"], role: "asr", curated: true },
    { id: "b", name: "B", languages: ["en", "fr", "yue"], role: "asr", curated: true },
    { id: "c", name: "C", languages: ["en", "fr", "tl"], role: "asr", curated: false },
    { id: "detector", name: "D", languages: ["en"], role: "langid", quant: "F16", files: { F16: { size: 45_300_000 } } },
  ],
  results: {
    a: { accuracy: { en: { error: 4 }, zh: { error: 12 }, de: { error: 20 } } },
    b: { accuracy: { en: { error: 6 }, fr: { error: 25 } } },
    c: { accuracy: { fr: { error: 3 } } },
  },
};

describe("language codes", () => {
  it.each([
    ["zh-Hant", "zh"],
    ["EN-us", "en"],
    ["tl", "fil"],
    ["no", "nb"],
    ["iw", "he"],
    ["jw", "jv"],
    ["yue", "yue"],
  ])("%s normalises to %s", (code, normal) => {
    expect(normalizeLanguage(code)).toBe(normal);
  });

  it("hears a language by any code of the same form", () => {
    expect(hears(["zh-Hant"], "zh")).toBe(true);
    expect(hears(["tl"], "fil")).toBe(true);
    expect(hears(["en"], "de")).toBe(false);
  });

  it("names a language in its own script, a Latin first letter upper-cased", () => {
    expect(nativeLanguageName("de")).toBe("Deutsch");
    expect(nativeLanguageName("fr")).toBe("Français");
    expect(nativeLanguageName("ru")).toBe("Русский");
    expect(nativeLanguageName("zh")).toBe("中文");
    expect(nativeLanguageName("nb")).toBe("Norsk");
  });
});

describe("the spoken-language list", () => {
  it("holds every language a speech model hears, most heard first, then by English name", () => {
    expect(languageList(catalog).map((e) => e.code)).toEqual(["en", "fr", "yue", "zh", "fil", "de"]);
  });

  it.each([
    ["mand", ["zh"]],
    ["ndarin", ["zh"]],
    ["fr", ["fr"]],
    ["deu", ["de"]],
    ["german", ["de"]],
    ["tagalog", ["fil"]],
    ["廣東", ["yue"]],
    ["an", ["fr", "yue", "zh", "de"]],
    ["  ", ["en", "fr", "yue", "zh", "fil", "de"]],
    ["xyz", []],
  ])("searching %j finds %j", (query, codes) => {
    expect(searchLanguages(languageList(catalog), query, "en").map((e) => e.code)).toEqual(codes);
  });
});

describe("weak languages", () => {
  it.each([
    ["en", false],
    ["zh", false],
    ["de", true],
    ["fr", true],
    ["yue", true],
    ["fil", true],
  ])("%s weak: %s", (code, weak) => {
    expect(isWeakLanguage(catalog, code)).toBe(weak);
  });
});

describe("sizes", () => {
  it.each([
    [0, "Unknown size"],
    [Number.NaN, "Unknown size"],
    [95.5, "95.5 MB"],
    [100.4, "100 MB"],
    [1536, "1.5 GB"],
    [10240, "10 GB"],
    [43.201324462890625, "43.2 MB"],
  ])("%s MB is %j", (mb, text) => {
    expect(formatSizeMb(mb)).toBe(text);
  });

  it("gives the language detector's size, 43.2 MB in the shipped catalog", async () => {
    expect(detectorSizeMb(catalog)).toBeCloseTo(43.2, 1);
    expect(formatSizeMb(detectorSizeMb(await loadCatalog()))).toBe("43.2 MB");
    expect(() => detectorSizeMb({ ...catalog, languageDetector: "none" })).toThrow("Catalog has no language detector none");
  });
});
