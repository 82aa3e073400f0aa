// Choosing a different model instead of the old-format ones, on the model
// step: choosing a model switches the download to it (an earlier choice's
// download pauses), and once it is ready it becomes the active model, the
// old models are removed and the main view opens.
import { useEffect, useRef, useState } from "react";

import { commands } from "../../lib/bindings/client";
import { catalogDownloadState, switchDownload } from "../../stores/downloads";
import { useModels } from "../../stores/models";
import { useOffering } from "../../stores/offering";
import { useSettings } from "../../stores/settings";
import { ModelStep } from "./ModelStep";
import { SCRIPT_SETTING, useOnboarding } from "./stores";

const SCRIPT_OF: Record<string, string> = Object.fromEntries(Object.entries(SCRIPT_SETTING).map(([id, setting]) => [setting, id]));

export function ReplaceModelView({ onBack, onDone }: { onBack: () => void; onDone: () => void }) {
  const { settings, isLoading } = useSettings();
  const onboarding = useOnboarding();
  const [seeded, setSeeded] = useState(false);
  const selectModel = useModels((s) => s.selectModel);
  useModels((s) => s.models);
  useModels((s) => s.downloadingModels);
  useModels((s) => s.verifyingModels);
  // The choice the button handed over, and the one already selected for.
  const [choice, setChoice] = useState<string | null>(null);
  const selectedFor = useRef<string | null>(null);
  const selecting = useRef(false);

  // On entry: the stored state again, the saved spoken languages, no marks.
  useEffect(() => {
    if (seeded || (isLoading && !settings)) return;
    const store = useOnboarding.getState();
    store.reset();
    const spoken = settings?.spoken_languages ?? [];
    store.set({
      ...(spoken.length > 0 ? { languages: spoken } : {}),
      modelId: null,
      extraModelId: null,
      downloadId: null,
    });
    setSeeded(true);
  }, [seeded, settings, isLoading]);

  const script = (settings?.chinese_script && SCRIPT_OF[settings.chinese_script]) || onboarding.script;
  const offering = useOffering(onboarding.languages, script);
  const failedId = onboarding.downloadFailed ? onboarding.downloadId : null;

  const chosen = choice ? offering.offered.find((m) => m.id === choice) : undefined;
  const state = chosen ? catalogDownloadState(offering, chosen, failedId).state : "none";

  // The chosen model, once on disk, becomes the active one (once per choice).
  useEffect(() => {
    if (!chosen || state !== "ready" || selectedFor.current === chosen.id) return;
    const info = offering.infoFor(chosen);
    if (!info) return;
    selectedFor.current = chosen.id;
    selecting.current = true;
    void (async () => {
      const ok = await selectModel(info.id);
      selecting.current = false;
      if (!ok) return;
      useOnboarding.getState().clear();
      try {
        for (const r of await commands.getRetiredModels()) {
          const reply = await commands.deleteRetiredModel(r.id);
          if (reply.status !== "ok") console.warn(`Failed to delete retired model ${r.id}:`, reply.error);
        }
      } catch (e) {
        console.warn("Failed to delete retired models:", e);
      }
      onDone();
    })();
  }, [chosen, state, offering, selectModel, onDone]);

  if (!seeded) return null;

  const choose = (id: string) => {
    const store = useOnboarding.getState();
    const model = offering.offered.find((m) => m.id === id);
    // A download of this model that stopped without failing (cancelled
    // elsewhere) starts again rather than being waited for.
    const stopped = model !== undefined && store.downloadId === id && catalogDownloadState(offering, model, failedId).state === "none";
    const previous = stopped ? null : store.downloadId;
    store.set({ downloadFailed: false });
    const found = switchDownload(offering, id, previous, failedId, () => {
      const now = useOnboarding.getState();
      const info = model ? offering.infoFor(model) : undefined;
      if (now.downloadId === id && !(info && useModels.getState().models.find((m) => m.id === info.id)?.is_downloaded))
        now.set({ downloadFailed: true });
    });
    if (!found) return;
    store.set({ modelId: id, downloadId: id });
    // Each choice selects once it is ready (again after a failed selection).
    if (!selecting.current) selectedFor.current = null;
    setChoice(id);
  };

  return <ModelStep offering={offering} onBack={onBack} onChoose={choose} />;
}
