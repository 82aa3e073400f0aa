// The settings rows against a stand-in program: binding capture that rolls
// back a refused chord, the history limit written only when the field is
// left, a refused preference shown again as stored, the answer to an
// update check the user asked for (also when it fails), and an install that
// checks again and shows its download in percent.
import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import "../../lib/i18n";
import { StandIn, settle } from "../../test/standIn";
import { useNotices } from "../../stores/notices";
import { useSettingsStore } from "../../stores/settings";
import { useUpdateChecks, useUpdates } from "../../stores/updates";
import { UpdateControl } from "../../app/UpdateControl";
import { HistoryLimitRow } from "../history/HistoryLimitRow";
import { PreferencesTab } from "./PreferencesTab";
import { BindingRow } from "./ShortcutRows";

const transcribe = { id: "transcribe", name: "Transcribe", description: "", default_binding: "alt+space", current_binding: "alt+space" };
const base = {
  bindings: { transcribe },
  keyboard_implementation: "tauri",
  history_limit: 50,
  recording_retention_period: "preserve_limit",
  auto_submit: true,
  auto_submit_key: "enter",
  app_language: "",
};

beforeEach(() => {
  useSettingsStore.setState({ settings: null, isLoading: true, isUpdating: {}, initialized: false });
  useNotices.setState({ notices: [], local: [], toasts: [], panelOpen: false, initialized: false });
});

async function flush() {
  await act(async () => {
    await settle();
  });
}

async function withSettings(replies: Record<string, unknown>, settings: Record<string, unknown> = base) {
  const standIn = new StandIn({ get_app_settings: settings, ...replies }).install();
  await useSettingsStore.getState().refreshSettings();
  return standIn;
}

describe("binding capture", () => {
  it("restores the old chord and says why when the program refuses the new one", async () => {
    const standIn = await withSettings({
      suspend_all_bindings: null,
      resume_all_bindings: null,
      change_binding: { success: false, error: "x" },
    });
    const { container } = render(<BindingRow id="transcribe" />);
    await flush();
    const button = container.querySelector<HTMLButtonElement>("button.key-box")!;
    expect(button.textContent).toBe("Alt + Space");
    fireEvent.click(button);
    await flush();
    expect(standIn.called("suspend_all_bindings")).toHaveLength(1);
    expect(container.querySelector(".key-box.capturing")).not.toBeNull();
    fireEvent.keyDown(window, { key: "Control", code: "ControlLeft" });
    fireEvent.keyDown(window, { key: "k", code: "KeyK" });
    fireEvent.keyUp(window, { key: "k", code: "KeyK" });
    fireEvent.keyUp(window, { key: "Control", code: "ControlLeft" });
    await flush();
    expect(standIn.called("change_binding")).toHaveLength(1);
    expect(standIn.called("change_binding")[0].args.id).toBe("transcribe");
    expect(container.querySelector("button.key-box")?.textContent).toBe("Alt + Space");
    expect(useSettingsStore.getState().settings?.bindings?.transcribe?.current_binding).toBe("alt+space");
    expect(useNotices.getState().local.map((n) => n.title)).toEqual(["Failed to set shortcut: Error: x"]);
    // The suspension ends with the capture.
    expect(standIn.called("resume_all_bindings")).toHaveLength(1);
  });

  it("ends the suspension when the user presses outside the capture box", async () => {
    const standIn = await withSettings({ suspend_all_bindings: null, resume_all_bindings: null, change_binding: { success: true } });
    const { container } = render(<BindingRow id="transcribe" />);
    await flush();
    fireEvent.click(container.querySelector("button.key-box")!);
    await flush();
    fireEvent.mouseDown(document.body);
    await flush();
    expect(container.querySelector(".key-box.capturing")).toBeNull();
    expect(standIn.called("resume_all_bindings")).toHaveLength(1);
    expect(standIn.called("change_binding")).toHaveLength(0);
  });
});

