// How the models page groups and orders the table entries.
import type { ModelInfo } from "../../lib/bindings/records";
import type { Catalog } from "../../lib/models/catalog";
import { buildEntry, type ModelEntry } from "../../lib/models/entries";
import { combinedError, type ModelOffering } from "../../lib/models/grading";

export type ModelLists = { yours: ModelEntry[]; fits: ModelEntry[]; partial: ModelEntry[]; untested: ModelEntry[] };

const KIND_ORDER = { curated: 0, catalog: 0, custom: 1, legacy: 2 } as const;

export function modelLists(c: Catalog, offering: ModelOffering, models: readonly ModelInfo[], current: string): ModelLists {
  const order = [...offering.groups.picks, ...offering.groups.others, ...offering.groups.partial].map((g) => g.model.id);
  const entries = models.map((m) => buildEntry(c, m)).filter((e) => e.kind !== "legacy" || e.info.is_downloaded);
  const rank = (e: ModelEntry) => {
    const m = e.catalogModel;
    if (!m) return 10000;
    const at = order.indexOf(m.id);
    if (at >= 0) return at;
    const combined = combinedError(c, m, offering.grading.languages) ?? 99;
    return 1000 + 100 * offering.grading.missing(m).length + combined;
  };
  const byRank = (a: ModelEntry, b: ModelEntry) => rank(a) - rank(b);
  const missing = (e: ModelEntry) => (e.catalogModel ? offering.grading.missing(e.catalogModel).length : 0);
  const remote = entries.filter((e) => !e.info.is_downloaded);
  return {
    yours: entries
      .filter((e) => e.info.is_downloaded)
      .sort((a, b) => Number(b.id === current) - Number(a.id === current) || KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || byRank(a, b)),
    fits: remote.filter((e) => e.kind === "curated" && missing(e) === 0).sort(byRank),
    partial: remote.filter((e) => e.kind === "curated" && missing(e) > 0).sort(byRank),
    untested: remote.filter((e) => e.kind !== "curated").sort(byRank),
  };
}
