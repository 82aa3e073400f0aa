// The texts of the recording overlay page: only the groups it shows
// (`overlay` for its labels, `errors` for notice titles and explanations),
// so the small page does not carry the whole English table. Other languages
// come from the same per-language chunks as the main page's.

import { type LocaleTree, assembleTable, ownDigitsTree } from "./assemble";
import { localeInfo } from "./languages";
import { type ResourceStore, asTree, tableLoaders } from "./loaders";
import { errors, overlay } from "./tables/en.json";

export { DEFAULT_LANGUAGE, direction, isRtl, pickLanguage, resolveLanguage } from "./languages";
export { MIC_PERMISSION_GENERIC_KEY, noticeTextKeys } from "./notices";

const OVERLAY_GROUPS = ["overlay", "errors"] as const;

function overlayPart(table: LocaleTree): LocaleTree {
  const part: Record<string, LocaleTree[string]> = {};
  for (const group of OVERLAY_GROUPS) {
    const value = table[group];
    if (value !== undefined) part[group] = value;
  }
  return assembleTable(part);
}

/** The overlay's English texts in i18next's resource form (namespace `translation`). */
export const overlayResources: Record<string, Record<string, LocaleTree>> = {
  en: { translation: overlayPart({ overlay, errors } as LocaleTree) },
};

/** The overlay's texts of a supported locale; rejects for a code that is not one of the 27. */
export async function loadOverlayLocale(lang: string): Promise<LocaleTree> {
  const info = localeInfo(lang);
  if (info === undefined) throw new Error(`No interface texts for language "${lang}"`);
  const english = overlayResources.en?.translation;
  if (info.code === "en" && english !== undefined) return english;
  const load = tableLoaders[info.code];
  if (load === undefined) throw new Error(`No interface texts for language "${lang}"`);
  return ownDigitsTree(overlayPart(asTree(await load())), info.code);
}

/** Loads a locale's overlay texts into an i18next instance unless they are there already. */
export async function ensureOverlayLocale(i18n: ResourceStore, lang: string): Promise<void> {
  const code = localeInfo(lang)?.code ?? lang;
  if (i18n.hasResourceBundle(code, "translation")) return;
  const tree = await loadOverlayLocale(code);
  if (!i18n.hasResourceBundle(code, "translation")) i18n.addResourceBundle(code, "translation", tree, true, true);
}
