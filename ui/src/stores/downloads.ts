// Model downloads as the views show them: the state of one model (checking,
// downloading with progress, ready or none), switching from one download to
// another (the earlier one pauses and resumes when chosen again), and the
// language detector's download control.
import { useCallback, useEffect, useState } from "react";

import { commands } from "../lib/bindings/client";
import { listen, subscription } from "../lib/ipc";
import type { CatalogModel } from "../lib/models/catalog";
import type { ModelOffering } from "../lib/models/grading";
import { type DownloadProgress, useModels } from "./models";

export type DownloadState =
  | { state: "checking" }
  | {
      state: "downloading";
      progress: number;
      downloaded: number;
      total: number;
      bytesPerSecond: number | undefined;
      secondsLeft: number | undefined;
    }
  | { state: "ready" }
  | { state: "none" }
  | { state: "failed" };

type ModelsSlice = {
  models: { id: string; is_downloaded: boolean }[];
  downloadingModels: Set<string>;
  verifyingModels: Set<string>;
  downloadProgress: Map<string, DownloadProgress>;
};

/** The download state of a model id, from the models store's state. */
export function downloadStateOf(s: ModelsSlice, id: string): DownloadState {
  if (s.verifyingModels.has(id)) return { state: "checking" };
  if (s.downloadingModels.has(id)) {
    const p = s.downloadProgress.get(id);
    const downloaded = p?.downloaded ?? 0;
    const total = p?.total ?? 0;
    const bytesPerSecond = p?.bytes_per_sec !== undefined && p.bytes_per_sec > 0 ? p.bytes_per_sec : undefined;
    return {
      state: "downloading",
      progress: (p?.percentage ?? 0) / 100,
      downloaded,
      total,
      bytesPerSecond,
      secondsLeft: total > 0 && bytesPerSecond ? (total - downloaded) / bytesPerSecond : undefined,
    };
  }
  if (s.models.find((m) => m.id === id)?.is_downloaded) return { state: "ready" };
  return { state: "none" };
}

/** The download state of a model id, as a subscription. */
export function useDownloadState(id: string | undefined): DownloadState {
  const models = useModels((s) => s.models);
  const downloading = useModels((s) => s.downloadingModels);
  const verifying = useModels((s) => s.verifyingModels);
  const progress = useModels((s) => s.downloadProgress);
  if (id === undefined) return { state: "none" };
  return downloadStateOf({ models, downloadingModels: downloading, verifyingModels: verifying, downloadProgress: progress }, id);
}

/** The state of an offered catalog model; "failed" when it is the failed download of a caller. */
export function catalogDownloadState(offering: ModelOffering, model: CatalogModel, failedId?: string | null): DownloadState {
  const info = offering.infoFor(model);
  if (!info) return { state: "none" };
  const s = downloadStateOf(useModels.getState(), info.id);
  return s.state === "none" && failedId === model.id ? { state: "failed" } : s;
}

/**
 * Switches the download to the chosen offered model: a different model that
 * is downloading pauses (the program keeps its partial file), and the chosen
 * one starts unless it is on disk or already the download. Returns whether
 * the chosen id was found; `onStartFailed` hears of a start the program refused.
 */
export function switchDownload(
  offering: ModelOffering,
  chosenId: string,
  previousId: string | null,
  failedId?: string | null,
  onStartFailed?: () => void,
): boolean {
  const chosen = offering.offered.find((m) => m.id === chosenId);
  const info = chosen ? offering.infoFor(chosen) : undefined;
  if (!chosen || !info) return false;
  const store = useModels.getState();
  const previous = previousId ? offering.offered.find((m) => m.id === previousId) : undefined;
  const previousInfo = previous ? offering.infoFor(previous) : undefined;
  if (previousInfo && previousInfo.id !== info.id && catalogDownloadState(offering, previous!).state === "downloading")
    void store.cancelDownload(previousInfo.id);
  const state = catalogDownloadState(offering, chosen, failedId);
  if (!info.is_downloaded && (chosenId !== previousId || state.state === "failed"))
    void store.downloadModel(info.id).then((ok) => {
      if (!ok) onStartFailed?.();
    });
  return true;
}

/** The id under which the program reports the language detector's download. */
export const LANGUAGE_DETECTOR_ID = "language-detector";

/** The language detector's download control for the language settings. */
export function useLanguageDetector() {
  const [downloaded, setDownloaded] = useState<boolean | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const progress = useModels((s) => s.downloadProgress.get(LANGUAGE_DETECTOR_ID));
  const cancelDownload = useModels((s) => s.cancelDownload);

  const ask = useCallback(async () => {
    try {
      setDownloaded(await commands.isLanguageDetectorDownloaded());
    } catch (e) {
      console.error("Failed to check the language detector:", e);
    }
  }, []);

  useEffect(() => {
    void ask();
    return subscription(listen("model-download-complete", () => void ask()));
  }, [ask]);

  return {
    downloaded,
    downloading: busy || progress !== undefined,
    percent: Math.round(progress?.percentage ?? 0),
    download: async () => {
      setBusy(true);
      try {
        const r = await commands.downloadLanguageDetector();
        if (r.status === "error") console.error("Failed to download the language detector:", r.error);
      } catch (e) {
        console.error("Failed to download the language detector:", e);
      } finally {
        setBusy(false);
      }
      await ask();
    },
    cancel: () => {
      setBusy(false);
      void cancelDownload(LANGUAGE_DETECTOR_ID);
    },
  };
}
