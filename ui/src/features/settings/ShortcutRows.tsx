// The shortcut rows of the Preferences tab and the "Shortcut Behavior"
// select. A click on a row's key box starts binding capture: with the
// program's own keyboard hook (velto_keys) the hook observes the keys and
// reports them as "velto-keys-event"; otherwise the page names the keys it
// sees while the program holds every registered shortcut back. Exactly one
// suspension is held while a row captures, and it always ends: on commit,
// on a press outside the capture box, or when the row goes away.
//
// One capture at a time on the page: while a row is starting or holds its
// suspension, a click on another row's key box does nothing; a row whose
// suspension is still being ended (the press outside the box that the click
// on another row begins with) is waited for, so the program always sees the
// stop before the next start.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { ResetButton } from "../../components/settings/ResetButton";
import { SelectMenu } from "../../components/settings/SelectMenu";
import { SettingRow } from "../../components/settings/SettingRow";
import { commands } from "../../lib/bindings/client";
import type { ShortcutActivation } from "../../lib/bindings/records";
import { listen, subscription } from "../../lib/ipc";
import { bindingDisplay, chordBinding, keyName } from "../../lib/keys";
import { notify } from "../../stores/notices";
import { useSettings } from "../../stores/settings";

export const BINDING_IDS = ["transcribe", "transcribe_with_post_process", "cancel"] as const;

type Suspension = "none" | "hook" | "suspended";

type KeysEvent = { modifiers?: string[] | null; key?: string | null; is_key_down?: boolean; hotkey_string?: string | null };

// The row that is starting a capture or holds a suspension, and the end of
// the suspension given back last.
const captureSlot: { owner: object | null; ending: Promise<void> } = { owner: null, ending: Promise.resolve() };

