// The models as the program lists them, the selected one, and the downloads
// and verifications in progress; fed by the model events.
import { create } from "zustand";

import { commands } from "../lib/bindings/client";
import type { ModelInfo } from "../lib/bindings/records";
import { listen } from "../lib/ipc";
import { t } from "../lib/i18n";
import { notify, useNotices } from "./notices";

export type DownloadProgress = {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
  bytes_per_sec?: number;
};

type ModelsState = {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Set<string>;
  verifyingModels: Set<string>;
  downloadProgress: Map<string, DownloadProgress>;
  /** The models the program's speech engine cannot run: never recommended nor offered for download. */
  unrunnable: Set<string>;
  /** Why the last download of a model failed (the program's text), until it is tried again. */
  downloadFailures: Map<string, string>;
  loading: boolean;
  error: string | null;
  initialized: boolean;
  isRescanning: boolean;
  initialize: () => Promise<void>;
  loadModels: () => Promise<void>;
  loadCurrentModel: () => Promise<void>;
  rescanLocalModels: () => Promise<void>;
  selectModel: (id: string) => Promise<boolean>;
  downloadModel: (id: string) => Promise<boolean>;
  cancelDownload: (id: string) => Promise<boolean>;
  deleteModel: (id: string) => Promise<boolean>;
  getModelInfo: (id: string) => ModelInfo | undefined;
  isModelDownloading: (id: string) => boolean;
  isModelVerifying: (id: string) => boolean;
  getDownloadProgress: (id: string) => DownloadProgress | undefined;
  setModels: (models: ModelInfo[]) => void;
  setCurrentModel: (id: string) => void;
  setError: (error: string | null) => void;
  setLoading: (loading: boolean) => void;
};

const without = <T,>(set: Set<T>, id: T) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};
const withoutKey = <K, V>(map: Map<K, V>, id: K) => {
  const next = new Map(map);
  next.delete(id);
  return next;
};