describe("the history limit", () => {
  it.each([
    ["a negative number", "-3", 50],
    ["letters", "abc", 50],
    ["an empty field", "", 50],
  ])("sends nothing for %s and shows the stored value again", async (_case, typed, shown) => {
    const standIn = await withSettings({ update_history_limit: null });
    const { getByRole } = render(<HistoryLimitRow />);
    const field = getByRole("textbox") as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    await flush();
    expect(standIn.called("update_history_limit")).toEqual([]);
    expect(field.value).toBe(String(shown));
  });

  it("sends a larger limit only when the field is left, never per keystroke", async () => {
    const standIn = await withSettings({ update_history_limit: null });
    const { getByRole } = render(<HistoryLimitRow />);
    const field = getByRole("textbox") as HTMLInputElement;
    for (const text of ["2", "20", "200", "2000"]) fireEvent.change(field, { target: { value: text } });
    await flush();
    expect(standIn.called("update_history_limit")).toEqual([]);
    fireEvent.blur(field);
    await flush();
    expect(standIn.called("update_history_limit").map((c) => c.args)).toEqual([{ limit: 2000 }]);
  });

  it("holds a number past the maximum to it", async () => {
    const standIn = await withSettings({ update_history_limit: null });
    const { getByRole } = render(<HistoryLimitRow />);
    const field = getByRole("textbox") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "99999999" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    await flush();
    expect(standIn.called("update_history_limit").map((c) => c.args)).toEqual([{ limit: 10000 }]);
  });

  it("asks before a smaller limit deletes dictations, and sends nothing when cancelled", async () => {
    const standIn = await withSettings({ update_history_limit: null });
    const { getByRole, findByRole, queryByRole } = render(<HistoryLimitRow />);
    const field = getByRole("textbox") as HTMLInputElement;
    // Typing "30" over "50" passes through "3" without writing it.
    fireEvent.change(field, { target: { value: "3" } });
    fireEvent.change(field, { target: { value: "30" } });
    fireEvent.blur(field);
    await flush();
    expect(standIn.called("update_history_limit")).toEqual([]);
    const dialog = await findByRole("dialog");
    expect(dialog.textContent).toContain("The limit goes down to 30. Older dictations");
    fireEvent.click([...dialog.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!);
    await flush();
    expect(queryByRole("dialog")).toBeNull();
    expect(standIn.called("update_history_limit")).toEqual([]);
    expect(field.value).toBe("50");

    fireEvent.change(field, { target: { value: "30" } });
    fireEvent.blur(field);
    await flush();
    const again = await findByRole("dialog");
    const buttons = [...again.querySelectorAll("button")].filter((b) => b.textContent !== "Cancel" && !b.getAttribute("aria-label"));
    fireEvent.click(buttons[buttons.length - 1]);
    await flush();
    expect(standIn.called("update_history_limit").map((c) => c.args)).toEqual([{ limit: 30 }]);
    expect(useSettingsStore.getState().settings?.history_limit).toBe(30);
  });
});

describe("a refused preference", () => {
  it("shows the stored choice again with the program's reason", async () => {
    await withSettings({ change_auto_submit_key_setting: { error: "Invalid auto submit key 'ctrl_enter'" } });
    const { container } = render(<PreferencesTab onOpenModels={() => undefined} />);
    await flush();
    const button = container.querySelector<HTMLButtonElement>('.select-button[aria-label="Auto Submit"]')!;
    const row = button.closest<HTMLElement>(".select-menu")!;
    const before = button.textContent;
    fireEvent.click(button);
    await flush();
    const option = [...row!.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent?.includes("Ctrl"))!;
    fireEvent.click(option);
    await flush();
    expect(button.textContent).toBe(before);
    expect(useSettingsStore.getState().settings?.auto_submit_key).toBe("enter");
    expect(useNotices.getState().local.map((n) => n.title)).toContain("Invalid auto submit key 'ctrl_enter'");
  });

  it.each([
    ["a switch", "change_append_trailing_space_setting", "toggle"],
    ["the model unload time", "set_model_unload_timeout", "select"],
  ])("that cannot be saved shows %s as stored with the program's reason", async (_what, command, control) => {
    const reason = "The settings cannot be saved: cannot write /home/u/settings_store.json: No space left on device";
    await withSettings({ [command]: { error: reason } }, { ...base, append_trailing_space: false, model_unload_timeout: "never" });
    const { container } = render(<PreferencesTab onOpenModels={() => undefined} />);
    await flush();
    if (control === "toggle") {
      const row = [...container.querySelectorAll<HTMLElement>(".setting-row")].find((r) => r.textContent?.includes("Append Trailing Space"))!;
      const toggle = row.querySelector<HTMLElement>("[role=switch]")!;
      expect(toggle.getAttribute("aria-checked")).toBe("false");
      fireEvent.click(toggle);
      await flush();
      expect(toggle.getAttribute("aria-checked")).toBe("false");
      expect(useSettingsStore.getState().settings?.append_trailing_space).toBe(false);
    } else {
      const button = container.querySelector<HTMLButtonElement>('.select-button[aria-label="Unload Model"]')!;
      const before = button.textContent;
      fireEvent.click(button);
      await flush();
      const menu = button.closest<HTMLElement>(".select-menu")!;
      fireEvent.click([...menu.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent === "After 5 minutes")!);
      await flush();
      expect(button.textContent).toBe(before);
      expect(useSettingsStore.getState().settings?.model_unload_timeout).toBe("never");
    }
    expect(useNotices.getState().local.map((n) => n.title)).toContain(reason);
  });
});

// The update control with its checks running, the check answering `reply`;
// the page's first check has run.
async function checkingControl(reply: unknown) {
  const standIn = await withSettings(
    { is_update_checks_locked: false, "plugin:updater|check": reply },
    { ...base, update_checks_enabled: true },
  );
  useSettingsStore.setState({ updateChecksLocked: false });
  function Probe() {
    useUpdateChecks();
    return <UpdateControl />;
  }
  const { container } = render(<Probe />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  return { standIn, container };
}

describe("the update check on request", () => {
  it('shows "Up to date" for 3,000 ms after "check-for-updates" finds nothing', async () => {
    vi.useFakeTimers();
    try {
      const { standIn, container } = await checkingControl(null);
      expect(container.textContent).not.toContain("Up to date");
      await act(async () => {
        standIn.emit("check-for-updates", null);
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(standIn.called("plugin:updater|check")).toHaveLength(2);
      expect(container.textContent).toContain("Up to date");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_999);
      });
      expect(container.textContent).toContain("Up to date");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(container.textContent).not.toContain("Up to date");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the update control", () => {
  it('says "Couldn\'t check for updates" for 3,000 ms when a requested check fails', async () => {
    vi.useFakeTimers();
    try {
      const { standIn, container } = await checkingControl({ error: "network" });
      // The check at start failed quietly.
      expect(container.textContent).toContain("Check for updates");
      await act(async () => {
        standIn.emit("check-for-updates", null);
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(container.textContent).toContain("Couldn't check for updates");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(3_000);
      });
      expect(container.textContent).toContain("Check for updates");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["no update any more", null, []],
    ["an update", { rid: 7, version: "0.4.0" }, [{ rid: 7 }]],
  ])("installs without a downloaded package by checking again: %s", async (_case, found, installed) => {
    // The program's callback registry, so that the download reports its progress.
    const callbacks = new Map<number, (m: unknown) => void>();
    window.__VELTO_IPC__ = {
      transformCallback: (fn) => (callbacks.set(callbacks.size + 1, fn), callbacks.size),
      unregisterCallback: (id) => void callbacks.delete(id),
    };
    let finish: () => void = () => undefined;
    const standIn = await withSettings({
      is_portable: false,
      "plugin:updater|check": found,
      "plugin:process|restart": null,
      "plugin:updater|download_and_install": (args: Record<string, unknown>) => {
        const report = callbacks.get(Number(String(args.onEvent).split(":")[1]))!;
        report({ event: "Started", data: { contentLength: 1000 } });
        report({ event: "Progress", data: { chunkLength: 250 } });
        return new Promise<null>((resolve) => (finish = () => resolve(null)));
      },
    });
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    try {
      useUpdates.setState({ available: { rid: 1, version: "0.4.0" }, installing: false, progress: 0 });
      useSettingsStore.setState({ updateChecksLocked: false, settings: { ...base, update_checks_enabled: true } as never });
      const { container } = render(<UpdateControl />);
      let done!: Promise<void>;
      await act(async () => {
        done = useUpdates.getState().install();
        await settle();
      });
      expect(standIn.called("plugin:updater|check")).toHaveLength(1);
      if (found === null) {
        await act(async () => done);
        expect(log).toHaveBeenCalledWith("No update available during install attempt");
      } else {
        expect(container.textContent).toContain("Downloading...  25%");
        await act(async () => {
          finish();
          await done;
        });
        expect(standIn.called("plugin:process|restart")).toHaveLength(1);
      }
      expect(standIn.called("plugin:updater|download_and_install").map((c) => ({ rid: c.args.rid }))).toEqual(installed);
      expect(callbacks.size).toBe(0);
    } finally {
      log.mockRestore();
      delete window.__VELTO_IPC__;
    }
  });
});
