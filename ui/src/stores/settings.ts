// The settings as the program last reported them, the defaults, the device
// lists and the update-check lock; every change goes through a command.
//
// A change shows at once and is undone when its command fails: a rejected
// call or an error reply puts the key's previous value back and raises the
// command's error text as a toast. This holds for every setting, so no
// control can show a value the program refused.
import { useEffect } from "react";
import { create } from "zustand";

import { commands } from "../lib/bindings/client";
import type { AppSettings, AudioDevice } from "../lib/bindings/records";
import { listen, type Result } from "../lib/ipc";
import { notify } from "./notices";

export type SettingKey = keyof AppSettings;
type Setter = (value: never) => Promise<Result<unknown, string> | void>;

const toDevice = (v: string | null | undefined) => (v === "Default" || v == null ? "default" : v);

// The command that changes each setting.
const SETTERS: Partial<Record<SettingKey, Setter>> = {
  always_on_microphone: (v: boolean) => commands.updateMicrophoneMode(v),
  audio_feedback: (v: boolean) => commands.changeAudioFeedbackSetting(v),
  audio_feedback_volume: (v: number) => commands.changeAudioFeedbackVolumeSetting(v),
  sound_theme: (v: string) => commands.changeSoundThemeSetting(v),
  start_hidden: (v: boolean) => commands.changeStartHiddenSetting(v),
  autostart_enabled: (v: boolean) => commands.changeAutostartSetting(v),
  spoken_languages: (v: string[]) => commands.changeSpokenLanguagesSetting(v),
  update_checks_enabled: (v: boolean) => commands.changeUpdateChecksSetting(v),
  show_whats_new_on_update: (v: boolean) => commands.changeShowWhatsNewOnUpdateSetting(v),
  whats_new_last_seen_version: (v: string) => commands.changeWhatsNewLastSeenVersionSetting(v),
  shortcut_activation: (v: NonNullable<AppSettings["shortcut_activation"]>) =>
    commands.changeShortcutActivationSetting(v),
  hold_threshold_ms: (v: number) => commands.changeHoldThresholdMsSetting(v),
  selected_microphone: (v: string | null) => commands.setSelectedMicrophone(toDevice(v)),
  selected_channel: (v: number | null | undefined) => commands.setSelectedChannel(v ?? null),
  clamshell_microphone: (v: string | null) => commands.setClamshellMicrophone(v === "Default" ? "default" : (v ?? "default")),
  selected_output_device: (v: string | null) => commands.setSelectedOutputDevice(toDevice(v)),
  recording_retention_period: (v: string) => commands.updateRecordingRetentionPeriod(v),
  translate_to_english: (v: boolean) => commands.changeTranslateToEnglishSetting(v),
  selected_language: (v: string) => commands.changeSelectedLanguageSetting(v),
  overlay_position: (v: string) => commands.changeOverlayPositionSetting(v),
  debug_mode: (v: boolean) => commands.changeDebugModeSetting(v),
  custom_words: (v: string[]) => commands.updateCustomWords(v),
  word_correction_threshold: (v: number) => commands.changeWordCorrectionThresholdSetting(v),
  auto_learn_enabled: (v: boolean) => commands.changeAutoLearnEnabledSetting(v),
  auto_learn_threshold: (v: number) => commands.changeAutoLearnThresholdSetting(v),
  format_by_app: (v: boolean) => commands.changeFormatByAppSetting(v),
  paste_delay_ms: (v: number) => commands.changePasteDelayMsSetting(v),
  paste_delay_after_ms: (v: number) => commands.changePasteDelayAfterMsSetting(v),
  reliable_paste: (v: boolean) => commands.changeReliablePasteSetting(v),
  paste_method: (v: string) => commands.changePasteMethodSetting(v),
  typing_tool: (v: string) => commands.changeTypingToolSetting(v),
  external_script_path: (v: string | null) => commands.changeExternalScriptPathSetting(v),
  clipboard_handling: (v: string) => commands.changeClipboardHandlingSetting(v),
  auto_submit: (v: boolean) => commands.changeAutoSubmitSetting(v),
  auto_submit_key: (v: string) => commands.changeAutoSubmitKeySetting(v),
  history_limit: (v: number) => commands.updateHistoryLimit(v),
  post_process_enabled: (v: boolean) => commands.changePostProcessEnabledSetting(v),
  post_process_selected_prompt_id: (v: string) => commands.setPostProcessSelectedPrompt(v),
  mute_while_recording: (v: boolean) => commands.changeMuteWhileRecordingSetting(v),
  append_trailing_space: (v: boolean) => commands.changeAppendTrailingSpaceSetting(v),
  log_level: (v: NonNullable<AppSettings["log_level"]>) => commands.setLogLevel(v),
  app_language: (v: string) => commands.changeAppLanguageSetting(v),
  theme: (v: string) => commands.changeThemeSetting(v),
  experimental_enabled: (v: boolean) => commands.changeExperimentalEnabledSetting(v),
  lazy_stream_close: (v: boolean) => commands.changeLazyStreamCloseSetting(v),
  airpods_mode: (v: boolean) => commands.changeAirpodsModeSetting(v),
  overlay_style: (v: string) => commands.changeOverlayStyleSetting(v),
  vad_enabled: (v: boolean) => commands.changeVadEnabledSetting(v),
  long_form_chunking: (v: boolean) => commands.changeLongFormChunkingSetting(v),
  vad_backend: (v: NonNullable<AppSettings["vad_backend"]>) => commands.changeVadBackendSetting(v),
  filler_word_removal_enabled: (v: boolean) => commands.changeFillerWordRemovalEnabledSetting(v),
  chinese_script: (v: NonNullable<AppSettings["chinese_script"]>) => commands.changeChineseScriptSetting(v),
  show_tray_icon: (v: boolean) => commands.changeShowTrayIconSetting(v),
  transcribe_accelerator: (v: NonNullable<AppSettings["transcribe_accelerator"]>) =>
    commands.changeTranscribeAcceleratorSetting(v),
  transcribe_gpu_device: (v: string | null) => commands.changeTranscribeGpuDevice(v),
  extra_recording_buffer_ms: (v: number) => commands.changeExtraRecordingBufferSetting(v),
  language_detection: (v: NonNullable<AppSettings["language_detection"]>) => commands.changeLanguageDetectionSetting(v),
  language_detection_window_secs: (v: number) => commands.changeLanguageDetectionWindowSetting(v),
};