export const useModels = create<ModelsState>()((set, get) => {
  // The model leaves the downloading and verifying sets and the progress map.
  const settle = (id: string) =>
    set((s) => ({
      downloadingModels: without(s.downloadingModels, id),
      verifyingModels: without(s.verifyingModels, id),
      downloadProgress: withoutKey(s.downloadProgress, id),
    }));

  return {
    models: [],
    currentModel: "",
    downloadingModels: new Set(),
    verifyingModels: new Set(),
    downloadProgress: new Map(),
    downloadFailures: new Map(),
    unrunnable: new Set(),
    loading: true,
    error: null,
    initialized: false,
    isRescanning: false,

    initialize: async () => {
      if (get().initialized) return;
      await Promise.all([get().loadModels(), get().loadCurrentModel()]);
      const reload = () => {
        void get().loadModels();
        void get().loadCurrentModel();
      };
      try {
        await listen<DownloadProgress>("model-download-progress", ({ payload }) =>
          set((s) => ({ downloadProgress: new Map(s.downloadProgress).set(payload.model_id, payload) })),
        );
        await listen<string>("model-download-complete", ({ payload }) => {
          settle(payload);
          void get().loadModels();
        });
        await listen<{ model_id: string; error: string }>("model-download-failed", ({ payload }) => {
          settle(payload.model_id);
          set((s) => ({ error: payload.error, downloadFailures: new Map(s.downloadFailures).set(payload.model_id, payload.error) }));
          notify({
            title: t("errors.modelDownloadFailed"),
            detail: payload.error,
            key: `model-download:${payload.model_id}`,
          });
        });
        await listen<string>("model-verification-started", ({ payload }) =>
          set((s) => ({ verifyingModels: new Set(s.verifyingModels).add(payload) })),
        );
        await listen<string>("model-verification-completed", ({ payload }) =>
          set((s) => ({ verifyingModels: without(s.verifyingModels, payload) })),
        );
        await listen<string>("model-download-cancelled", ({ payload }) => settle(payload));
        await listen("model-deleted", reload);
        await listen("model-state-changed", reload);
        await listen("models-updated", reload);
      } catch (e) {
        console.error("Failed to listen for model events:", e);
      }
      set({ initialized: true });
    },

    loadModels: async () => {
      try {
        // A program that does not answer which models it cannot run is taken to run them all.
        const [reply, unrunnable] = await Promise.all([
          commands.getAvailableModels(),
          commands.getUnrunnableModels().catch(() => [] as string[]),
        ]);
        if (reply.status === "ok") {
          set((s) => {
            const downloading = new Set<string>();
            for (const m of reply.data) if (m.is_downloading) downloading.add(m.id);
            for (const id of s.downloadingModels) if (s.downloadProgress.has(id)) downloading.add(id);
            return { models: reply.data, error: null, downloadingModels: downloading, unrunnable: new Set(unrunnable) };
          });
        } else {
          set({ error: `Failed to load models: ${reply.error}` });
        }
      } catch (e) {
        set({ error: `Failed to load models: ${String(e)}` });
      } finally {
        set({ loading: false });
      }
    },

    loadCurrentModel: async () => {
      try {
        const reply = await commands.getCurrentModel();
        if (reply.status === "ok") set({ currentModel: reply.data });
      } catch (e) {
        console.error("Failed to load the current model:", e);
      }
    },

    rescanLocalModels: async () => {
      set({ isRescanning: true });
      try {
        const reply = await commands.rescanLocalModels();
        if (reply.status !== "ok") set({ error: `Failed to rescan models: ${reply.error}` });
      } finally {
        set({ isRescanning: false });
      }
    },

    selectModel: async (id) => {
      set({ error: null });
      const reply = await commands.setActiveModel(id);
      if (reply.status === "ok") {
        set({ currentModel: id });
        return true;
      }
      set({ error: `Failed to switch to model: ${reply.error}` });
      return false;
    },

    downloadModel: async (id) => {
      useNotices.getState().clearLocal(`model-download:${id}`);
      set((s) => ({
        error: null,
        downloadFailures: withoutKey(s.downloadFailures, id),
        downloadingModels: new Set(s.downloadingModels).add(id),
        downloadProgress: new Map(s.downloadProgress).set(id, { model_id: id, downloaded: 0, total: 0, percentage: 0 }),
      }));
      let failure: string | null = null;
      try {
        const reply = await commands.downloadModel(id);
        if (reply.status !== "ok") failure = String(reply.error ?? "");
      } catch (e) {
        console.error(`Failed to download model ${id}:`, e);
        failure = e instanceof Error ? e.message : String(e ?? "");
      }
      if (failure !== null)
        set((s) => ({
          downloadingModels: without(s.downloadingModels, id),
          downloadProgress: withoutKey(s.downloadProgress, id),
          // The failed event usually said why already; a refusal without one still has its reason.
          downloadFailures: s.downloadFailures.has(id) ? s.downloadFailures : new Map(s.downloadFailures).set(id, failure),
        }));
      return failure === null;
    },

    cancelDownload: async (id) => {
      const reply = await commands.cancelDownload(id);
      if (reply.status === "ok") {
        set((s) => ({ downloadingModels: without(s.downloadingModels, id), downloadProgress: withoutKey(s.downloadProgress, id) }));
        await get().loadModels();
        return true;
      }
      set({ error: `Failed to cancel download: ${reply.error}` });
      return false;
    },

    deleteModel: async (id) => {
      const reply = await commands.deleteModel(id);
      if (reply.status === "ok") {
        await Promise.all([get().loadModels(), get().loadCurrentModel()]);
        return true;
      }
      set({ error: `Failed to delete model: ${reply.error}` });
      return false;
    },

    getModelInfo: (id) => get().models.find((m) => m.id === id),
    isModelDownloading: (id) => get().downloadingModels.has(id),
    isModelVerifying: (id) => get().verifyingModels.has(id),
    getDownloadProgress: (id) => get().downloadProgress.get(id),
    setModels: (models) => set({ models }),
    setCurrentModel: (currentModel) => set({ currentModel }),
    setError: (error) => set({ error }),
    setLoading: (loading) => set({ loading }),
  };
});
