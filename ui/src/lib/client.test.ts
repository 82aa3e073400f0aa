// The generated command client over the page channel: the catalog's shape,
// the three reply forms, and the event plumbing.
import { describe, expect, it, vi } from "vitest";

import { StandIn, settle } from "../test/standIn";
import { commandCatalog, commands, events } from "./bindings/client";
import { once, subscription } from "./ipc";

describe("the command client", () => {
  it("has one function per catalog command, in catalog order", () => {
    expect(commandCatalog).toHaveLength(154);
    expect(commandCatalog.filter((c) => c.asynchronous)).toHaveLength(42);
    expect(commandCatalog.filter((c) => !c.asynchronous)).toHaveLength(112);
    expect(commandCatalog[0]?.name).toBe("change_binding");
    expect(commandCatalog.at(-1)?.name).toBe("dismiss_overlay_notice");
    expect(Object.keys(commands)).toEqual(commandCatalog.map((c) => c.key));
    const plainOnes = commandCatalog.filter((c) => c.form === "plain").map((c) => c.name);
    expect(plainOnes.sort()).toEqual(
      [
        "quib_consent_state", "get_quib_stats", "get_auto_learn_records", "get_available_typing_tools",
        "get_keyboard_implementation", "get_available_accelerators", "get_secure_input_status", "is_portable",
        "is_update_checks_locked", "check_apple_intelligence_available", "is_language_detector_downloaded",
        "get_retired_models", "get_unrunnable_models", "get_windows_microphone_permission_status", "check_custom_sounds", "is_recording",
        "get_language_status", "get_active_notices",
      ].sort(),
    );
    expect(commandCatalog.filter((c) => c.form === "nothing").map((c) => c.name).sort()).toEqual(
      [
        "quib_cloud_cancel_login", "cancel_operation", "play_test_sound", "set_model_unload_timeout",
        "retry_history_entry_transcription", "cancel_history_entry_transcription", "dismiss_notice",
        "dismiss_overlay_notice",
      ].sort(),
    );
  });

  it.each([
    ["changePostProcessApiKeySetting", ["openai", "sk-1"], "change_post_process_api_key_setting", { providerId: "openai", apiKey: "sk-1" }],
    ["getHistoryEntries", [null, 30], "get_history_entries", { cursor: null, limit: 30 }],
    ["startVeltoKeysRecording", ["transcribe"], "start_velto_keys_recording", { bindingId: "transcribe" }],
    ["getAppSettings", [], "get_app_settings", {}],
    ["updateMicrophoneMode", [true], "update_microphone_mode", { alwaysOn: true }],
  ] as const)("%s sends its arguments under their keys", async (fn, args, wire, sent) => {
    const standIn = new StandIn({ [wire]: null }).install();
    await (commands[fn] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(standIn.calls).toEqual([{ cmd: wire, args: sent }]);
  });

  it("answers fallible commands with an envelope and never rejects for the command's error", async () => {
    new StandIn({ change_binding: { error: "Binding cannot be empty" }, get_app_dir_path: "/data" }).install();
    await expect(commands.changeBinding("transcribe", "")).resolves.toEqual({
      status: "error",
      error: "Binding cannot be empty",
    });
    await expect(commands.getAppDirPath()).resolves.toEqual({ status: "ok", data: "/data" });
  });

  it("rethrows a programming error of the page instead of wrapping it", async () => {
    await expect(commands.getAppSettings()).rejects.toThrow("the command channel is not available");
  });

  it("lets plain commands reject and resolves commands without a value to nothing", async () => {
    const standIn = new StandIn({ is_portable: { error: "broken" }, cancel_operation: "ignored" }).install();
    await expect(commands.isPortable()).rejects.toBe("broken");
    await expect(commands.cancelOperation()).resolves.toBeUndefined();
    expect(standIn.called("cancel_operation")).toHaveLength(1);
  });
});

describe("events", () => {
  it("deliver typed payloads to their listeners", async () => {
    const standIn = new StandIn().install();
    const seen: string[] = [];
    await events.recordingStateEvent.listen(({ payload }) => seen.push(payload.phase));
    standIn.emit("recording-state-event", { phase: "started" });
    standIn.emit("recording-state-event", { phase: "stopped" });
    expect(seen).toEqual(["started", "stopped"]);
  });

  it("once delivers exactly one event even when two arrive back to back", async () => {
    const standIn = new StandIn().install();
    const handler = vi.fn();
    await once("hide-overlay", handler);
    standIn.emit("hide-overlay", null);
    standIn.emit("hide-overlay", null);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(standIn.listenerCount("hide-overlay")).toBe(0);
  });

  it("a subscription ended before it resolved is removed once it resolves", async () => {
    const standIn = new StandIn().install();
    let resolve!: () => void;
    const gate = new Promise<void>((r) => (resolve = r));
    const original = standIn.listen.bind(standIn);
    standIn.listen = async (event, handler) => {
      await gate;
      return original(event, handler);
    };
    const end = subscription(standIn.listen("mic-level", () => undefined));
    end();
    resolve();
    await settle();
    expect(standIn.listenerCount("mic-level")).toBe(0);
  });
});
