// The model offering for the user's languages and this computer: the
// grading, the picks and the groups, recomputed as the settings, the model
// list and the accelerators answer change. Each view that shows grades asks
// for the accelerators once when it mounts.
import { useEffect, useMemo, useState } from "react";

import { commands } from "../lib/bindings/client";
import type { GpuDeviceOption } from "../lib/bindings/records";
import { catalog } from "../lib/models/catalog";
import { makeOffering, type ModelOffering } from "../lib/models/grading";
import { systemLanguages } from "../lib/models/systemLanguages";
import { useModels } from "./models";
import { useSettingsStore } from "./settings";

/** The accelerators' GPU devices: undefined while asking, null when the call failed. */
export function useGpuDevices(): GpuDeviceOption[] | null | undefined {
  const [devices, setDevices] = useState<GpuDeviceOption[] | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    commands.getAvailableAccelerators().then(
      (reply) => live && setDevices(reply.gpu_devices ?? []),
      (e: unknown) => {
        console.error("Failed to get available accelerators:", e);
        if (live) setDevices(null);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return devices;
}

/** The languages the models are graded for: the spoken languages, else the system's. */
export function gradingLanguages(spoken: string[] | undefined): string[] {
  return spoken && spoken.length > 0 ? spoken : systemLanguages();
}

export function useOffering(languages?: string[], script?: string): ModelOffering {
  const devices = useGpuDevices();
  const models = useModels((s) => s.models);
  const unrunnable = useModels((s) => s.unrunnable);
  const spoken = useSettingsStore((s) => s.settings?.spoken_languages);
  const storedScript = useSettingsStore((s) => s.settings?.chinese_script);
  const accelerator = useSettingsStore((s) => s.settings?.transcribe_accelerator);
  const langs = languages ?? gradingLanguages(spoken);
  const key = langs.join("\u0000");
  const chosenScript = script ?? storedScript;
  return useMemo(
    () =>
      makeOffering(catalog(), {
        languages: langs,
        script: chosenScript,
        models,
        devices,
        accelerator,
        runs: (info) => !unrunnable.has(info.id),
      }),
    // langs is keyed by its contents.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key, chosenScript, models, devices, accelerator, unrunnable],
  );
}