export function BindingRow({ id }: { id: string }) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateBinding, resetBinding } = useSettings();
  const [capturing, setCapturing] = useState(false);
  const [partial, setPartial] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const suspension = useRef<Suspension>("none");
  const starting = useRef(false);
  const me = useRef({});
  const mounted = useRef(true);
  // The native hook's candidates and the page's keys of the chord.
  const capture = useRef({ full: "", modifierOnly: "", done: false, pressed: [] as string[], held: new Set<string>() });

  const endSuspension = useCallback(async () => {
    const held = suspension.current;
    suspension.current = "none";
    const ended = (async () => {
      try {
        if (held === "hook") {
          const r = await commands.stopVeltoKeysRecording();
          if (r.status === "error") console.error("Failed to stop key recording:", r.error);
        } else if (held === "suspended") {
          const r = await commands.resumeAllBindings();
          if (r.status === "error") console.error("Failed to resume shortcuts:", r.error);
        }
      } catch (e) {
        console.error("Failed to end the shortcut suspension:", e);
      }
    })();
    // Given back at once: the next row's start waits for `ended` first.
    if (captureSlot.owner === me.current && held !== "none") {
      captureSlot.owner = null;
      captureSlot.ending = ended;
    }
    await ended;
  }, []);

  const finish = useCallback(() => {
    setCapturing(false);
    setPartial("");
    void endSuspension();
  }, [endSuspension]);

  const commit = useCallback(
    async (binding: string) => {
      capture.current.done = true;
      try {
        await updateBinding(id, binding);
      } catch (e) {
        notify({ title: t("settings.general.shortcut.errors.set", { error: String(e) }), level: "error" });
      }
      finish();
    },
    [id, updateBinding, finish, t],
  );

  const start = async () => {
    if (suspension.current !== "none" || starting.current || capturing || captureSlot.owner !== null) return;
    captureSlot.owner = me.current;
    starting.current = true;
    try {
      await captureSlot.ending;
      if (settings?.keyboard_implementation === "velto_keys") {
        const r = await commands.startVeltoKeysRecording(id);
        if (r.status === "error") {
          notify({ title: t("settings.general.shortcut.errors.set", { error: r.error }), level: "error" });
          return;
        }
        suspension.current = "hook";
      } else {
        try {
          const r = await commands.suspendAllBindings();
          if (r.status === "error") console.error("Failed to suspend shortcuts:", r.error);
        } catch (e) {
          console.error("Failed to suspend shortcuts:", e);
        }
        suspension.current = "suspended";
      }
      // The row went away while the program started: nothing will end it.
      if (!mounted.current) {
        void endSuspension();
        return;
      }
      capture.current = { full: "", modifierOnly: "", done: false, pressed: [], held: new Set() };
      setPartial("");
      setCapturing(true);
    } finally {
      starting.current = false;
      // A start that did not take leaves the page free for the next one.
      if (suspension.current === "none" && captureSlot.owner === me.current) captureSlot.owner = null;
    }
  };

  // The keys while capturing: named by the page, or only kept from the page
  // while the hook names them (so Escape, for one, stays a key to capture).
  useEffect(() => {
    if (!capturing) return;
    const byPage = suspension.current === "suspended";
    const onDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const c = capture.current;
      if (!byPage || c.done) return;
      const name = keyName(e);
      c.held.add(name);
      if (!c.pressed.includes(name)) c.pressed = [...c.pressed, name];
      setPartial(c.pressed.join("+"));
    };
    const onUp = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const c = capture.current;
      if (!byPage || c.done) return;
      c.held.delete(keyName(e));
      if (c.held.size === 0 && c.pressed.length > 0) void commit(chordBinding(c.pressed));
    };
    const onPress = (e: PointerEvent | MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node) && !capture.current.done) {
        capture.current.done = true;
        finish();
      }
    };
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("mousedown", onPress, true);
    const off = byPage
      ? () => undefined
      : subscription(
          listen<KeysEvent>("velto-keys-event", ({ payload }) => {
            const c = capture.current;
            if (c.done || !payload) return;
            const hotkey = payload.hotkey_string ?? "";
            const key = payload.key ?? "";
            if (payload.is_key_down) {
              if (hotkey === "") return;
              if (key !== "") c.full = hotkey;
              else c.modifierOnly = hotkey;
              setPartial(hotkey);
            } else if (key !== "") {
              const text = c.full || hotkey;
              if (text !== "") void commit(text);
            } else if ((payload.modifiers?.length ?? 0) === 0 && c.full === "" && c.modifierOnly !== "") {
              void commit(c.modifierOnly);
            }
          }),
        );
    return () => {
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("mousedown", onPress, true);
      off();
    };
  }, [capturing, commit, finish]);

  // Leaving the view ends a suspension that is still held.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      void endSuspension();
    };
  }, [endSuspension]);

  const heading = t("settings.general.shortcut.title");
  const headingDescription = t("settings.general.shortcut.description");
  if (isLoading || !settings)
    return (
      <SettingRow title={heading} description={headingDescription}>
        <span className="row-note">{t("settings.general.shortcut.loading")}</span>
      </SettingRow>
    );
  const bindings = settings.bindings ?? {};
  if (Object.keys(bindings).length === 0)
    return (
      <SettingRow title={heading} description={headingDescription}>
        <span className="row-note">{t("settings.general.shortcut.none")}</span>
      </SettingRow>
    );
  const binding = bindings[id];
  if (!binding)
    return (
      <SettingRow title={heading} description={t("settings.general.shortcut.notFound")}>
        <span className="row-note">{t("settings.general.shortcut.none")}</span>
      </SettingRow>
    );

  const title = t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: binding.name });
  const description = t(`settings.general.shortcut.bindings.${id}.description`, { defaultValue: binding.description });
  return (
    <SettingRow title={title} description={description}>
      <div className="binding-control" data-binding={id}>
        {capturing ? (
          <div ref={box} className="key-box capturing" aria-live="polite">
            {partial ? bindingDisplay(partial) : t("settings.general.shortcut.pressKeys")}
          </div>
        ) : (
          <button type="button" className="key-box" onClick={() => void start()}>
            {bindingDisplay(binding.current_binding)}
          </button>
        )}
        <ResetButton
          onClick={() => void resetBinding(id)}
          disabled={isUpdating(`binding_${id}`)}
          label={t("common.resetSetting", { setting: title })}
        />
      </div>
    </SettingRow>
  );
}

const ACTIVATIONS: readonly { value: ShortcutActivation; label: string }[] = [
  { value: "hold_or_toggle", label: "holdOrToggle" },
  { value: "push_to_talk", label: "pushToTalk" },
  { value: "toggle", label: "toggle" },
];

export function ShortcutBehaviorRow() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const title = t("settings.general.shortcutActivation.title");
  return (
    <SettingRow title={title} description={t("settings.general.shortcutActivation.description")}>
      <SelectMenu
        label={title}
        menuClassName="menu-end menu-20"
        options={ACTIVATIONS.map((a) => ({
          value: a.value,
          label: t(`settings.general.shortcutActivation.options.${a.label}`),
          description: t(`settings.general.shortcutActivation.descriptions.${a.value}`),
        }))}
        selectedValue={settings?.shortcut_activation ?? "hold_or_toggle"}
        onSelect={(v) => void updateSetting("shortcut_activation", v as ShortcutActivation)}
        disabled={isUpdating("shortcut_activation")}
      />
    </SettingRow>
  );
}
