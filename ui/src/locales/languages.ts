// The interface locales, how a language tag is matched to one of them, and
// how the page's language is chosen at load.

export type Direction = "ltr" | "rtl";

export interface LocaleInfo {
  /** The locale code, also the name of its table. */
  readonly code: string;
  /** The language's name in English. */
  readonly name: string;
  /** The language's name in itself. */
  readonly nativeName: string;
  /** Place in the selectable list (1 first). */
  readonly priority: number;
  readonly dir: Direction;
}

// In table order; the selectable list is sorted by priority (the same order).
const LOCALES: readonly LocaleInfo[] = [
  { code: "en", name: "English", nativeName: "English", priority: 1, dir: "ltr" },
  { code: "zh", name: "Simplified Chinese", nativeName: "简体中文", priority: 2, dir: "ltr" },
  { code: "zh-TW", name: "Traditional Chinese", nativeName: "繁體中文", priority: 3, dir: "ltr" },
  { code: "es", name: "Spanish", nativeName: "Español", priority: 4, dir: "ltr" },
  { code: "fr", name: "French", nativeName: "Français", priority: 5, dir: "ltr" },
  { code: "de", name: "German", nativeName: "Deutsch", priority: 6, dir: "ltr" },
  { code: "ja", name: "Japanese", nativeName: "日本語", priority: 7, dir: "ltr" },
  { code: "ko", name: "Korean", nativeName: "한국어", priority: 8, dir: "ltr" },
  { code: "vi", name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9, dir: "ltr" },
  { code: "pl", name: "Polish", nativeName: "Polski", priority: 10, dir: "ltr" },
  { code: "it", name: "Italian", nativeName: "Italiano", priority: 11, dir: "ltr" },
  { code: "ru", name: "Russian", nativeName: "Русский", priority: 12, dir: "ltr" },
  { code: "uk", name: "Ukrainian", nativeName: "Українська", priority: 13, dir: "ltr" },
  { code: "pt", name: "Portuguese", nativeName: "Português", priority: 14, dir: "ltr" },
  { code: "cs", name: "Czech", nativeName: "Čeština", priority: 15, dir: "ltr" },
  { code: "tr", name: "Turkish", nativeName: "Türkçe", priority: 16, dir: "ltr" },
  { code: "ar", name: "Arabic", nativeName: "العربية", priority: 17, dir: "rtl" },
  { code: "he", name: "Hebrew", nativeName: "עברית", priority: 18, dir: "rtl" },
  { code: "sv", name: "Swedish", nativeName: "Svenska", priority: 19, dir: "ltr" },
  { code: "bg", name: "Bulgarian", nativeName: "Български", priority: 20, dir: "ltr" },
  { code: "nl", name: "Dutch", nativeName: "Nederlands", priority: 21, dir: "ltr" },
  { code: "ne", name: "Nepali", nativeName: "नेपाली", priority: 22, dir: "ltr" },
  { code: "hi", name: "Hindi", nativeName: "हिन्दी", priority: 23, dir: "ltr" },
  { code: "da", name: "Danish", nativeName: "Dansk", priority: 24, dir: "ltr" },
  { code: "ca", name: "Catalan", nativeName: "Català", priority: 25, dir: "ltr" },
  { code: "id", name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 26, dir: "ltr" },
  { code: "th", name: "Thai", nativeName: "ไทย", priority: 27, dir: "ltr" },
];

/** The 27 interface locales in the order the language menus list them. */
export const SUPPORTED_LANGUAGES: readonly LocaleInfo[] = [...LOCALES].sort((a, b) => a.priority - b.priority);

export const DEFAULT_LANGUAGE = "en";

const byLowerCode = new Map(LOCALES.map((l) => [l.code.toLowerCase(), l.code]));

/** The locale's metadata, or undefined for a code that is not one of the 27. */
export function localeInfo(code: string): LocaleInfo | undefined {
  const canonical = byLowerCode.get(code.toLowerCase());
  return canonical === undefined ? undefined : LOCALES.find((l) => l.code === canonical);
}

/**
 * Matches any language tag to a supported locale code, or null.
 *
 * Case and "_" versus "-" do not matter. An exact match wins; otherwise the
 * base language decides, with Chinese split by script or region: Traditional
 * script (or Taiwan, Hong Kong and Macau without an explicit Simplified
 * script) gives zh-TW, and Cantonese gives zh-TW unless it is written in
 * Simplified script. So zh_TW and zh-Hant-HK give zh-TW, zh-CN and
 * zh-Hans-HK give zh, pt-BR gives pt, yue gives zh-TW and fil gives null.
 * A POSIX locale name's encoding and modifier ("zh_TW.UTF-8",
 * "ca_ES@valencia") are not part of the tag.
 */
export function resolveLanguage(tag: string | null | undefined): string | null {
  if (tag === null || tag === undefined) return null;
  const cleaned = tag.trim().replace(/[.@].*$/, "");
  if (cleaned === "") return null;
  const lower = cleaned.toLowerCase().replace(/_/g, "-");
  const exact = byLowerCode.get(lower);
  if (exact !== undefined) return exact;

  const parts = lower.split("-");
  const base = parts[0] ?? "";
  const hant = parts.includes("hant");
  const hans = parts.includes("hans");
  const traditionalRegion = parts.some((p) => p === "tw" || p === "hk" || p === "mo");

  let candidate = base;
  if (base === "zh" && (hant || (traditionalRegion && !hans))) candidate = "zh-tw";
  else if (base === "yue") candidate = hans ? "zh" : "zh-tw";
  return byLowerCode.get(candidate) ?? null;
}

/**
 * The language a page opens in: the `app_language` setting when it is set
 * (a setting that matches no locale leaves the page in English), otherwise
 * the first of the system's locales that matches one, otherwise English.
 */
export function pickLanguage(appLanguage: string | null | undefined, systemLocales: readonly string[]): string {
  if (appLanguage !== null && appLanguage !== undefined && appLanguage.trim() !== "") {
    return resolveLanguage(appLanguage) ?? DEFAULT_LANGUAGE;
  }
  for (const tag of systemLocales) {
    const code = resolveLanguage(tag);
    if (code !== null) return code;
  }
  return DEFAULT_LANGUAGE;
}

const RTL_BASES = new Set(LOCALES.filter((l) => l.dir === "rtl").map((l) => l.code.toLowerCase()));

/** Whether a language code is written right to left (by its base language: ar, he). */
export function isRtl(lang: string): boolean {
  const base = (lang.split("-")[0] ?? "").toLowerCase();
  return RTL_BASES.has(base);
}

/** The writing direction of a language code. */
export function direction(lang: string): Direction {
  return isRtl(lang) ? "rtl" : "ltr";
}
