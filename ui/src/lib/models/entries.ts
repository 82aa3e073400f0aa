// Table entries of the model lists: one per `ModelInfo`, with the texts the
// interface shows for it and the catalog speech model it stands for.
import type { ModelInfo } from "../bindings/records";
import { i18n } from "../i18n";
import type { Catalog, CatalogModel } from "./catalog";

export type EntryKind = "curated" | "catalog" | "custom" | "legacy";

export type ModelEntry = {
  id: string;
  name: string;
  description: string;
  languages: string[];
  streaming: boolean;
  translate: boolean;
  sizeMb: number;
  kind: EntryKind;
  catalogModel: CatalogModel | undefined;
  info: ModelInfo;
};

export function hubRepoOf(info: ModelInfo): string | null {
  return typeof info.source === "object" && "HuggingFace" in info.source ? info.source.HuggingFace.repo_id : null;
}

export function isLegacy(info: ModelInfo): boolean {
  return typeof info.source === "object" && "Url" in info.source;
}

/** The catalog speech model (curated or not) a record stands for; none for custom and non-hub models. */
export function catalogModelOf(c: Catalog, info: ModelInfo): CatalogModel | undefined {
  if (info.is_custom) return undefined;
  const repo = hubRepoOf(info);
  return repo === null ? undefined : c.speech.find((m) => m.repository === repo);
}

function localized(id: string, field: "name" | "description"): string | undefined {
  const key = `onboarding.models.${id}.${field}`;
  return i18n.exists(key) ? (i18n.t(key) as string) : undefined;
}

export function buildEntry(c: Catalog, info: ModelInfo): ModelEntry {
  const catalogModel = catalogModelOf(c, info);
  const kind: EntryKind = info.is_custom
    ? "custom"
    : isLegacy(info)
      ? "legacy"
      : catalogModel?.curated
        ? "curated"
        : "catalog";
  return {
    id: info.id,
    name: localized(info.id, "name") ?? info.name,
    description: info.is_custom
      ? (i18n.t("onboarding.customModelDescription") as string)
      : (localized(info.id, "description") ?? info.description),
    languages: info.supported_languages,
    streaming: info.supports_streaming,
    translate: info.supports_translation,
    sizeMb: Number(info.size_mb),
    kind,
    catalogModel,
    info,
  };
}

/** A language's name in a language (its code when unknown). */
export function languageName(code: string, inLanguage: string): string {
  try {
    return new Intl.DisplayNames([inLanguage], { type: "language", fallback: "code" }).of(code) ?? code;
  } catch {
    return code;
  }
}

export type EntryFilter = { query: string; preview: boolean; translate: boolean };

export const EMPTY_FILTER: EntryFilter = { query: "", preview: false, translate: false };

export function filterActive(f: EntryFilter): boolean {
  return f.query.trim() !== "" || f.preview || f.translate;
}

/** Whether an entry passes the tag filters and holds every word of the query. */
export function matchesFilter(
  entry: Pick<ModelEntry, "name" | "description" | "languages" | "streaming" | "translate">,
  filter: EntryFilter,
  interfaceLanguage: string,
  tagLabels: { preview: string; translate: string },
): boolean {
  if (filter.preview && !entry.streaming) return false;
  if (filter.translate && !entry.translate) return false;
  const query = filter.query.trim().toLowerCase();
  if (!query) return true;
  const parts = [entry.name, entry.description];
  if (entry.streaming) parts.push(tagLabels.preview);
  if (entry.translate) parts.push(tagLabels.translate);
  for (const l of entry.languages) {
    parts.push(languageName(l, interfaceLanguage), languageName(l, "en"));
  }
  const text = parts.join(" ").toLowerCase();
  return query.split(/\s+/).every((word) => text.includes(word));
}
