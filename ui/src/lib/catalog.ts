// The model catalog the program embeds (the same document, read here for
// what the interface derives from it: the spoken-language list, the weak
// languages and the language detector's size), and the language helpers
// that go with it: normalised codes, names in any language, search.
//
// The catalog is loaded on first use, as a chunk of its own, so pages that
// do not need it do not carry it.
import { useEffect, useState } from "react";

export type CatalogEntry = {
  id: string;
  name: string;
  languages: string[];
  role?: string;
  curated?: boolean;
  quant?: string;
  files?: Record<string, { size?: number }>;
  capabilities?: { languageDetection?: boolean; translate?: boolean; streaming?: boolean };
  repository?: string;
};

export type Catalog = {
  languageDetector: string;
  methodology: { maxLanguageErrorPercent?: number } & Record<string, number | undefined>;
  models: CatalogEntry[];
  results: Record<string, { accuracy?: Record<string, { error?: number }>; performance?: Record<string, number> }>;
};

let pending: Promise<Catalog> | null = null;

/** The catalog; loaded once. */
export function loadCatalog(): Promise<Catalog> {
  pending ??= import("../../../src/catalog/catalog.json").then((m) => (m.default ?? m) as unknown as Catalog);
  pending.catch(() => (pending = null));
  return pending;
}

/** The catalog once it has loaded (null until then). */
export function useCatalog(): Catalog | null {
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  useEffect(() => {
    let live = true;
    loadCatalog().then(
      (c) => live && setCatalog(c),
      (e: unknown) => console.error("Failed to load the model catalog:", e),
    );
    return () => {
      live = false;
    };
  }, []);
  return catalog;
}

const CODE_ALIASES: Record<string, string> = { tl: "fil", no: "nb", iw: "he", jw: "jv" };

/** A language code's normalised form: the lower-cased part before the first "-", with the old codes mapped. */
export function normalizeLanguage(code: string): string {
  const base = code.trim().toLowerCase().split("-")[0] ?? "";
  return CODE_ALIASES[base] ?? base;
}

/** Whether a model hears a language: its list holds the code or one with the same normalised form. */
export function hears(languages: readonly string[], code: string): boolean {
  const wanted = normalizeLanguage(code);
  return languages.some((l) => l.trim().toLowerCase() === code.trim().toLowerCase() || normalizeLanguage(l) === wanted);
}

const displayNames = new Map<string, Intl.DisplayNames | null>();
function namesIn(locale: string): Intl.DisplayNames | null {
  if (!displayNames.has(locale)) {
    let names: Intl.DisplayNames | null = null;
    try {
      names = new Intl.DisplayNames([locale], { type: "language", fallback: "none" });
    } catch {
      names = null;
    }
    displayNames.set(locale, names);
  }
  return displayNames.get(locale) ?? null;
}

function nameOf(code: string, locale: string): string | undefined {
  const lookup = code === "nb" ? "no" : code;
  try {
    return namesIn(locale)?.of(lookup) ?? undefined;
  } catch {
    return undefined;
  }
}

/** A language's name in an interface language, else in English, else its code. */
export function languageName(code: string, locale: string): string {
  return nameOf(code, locale) ?? nameOf(code, "en") ?? code;
}

/** A language's name in that language, with a first Latin, Cyrillic, Greek or Armenian letter upper-cased. */
export function nativeLanguageName(code: string): string {
  const name = languageName(code, code === "nb" ? "no" : code);
  const first = name.charAt(0);
  return /[\p{Script=Latin}\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}]/u.test(first)
    ? first.toLocaleUpperCase(code) + name.slice(1)
    : name;
}

export type LanguageEntry = { code: string; native: string };

const lists = new WeakMap<Catalog, LanguageEntry[]>();

/** Every language a catalog speech model hears, most-heard first, then by English name. */
export function languageList(catalog: Catalog): LanguageEntry[] {
  const known = lists.get(catalog);
  if (known) return known;
  const count = new Map<string, number>();
  for (const m of catalog.models) {
    if (m.role !== "asr") continue;
    for (const code of new Set(m.languages.map(normalizeLanguage))) count.set(code, (count.get(code) ?? 0) + 1);
  }
  const list = [...count.entries()]
    .sort((a, b) => b[1] - a[1] || languageName(a[0], "en").localeCompare(languageName(b[0], "en")))
    .map(([code]) => ({ code, native: nativeLanguageName(code) }));
  lists.set(catalog, list);
  return list;
}

/** The list's entry of a code, or one of the same form for a code it lacks. */
export function languageEntry(list: readonly LanguageEntry[], code: string): LanguageEntry {
  return list.find((e) => e.code === code) ?? { code, native: nativeLanguageName(code) };
}

const SEARCH_ALIASES: Record<string, readonly string[]> = {
  zh: ["chinese", "mandarin", "putonghua", "guoyu", "普通话", "國語", "汉语", "華語", "中文"],
  yue: ["cantonese", "广东话", "廣東話", "粤语", "粵語"],
  fa: ["farsi"],
  fil: ["tagalog", "pilipino"],
  nb: ["norwegian", "bokmål", "bokmal"],
  ms: ["malaysian", "melayu"],
  id: ["indonesian", "bahasa"],
  he: ["ivrit"],
  hi: ["hindustani"],
  ja: ["nihongo"],
  ko: ["hangul", "hangugeo"],
};

/**
 * The entries matching a query: those where the native name, the name in
 * the interface language, the English name, the code or an alias starts
 * with it first, then those where one contains it; each in list order.
 */
export function searchLanguages(list: readonly LanguageEntry[], query: string, locale: string): LanguageEntry[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...list];
  const starts: LanguageEntry[] = [];
  const contains: LanguageEntry[] = [];
  for (const entry of list) {
    const words = [entry.native, languageName(entry.code, locale), languageName(entry.code, "en"), entry.code, ...(SEARCH_ALIASES[entry.code] ?? [])].map(
      (w) => w.toLowerCase(),
    );
    if (words.some((w) => w.startsWith(q))) starts.push(entry);
    else if (words.some((w) => w.includes(q))) contains.push(entry);
  }
  return [...starts, ...contains];
}

/** Whether no curated speech model hears a language well (below the catalog's error limit). */
export function isWeakLanguage(catalog: Catalog, code: string): boolean {
  const limit = catalog.methodology.maxLanguageErrorPercent ?? 20;
  const wanted = normalizeLanguage(code);
  let best = Infinity;
  for (const m of catalog.models) {
    if (m.role !== "asr" || m.curated !== true || !hears(m.languages, code)) continue;
    const error = catalog.results[m.id]?.accuracy?.[wanted]?.error;
    if (typeof error === "number" && error < best) best = error;
  }
  return !(best < limit);
}

/** The language detector's download size in MiB. */
export function detectorSizeMb(catalog: Catalog): number {
  const entry = catalog.models.find((m) => m.id === catalog.languageDetector);
  if (!entry) throw new Error(`Catalog has no language detector ${catalog.languageDetector}`);
  const size = entry.quant ? entry.files?.[entry.quant]?.size : undefined;
  if (size === undefined) throw new Error(`${entry.id} has no ${entry.quant ?? ""} file`);
  return size / 1_048_576;
}
