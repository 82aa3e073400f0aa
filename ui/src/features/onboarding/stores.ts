// The two stores of the full-window screens. The onboarding store carries
// the spoken languages, the Chinese script and the model choices across
// screens and restarts ("velto.onboarding"); the first-run store keeps the
// flow's step and role, and whether the microphone access step counts among
// its steps ("quib.onboarding"), so a user who quits midway resumes where
// they were, with the same steps. Unreadable stored values fall back field by
// field; storage failures are ignored.
import { create } from "zustand";

import { normalizeLanguage } from "../../lib/models/catalog";
import { systemLanguages } from "../../lib/models/systemLanguages";

export type Script = "zh-Hans" | "zh-Hant" | "zh-HK";
export const SCRIPTS: readonly Script[] = ["zh-Hans", "zh-Hant", "zh-HK"];

type OnboardingFields = {
  languages: string[];
  script: Script;
  modelId: string | null;
  extraModelId: string | null;
  downloadId: string | null;
};

const ONBOARDING_KEY = "velto.onboarding";
const FIRST_RUN_KEY = "quib.onboarding";

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the state lives on in the page.
  }
}

type SystemLanguages = { chinese_script?: unknown };

export function defaultScript(): Script {
  const placed = (window as unknown as { __VELTO_SYSTEM_LANGUAGES__?: SystemLanguages }).__VELTO_SYSTEM_LANGUAGES__;
  const mapped: Record<string, Script> = { simplified: "zh-Hans", traditional_tw: "zh-Hant", traditional_hk: "zh-HK" };
  const fromSystem = typeof placed?.chinese_script === "string" ? mapped[placed.chinese_script] : undefined;
  if (fromSystem) return fromSystem;
  const browser = (navigator.language ?? "").toLowerCase();
  if (browser.includes("hk") || browser.includes("mo")) return "zh-HK";
  if (browser.includes("tw") || browser.includes("hant")) return "zh-Hant";
  return "zh-Hans";
}

function defaults(): OnboardingFields {
  return {
    languages: systemLanguages().map(normalizeLanguage),
    script: defaultScript(),
    modelId: null,
    extraModelId: null,
    downloadId: null,
  };
}

const idOrNull = (v: unknown, fallback: string | null) => (v === null || typeof v === "string" ? v : fallback);

function loadOnboarding(): OnboardingFields {
  const d = defaults();
  const stored = readJson(ONBOARDING_KEY);
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return d;
  const s = stored as Record<string, unknown>;
  return {
    languages: Array.isArray(s.languages) && s.languages.every((l) => typeof l === "string") ? (s.languages as string[]) : d.languages,
    script: SCRIPTS.includes(s.script as Script) ? (s.script as Script) : d.script,
    modelId: idOrNull(s.modelId, d.modelId),
    extraModelId: idOrNull(s.extraModelId, d.extraModelId),
    downloadId: idOrNull(s.downloadId, d.downloadId),
  };
}

type OnboardingStore = OnboardingFields & {
  downloadFailed: boolean;
  set: (fields: Partial<OnboardingFields> & { downloadFailed?: boolean }) => void;
  reset: () => void;
  clear: () => void;
};

export const useOnboarding = create<OnboardingStore>()((set, get) => {
  const persist = () => {
    const { languages, script, modelId, extraModelId, downloadId } = get();
    writeJson(ONBOARDING_KEY, { languages, script, modelId, extraModelId, downloadId });
  };
  return {
    ...loadOnboarding(),
    downloadFailed: false,
    set: (fields) => {
      set(fields);
      persist();
    },
    // Starts again from the stored state.
    reset: () => set({ ...loadOnboarding(), downloadFailed: false }),
    clear: () => {
      try {
        localStorage.removeItem(ONBOARDING_KEY);
      } catch {
        // ignored
      }
      set({ ...defaults(), downloadFailed: false });
    },
  };
});

export const STEPS = ["welcome", "language", "consent", "role", "setup", "privacy", "permissions", "warmup", "practice", "ai", "done"] as const;
export type Step = (typeof STEPS)[number];
export const ROLES = ["teacher", "student", "other"] as const;
export type Role = (typeof ROLES)[number];

type FirstRunFields = {
  step: Step;
  role: Role | null;
  /**
   * The microphone access step counts among the flow's steps: once access
   * was found missing or the step was shown, for the rest of the first run,
   * even when access is granted later.
   */
  permissionCounted: boolean;
};

const FIRST_RUN_START: FirstRunFields = { step: "welcome", role: null, permissionCounted: false };

function loadFirstRun(): FirstRunFields {
  const stored = readJson(FIRST_RUN_KEY);
  if (typeof stored !== "object" || stored === null) return { ...FIRST_RUN_START };
  const s = stored as Record<string, unknown>;
  return {
    step: STEPS.includes(s.step as Step) ? (s.step as Step) : "welcome",
    role: ROLES.includes(s.role as Role) ? (s.role as Role) : null,
    permissionCounted: s.permissionCounted === true,
  };
}

type FirstRunStore = FirstRunFields & {
  set: (fields: Partial<FirstRunFields>) => void;
  reset: () => void;
  clear: () => void;
};

export const useFirstRun = create<FirstRunStore>()((set, get) => ({
  ...loadFirstRun(),
  set: (fields) => {
    set(fields);
    const { step, role, permissionCounted } = get();
    writeJson(FIRST_RUN_KEY, { step, role, permissionCounted });
  },
  reset: () => set({ ...FIRST_RUN_START }),
  clear: () => {
    try {
      localStorage.removeItem(FIRST_RUN_KEY);
    } catch {
      // ignored
    }
    set({ ...FIRST_RUN_START });
  },
}));

/** The `chinese_script` setting of a script. */
export const SCRIPT_SETTING: Record<Script, "simplified" | "traditional_tw" | "traditional_hk"> = {
  "zh-Hans": "simplified",
  "zh-Hant": "traditional_tw",
  "zh-HK": "traditional_hk",
};
