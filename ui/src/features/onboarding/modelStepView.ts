// What the model step shows for an offering and the user's marks: which model
// is chosen, which cards appear in which size, and what the primary button
// and the hint say. Kept apart from the view so the rules read (and test) on
// their own.
import type { CatalogModel } from "../../lib/models/catalog";
import { downloadPercent } from "../../lib/models/format";
import type { ModelOffering, ModelPick, Role } from "../../lib/models/grading";
import type { DownloadState } from "../../stores/downloads";

export type StepIds = { modelId: string | null; extraModelId: string | null; downloadId: string | null };

export type CardSize = "large" | "medium" | "compact";
export type Card = { model: CatalogModel; role: Role | "fromAll"; size: CardSize };

export type PrimaryLabel = { kind: "continue" } | { kind: "download"; size: number } | { kind: "instead"; size: number };
export type StepHint = { kind: "none" } | { kind: "pauses"; model: CatalogModel; percent: number } | { kind: "later" };

export type StepView = {
  mainPick: ModelPick;
  chosen: CatalogModel;
  /** The model taken from the full list; shown as the fourth card. */
  extraId: string | null;
  cards: Card[];
  downloadModel: CatalogModel | undefined;
  downloadState: DownloadState;
  ready: boolean;
  primary: PrimaryLabel;
  hint: StepHint;
};

/** More than five spoken languages: codes instead of names, overall grades instead of one per language. */
export function manyLanguages(languages: readonly string[]): boolean {
  return languages.length > 5;
}

/** The card of a model shows a download (a bar or a progress line) while it is the download and busy. */
export function isDownloading(model: CatalogModel, downloadId: string | null, state: DownloadState): boolean {
  return model.id === downloadId && (state.state === "downloading" || state.state === "checking");
}

/** The large card shows the download area while downloading, or when its download failed. */
export function showsDownloadStatus(model: CatalogModel, downloadId: string | null, state: DownloadState): boolean {
  return isDownloading(model, downloadId, state) || (model.id === downloadId && state.state === "failed");
}

/**
 * The screen for an offering; none while there is no pick (the models are
 * not known yet). `stateOf` gives a catalog model's download state.
 */
export function modelStepView(
  offering: Pick<ModelOffering, "offered" | "picks" | "infoFor">,
  ids: StepIds,
  stateOf: (model: CatalogModel) => DownloadState,
): StepView | null {
  const mainPick = offering.picks.find((p) => p.role === "pick") ?? offering.picks[0];
  if (!mainPick) return null;
  const chosenId = ids.modelId ?? ids.downloadId ?? mainPick.model.id;
  const offered = (id: string | null) => (id === null ? undefined : offering.offered.find((m) => m.id === id));
  // A mark that names a model no longer offered falls back to the main pick.
  const chosen = offered(chosenId) ?? mainPick.model;
  const isPick = (id: string) => offering.picks.some((p) => p.model.id === id);
  const extraId = !isPick(chosen.id)
    ? chosen.id
    : ids.extraModelId !== null && !isPick(ids.extraModelId) && offered(ids.extraModelId)
      ? ids.extraModelId
      : null;
  const extra = offered(extraId);

  const cards: Card[] = offering.picks.map((p) => ({
    model: p.model,
    role: p.role,
    size: p.model.id === chosen.id ? "large" : extra ? "compact" : "medium",
  }));
  if (extra) cards.push({ model: extra, role: "fromAll", size: extra.id === chosen.id ? "large" : "compact" });

  const downloadModel = offered(ids.downloadId);
  const downloadState: DownloadState = downloadModel ? stateOf(downloadModel) : { state: "none" };
  const chosenState = stateOf(chosen);
  const ready = chosenState.state === "ready" || (downloadModel?.id === chosen.id && downloadState.state !== "failed");
  const otherDownloading = downloadModel !== undefined && downloadModel.id !== chosen.id && downloadState.state === "downloading";
  const size = Number(offering.infoFor(chosen)?.size_mb ?? 0);

  const primary: PrimaryLabel = ready ? { kind: "continue" } : otherDownloading ? { kind: "instead", size } : { kind: "download", size };
  const hint: StepHint =
    otherDownloading && downloadState.state === "downloading"
      ? { kind: "pauses", model: downloadModel, percent: downloadPercent(downloadState.progress) }
      : ready
        ? { kind: "none" }
        : { kind: "later" };

  return { mainPick, chosen, extraId, cards, downloadModel, downloadState, ready, primary, hint };
}

/** The typed key that opens the full list as its query, or null. */
export function typedQuery(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey" | "isComposing">): string | null {
  if (e.isComposing || e.key.length !== 1 || e.key === " " || e.ctrlKey || e.altKey || e.metaKey) return null;
  return e.key;
}