/** The settings keys that have a command of their own. */
export const SETTING_KEYS = Object.keys(SETTERS) as SettingKey[];

// Keys changed only through their own commands.
const OWN_COMMANDS: readonly SettingKey[] = ["bindings", "selected_model"];

const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

function normalised(s: AppSettings): AppSettings {
  return {
    ...s,
    always_on_microphone: s.always_on_microphone ?? false,
    selected_microphone: s.selected_microphone ?? "Default",
    clamshell_microphone: s.clamshell_microphone ?? "Default",
    selected_output_device: s.selected_output_device ?? "Default",
  };
}

function devices(list: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...list.filter((d) => d.name !== "Default" && d.name !== "default")];
}

function isError(reply: unknown): reply is { status: "error"; error: unknown } {
  return typeof reply === "object" && reply !== null && (reply as { status?: unknown }).status === "error";
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

type SettingsState = {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  updateChecksLocked: boolean | null;
  initialized: boolean;
  initialize: () => Promise<void>;
  refreshSettings: () => Promise<void>;
  refreshAudioDevices: () => Promise<void>;
  refreshOutputDevices: () => Promise<void>;
  loadDefaultSettings: () => Promise<void>;
  loadUpdateChecksLocked: () => Promise<void>;
  updateSetting: <K extends SettingKey>(key: K, value: AppSettings[K]) => Promise<void>;
  resetSetting: (key: SettingKey) => Promise<void>;
  getSetting: <K extends SettingKey>(key: K) => AppSettings[K] | undefined;
  isUpdatingKey: (key: string) => boolean;
  updateBinding: (id: string, binding: string) => Promise<void>;
  resetBinding: (id: string) => Promise<void>;
  /** Records a value a command of its own has already stored (no command is sent). */
  recordSetting: <K extends SettingKey>(key: K, value: AppSettings[K]) => void;
};

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const mark = (key: string, on: boolean) =>
    set((s) => {
      const isUpdating = { ...s.isUpdating };
      if (on) isUpdating[key] = true;
      else delete isUpdating[key];
      return { isUpdating };
    });
  // A device list: the default entry, then every reported device not named
  // "Default"; only the default entry when the list cannot be read.
  const loadDevices = async (
    read: () => Promise<Result<AudioDevice[], string>>,
    field: "audioDevices" | "outputDevices",
  ) => {
    try {
      const reply = await read();
      set({ [field]: reply.status === "ok" ? devices(reply.data) : [DEFAULT_DEVICE] });
    } catch {
      set({ [field]: [DEFAULT_DEVICE] });
    }
  };
  const put = <K extends SettingKey>(key: K, value: AppSettings[K] | undefined) =>
    set((s) => (s.settings ? { settings: { ...s.settings, [key]: value } } : {}));

  return {
    settings: null,
    defaultSettings: null,
    isLoading: true,
    isUpdating: {},
    audioDevices: [DEFAULT_DEVICE],
    outputDevices: [DEFAULT_DEVICE],
    updateChecksLocked: null,
    initialized: false,

    initialize: async () => {
      if (get().initialized) return;
      set({ initialized: true });
      await Promise.all([get().loadDefaultSettings(), get().refreshSettings(), get().loadUpdateChecksLocked()]);
      try {
        await listen("model-state-changed", () => void get().refreshSettings());
        await listen<{ setting?: string }>("settings-changed", ({ payload }) => {
          void get().refreshSettings();
          if (payload?.setting === "selected_microphone") void get().refreshAudioDevices();
        });
      } catch (e) {
        console.error("Failed to listen for settings changes:", e);
      }
    },

    refreshSettings: async () => {
      try {
        const reply = await commands.getAppSettings();
        if (reply.status !== "ok") throw reply.error;
        set({ settings: normalised(reply.data), isLoading: false });
      } catch (e) {
        console.error("Failed to load settings:", e);
        set({ isLoading: false });
      }
    },

    refreshAudioDevices: () => loadDevices(commands.getAvailableMicrophones, "audioDevices"),

    refreshOutputDevices: () => loadDevices(commands.getAvailableOutputDevices, "outputDevices"),

    loadDefaultSettings: async () => {
      try {
        const reply = await commands.getDefaultSettings();
        if (reply.status === "ok") set({ defaultSettings: reply.data });
        else console.error("Failed to load default settings:", reply.error);
      } catch (e) {
        console.error("Failed to load default settings:", e);
      }
    },

    loadUpdateChecksLocked: async () => {
      try {
        set({ updateChecksLocked: await commands.isUpdateChecksLocked() });
      } catch {
        set({ updateChecksLocked: false });
      }
    },

    updateSetting: async (key, value) => {
      const previous = get().settings?.[key];
      mark(key, true);
      put(key, value);
      try {
        const setter = SETTERS[key];
        if (!setter) {
          if (!OWN_COMMANDS.includes(key)) console.warn(`No handler for setting: ${key}`);
          return;
        }
        const reply = await setter(value as never);
        if (isError(reply)) throw reply.error;
      } catch (e) {
        console.error(`Failed to update setting ${key}:`, e);
        put(key, previous);
        notify({ title: message(e), level: "error" });
      } finally {
        mark(key, false);
      }
    },

    resetSetting: async (key) => {
      const defaults = get().defaultSettings;
      if (defaults && defaults[key] !== undefined) await get().updateSetting(key, defaults[key]);
    },

    getSetting: (key) => get().settings?.[key],

    isUpdatingKey: (key) => get().isUpdating[key] === true,

    updateBinding: async (id, binding) => {
      const key = `binding_${id}`;
      const previous = get().settings?.bindings?.[id]?.current_binding;
      const write = (current: string) =>
        set((s) => {
          const old = s.settings?.bindings?.[id];
          if (!s.settings || !old) return {};
          return { settings: { ...s.settings, bindings: { ...s.settings.bindings, [id]: { ...old, current_binding: current } } } };
        });
      mark(key, true);
      write(binding);
      try {
        const reply = await commands.changeBinding(id, binding);
        if (reply.status !== "ok") throw new Error(String(reply.error));
        if (!reply.data.success) throw new Error(reply.data.error ?? "Failed to update binding");
      } catch (e) {
        console.error(`Failed to update binding ${id}:`, e);
        if (previous !== undefined) write(previous);
        throw e;
      } finally {
        mark(key, false);
      }
    },

    recordSetting: (key, value) => put(key, value),

    resetBinding: async (id) => {
      const key = `binding_${id}`;
      mark(key, true);
      try {
        const reply = await commands.resetBinding(id);
        if (reply.status !== "ok") console.error(`Failed to reset binding ${id}:`, reply.error);
        await get().refreshSettings();
      } catch (e) {
        console.error(`Failed to reset binding ${id}:`, e);
      } finally {
        mark(key, false);
      }
    },
  };
});

/** The settings for a view; starts loading them on first use. */
export function useSettings() {
  const state = useSettingsStore();
  useEffect(() => {
    if (state.isLoading && !state.initialized) void state.initialize();
  }, [state.isLoading, state.initialized, state]);
  return {
    settings: state.settings,
    isLoading: state.isLoading,
    isUpdating: state.isUpdatingKey,
    audioDevices: state.audioDevices,
    outputDevices: state.outputDevices,
    audioFeedbackEnabled: state.settings?.audio_feedback ?? false,
    updateChecksLocked: state.updateChecksLocked,
    updateSetting: state.updateSetting,
    resetSetting: state.resetSetting,
    getSetting: state.getSetting,
    updateBinding: state.updateBinding,
    resetBinding: state.resetBinding,
    recordSetting: state.recordSetting,
    refreshSettings: state.refreshSettings,
    refreshAudioDevices: state.refreshAudioDevices,
    refreshOutputDevices: state.refreshOutputDevices,
  };
}
