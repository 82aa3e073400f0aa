// The stores against a stand-in program: optimistic settings that roll back
// on any refusal, the notices' merging of events and replies, the models'
// downloading set.
import { beforeEach, describe, expect, it } from "vitest";

import { StandIn, settle } from "../test/standIn";
import { useModels } from "./models";
import { useNotices } from "./notices";
import { SETTING_KEYS, useSettingsStore } from "./settings";

const settings = {
  audio_feedback: false,
  auto_submit_key: "enter",
  update_checks_enabled: true,
  selected_microphone: null,
  bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "alt+space", current_binding: "alt+space" } },
};

beforeEach(() => {
  useSettingsStore.setState({ settings: null, isLoading: true, isUpdating: {}, initialized: false });
  useNotices.setState({ notices: [], local: [], toasts: [], panelOpen: false, initialized: false });
  useModels.setState({ models: [], downloadingModels: new Set(), downloadProgress: new Map(), initialized: false, error: null });
});

describe("settings store", () => {
  it("has a command for the 58 settings keys", () => {
    expect(SETTING_KEYS).toHaveLength(58);
  });

  it.each([
    ["a refusal", { error: "Invalid auto submit key 'x'" }, "Invalid auto submit key 'x'"],
    ["an error reply of a locked setting", { error: "Update checks are disabled by system configuration (VELTO_DISABLE_UPDATER)" }, "Update checks are disabled by system configuration (VELTO_DISABLE_UPDATER)"],
  ])("rolls back and shows the error after %s", async (_case, reply, shown) => {
    new StandIn({
      get_app_settings: settings,
      change_auto_submit_key_setting: reply,
      change_update_checks_setting: reply,
    }).install();
    const store = useSettingsStore.getState();
    await store.refreshSettings();
    await Promise.all([store.updateSetting("auto_submit_key", "ctrl_enter"), store.updateSetting("update_checks_enabled", false)]);
    const s = useSettingsStore.getState();
    expect(s.settings?.auto_submit_key).toBe("enter");
    expect(s.settings?.update_checks_enabled).toBe(true);
    expect(s.isUpdating).toEqual({});
    expect(useNotices.getState().local.map((n) => n.title)).toEqual([shown]);
  });

  it("keeps an accepted value and sends device names as the program expects them", async () => {
    const standIn = new StandIn({ get_app_settings: settings, set_selected_microphone: null, set_selected_channel: null }).install();
    const store = useSettingsStore.getState();
    await store.refreshSettings();
    expect(useSettingsStore.getState().settings?.selected_microphone).toBe("Default");
    await store.updateSetting("selected_microphone", "Default");
    await store.updateSetting("selected_channel", undefined);
    expect(standIn.calls.slice(1)).toEqual([
      { cmd: "set_selected_microphone", args: { deviceName: "default" } },
      { cmd: "set_selected_channel", args: { channel: null } },
    ]);
    expect(useNotices.getState().local).toEqual([]);
  });

  it("restores a binding the program refused and passes the reason on", async () => {
    new StandIn({
      get_app_settings: settings,
      change_binding: { success: false, binding: null, error: "x" },
    }).install();
    const store = useSettingsStore.getState();
    await store.refreshSettings();
    await expect(store.updateBinding("transcribe", "ctrl+q")).rejects.toThrow("x");
    expect(useSettingsStore.getState().settings?.bindings?.transcribe?.current_binding).toBe("alt+space");
  });

  it("lists a device named Default only once", async () => {
    new StandIn({
      get_available_microphones: [
        { index: "0", name: "default", is_default: false },
        { index: "1", name: "USB Mic", is_default: false },
      ],
    }).install();
    await useSettingsStore.getState().refreshAudioDevices();
    expect(useSettingsStore.getState().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic"]);
  });
});

describe("notices store", () => {
  const paste = { code: "PasteFailed", level: "error", source: "dictation", detail: null } as const;

  it("shows one toast for the same title and detail, and keeps keyed notices when hiding", () => {
    const { notify, hide } = useNotices.getState();
    notify({ title: "A", detail: "d" });
    notify({ title: "A", detail: "d" });
    notify({ title: "B", key: "model-download:x" });
    expect(useNotices.getState().local.map((n) => n.id)).toEqual(["model-download:x", "A|d"]);
    expect(useNotices.getState().toasts).toEqual(["A|d", "model-download:x"]);
    hide();
    expect(useNotices.getState().local.map((n) => n.id)).toEqual(["model-download:x"]);
    expect(useNotices.getState().toasts).toEqual([]);
  });

  it("lets an event that arrives before the initial list win over it", async () => {
    let answer!: (v: unknown) => void;
    const standIn = new StandIn({ get_active_notices: () => new Promise((r) => (answer = r)) }).install();
    const started = useNotices.getState().initialize();
    await settle();
    standIn.emit("notices-changed", { notices: [paste], raised: paste });
    answer([]);
    await started;
    expect(useNotices.getState().notices).toEqual([paste]);
    expect(useNotices.getState().toasts).toEqual(["dictation"]);
  });
});

describe("models store", () => {
  it("keeps a download that started while the list was reloading", async () => {
    let answer!: (v: unknown) => void;
    new StandIn({
      get_available_models: () => new Promise((r) => (answer = r)),
      download_model: () => new Promise(() => undefined),
    }).install();
    const store = useModels.getState();
    const loading = store.loadModels();
    void store.downloadModel("small");
    answer([]);
    await loading;
    expect(useModels.getState().isModelDownloading("small")).toBe(true);
  });
});
