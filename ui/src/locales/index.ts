// The interface texts: the English table (always present, and the fallback
// for every key), the other 26 tables loaded when a page needs them, and the
// language choice. Use with i18next:
//
//   i18n.init({ resources, lng: "en", fallbackLng: "en",
//               interpolation: { escapeValue: false } });
//   const lang = pickLanguage(settings.app_language, [systemLocale]);
//   await ensureLocale(i18n, lang);
//   await i18n.changeLanguage(lang);
//   document.documentElement.lang = lang;
//   document.documentElement.dir = isRtl(lang) ? "rtl" : "ltr";

import { type LocaleTree, assembleTable, ownDigitsTree } from "./assemble";
import { type ResourceStore, asTree, quibLoaders, tableLoaders } from "./loaders";
import { SUPPORTED_LANGUAGES, localeInfo } from "./languages";
import quibEn from "./quib/en.json";
import en from "./tables/en.json";

export { type LocaleTree, PRODUCT_NAME, assembleTable, brandText, ownDigits } from "./assemble";
export { BASE_CATALOG, COUNTED_KEYS, LIST_KEYS, QUIB_CATALOG, baseKeys, quibKeys } from "./catalog";
export {
  DEFAULT_LANGUAGE,
  type Direction,
  type LocaleInfo,
  SUPPORTED_LANGUAGES,
  direction,
  isRtl,
  localeInfo,
  pickLanguage,
  resolveLanguage,
} from "./languages";
export type { ResourceStore } from "./loaders";
export { MIC_PERMISSION_GENERIC_KEY, NOTICE_TEXT_KEYS, noticeTextKeys } from "./notices";

/** The i18next namespace the tables live in. */
export const NAMESPACE = "translation";


/** The English table as the pages show it (with the `quib` group). */
export const englishTable: LocaleTree = assembleTable(en as LocaleTree, quibEn as LocaleTree);

/**
 * The tables present from the start, in i18next's resource form
 * (language -> namespace -> key tree): English only. Other languages come
 * through `loadLocale` / `ensureLocale`.
 */
export const resources: Record<string, Record<string, LocaleTree>> = { en: { [NAMESPACE]: englishTable } };

const loaded = new Map<string, Promise<LocaleTree>>([["en", Promise.resolve(englishTable)]]);

/**
 * The table of a supported locale as the pages show it (its numbers in the
 * digits the locale's number format writes); loads it on first use.
 * Rejects for a code that is not one of the 27 locales.
 */
export function loadLocale(lang: string): Promise<LocaleTree> {
  const info = localeInfo(lang);
  if (info === undefined) return Promise.reject(new Error(`No interface texts for language "${lang}"`));
  const cached = loaded.get(info.code);
  if (cached !== undefined) return cached;
  const loadBase = tableLoaders[info.code];
  if (loadBase === undefined) return Promise.reject(new Error(`No interface texts for language "${lang}"`));
  const loadQuib = quibLoaders[info.code];
  const pending = Promise.all([loadBase(), loadQuib?.()]).then(([base, quib]) =>
    ownDigitsTree(assembleTable(asTree(base), quib === undefined ? undefined : asTree(quib)), info.code),
  );
  // A failed load (a chunk that could not be fetched) may be tried again.
  pending.catch(() => loaded.delete(info.code));
  loaded.set(info.code, pending);
  return pending;
}

/** Loads a locale's table into an i18next instance unless it is there already. */
export async function ensureLocale(i18n: ResourceStore, lang: string): Promise<void> {
  const code = localeInfo(lang)?.code ?? lang;
  if (i18n.hasResourceBundle(code, NAMESPACE)) return;
  const tree = await loadLocale(code);
  if (!i18n.hasResourceBundle(code, NAMESPACE)) i18n.addResourceBundle(code, NAMESPACE, tree, true, true);
}

/** The codes of the 27 locales, in menu order. */
export const SUPPORTED_CODES: readonly string[] = SUPPORTED_LANGUAGES.map((l) => l.code);
