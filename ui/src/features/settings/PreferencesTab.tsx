// The Preferences tab: every setting of dictation, sound, output and the
// application, in seven groups. Each row reads its value from the settings
// store and writes through the store's command for its key, which shows the
// change at once and puts the old value back (with a toast saying why) when
// the program refuses it.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { SelectMenu } from "../../components/settings/SelectMenu";
import { SettingRow } from "../../components/settings/SettingRow";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { TextField } from "../../components/settings/TextField";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { commands } from "../../lib/bindings/client";
import type { AppSettings, AutoSubmitKey, ClipboardHandling, ModelUnloadTimeout, OverlayPosition, OverlayStyle, PasteMethod, Theme } from "../../lib/bindings/records";
import { currentLanguage, isolateKeyCombinations } from "../../lib/i18n";
import { applyTheme } from "../../lib/theme";
import { useModels } from "../../stores/models";
import { notify } from "../../stores/notices";
import { type SettingKey, useSettings } from "../../stores/settings";
import { AppLanguageRow, ChineseScriptRow, ModelLanguageGroup, PreferredLanguagesRow, showsChineseScript, useCatalog } from "./LanguageRows";
import { BINDING_IDS, BindingRow, ShortcutBehaviorRow } from "./ShortcutRows";
import { ChannelRow, MicrophoneRow, OutputDeviceRow, VolumeRow } from "./SoundRows";

type BooleanKey = { [K in SettingKey]: AppSettings[K] extends boolean | undefined ? K : never }[SettingKey];

// A switch row over one boolean setting, with its value when unset.
function SettingToggle({ setting, labelKey, descriptionKey, unset }: { setting: BooleanKey; labelKey: string; descriptionKey: string; unset: boolean }) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  return (
    <ToggleRow
      label={t(labelKey)}
      description={t(descriptionKey)}
      checked={(settings?.[setting] as boolean | undefined) ?? unset}
      onChange={(v) => void updateSetting(setting, v)}
      isUpdating={isUpdating(setting)}
    />
  );
}

// A select row over one setting with its options and its value when unset.
function SettingSelect<K extends SettingKey>({
  setting,
  titleKey,
  descriptionKey,
  options,
  shown,
  disabled,
  onSelect,
}: {
  setting: K;
  titleKey: string;
  descriptionKey: string;
  options: { value: string; label: string }[];
  shown: string;
  disabled?: boolean;
  onSelect?: (value: string) => void;
}) {
  const { t } = useTranslation();
  const { isUpdating, updateSetting } = useSettings();
  const title = t(titleKey);
  return (
    <SettingRow title={title} description={t(descriptionKey)}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={options}
        selectedValue={shown}
        onSelect={onSelect ?? ((v) => void updateSetting(setting, v as AppSettings[K]))}
        disabled={disabled ?? isUpdating(setting)}
      />
    </SettingRow>
  );
}

function SpeechModelRow({ onOpenModels }: { onOpenModels: () => void }) {
  const { t } = useTranslation();
  const currentModel = useModels((s) => s.currentModel);
  const model = useModels((s) => s.models.find((m) => m.id === s.currentModel));
  return (
    <SettingRow
      title={t("quib.settings.model.title")}
      description={currentModel && model ? t("quib.settings.model.current", { name: model.name }) : t("quib.settings.model.none")}
    >
      <Button variant="secondary" size="sm" onClick={onOpenModels}>
        {t("quib.settings.model.button")}
      </Button>
    </SettingRow>
  );
}

// The external script's path: kept in the field while typed and written
// when the field loses the focus (or on Enter), never per keystroke, so no
// dictation in between runs a half-typed path.
function ExternalScriptField() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const stored = settings?.external_script_path ?? "";
  const [draft, setDraft] = useState(stored);
  useEffect(() => setDraft(stored), [stored]);
  const commit = () => {
    if (draft === stored) return;
    void updateSetting("external_script_path", draft === "" ? null : draft);
  };
  return (
    <TextField
      className="external-script"
      value={draft}
      placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
      aria-label={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
      disabled={isUpdating("external_script_path")}
      spellCheck={false}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
      }}
    />
  );
}

function PasteMethodRow() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const method = settings?.paste_method ?? "ctrl_v";
  const title = t("settings.advanced.pasteMethod.title");
  // The key combinations keep their order in a right-to-left page.
  const keys = (text: string) => isolateKeyCombinations(text, currentLanguage());
  return (
    <SettingRow title={title} description={t("settings.advanced.pasteMethod.description")}>
      <div className="control-column">
        <SelectMenu
          label={title}
          menuClassName="menu-end"
          options={[
            {
              value: "ctrl_v",
              label: keys(t("settings.advanced.pasteMethod.options.clipboard", { modifier: "Ctrl", interpolation: { escapeValue: false } })),
            },
            { value: "direct", label: t("settings.advanced.pasteMethod.options.direct") },
            { value: "none", label: t("settings.advanced.pasteMethod.options.none") },
            { value: "ctrl_shift_v", label: keys(t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV")) },
            { value: "shift_insert", label: keys(t("settings.advanced.pasteMethod.options.clipboardShiftInsert")) },
          ]}
          selectedValue={method}
          onSelect={(v) => void updateSetting("paste_method", v as PasteMethod)}
          disabled={isUpdating("paste_method")}
        />
        {method === "external_script" ? <ExternalScriptField /> : null}
      </div>
    </SettingRow>
  );
}

function AutoSubmitRow() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, getSetting } = useSettings();
  const shown = settings?.auto_submit ? (settings.auto_submit_key ?? "enter") : "off";
  const choose = async (value: string) => {
    if (value === "off") {
      await updateSetting("auto_submit", false);
      return;
    }
    const wasOn = getSetting("auto_submit") === true;
    await updateSetting("auto_submit_key", value as AutoSubmitKey);
    if (getSetting("auto_submit_key") === value && !wasOn) await updateSetting("auto_submit", true);
  };
  return (
    <SettingSelect
      setting="auto_submit_key"
      titleKey="settings.advanced.autoSubmit.title"
      descriptionKey="settings.advanced.autoSubmit.description"
      options={[
        { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
        { value: "enter", label: t("settings.advanced.autoSubmit.options.enter") },
        { value: "ctrl_enter", label: t("settings.advanced.autoSubmit.options.ctrlEnter") },
        { value: "cmd_enter", label: t("settings.advanced.autoSubmit.options.superEnter") },
      ]}
      shown={shown}
      disabled={isUpdating("auto_submit") || isUpdating("auto_submit_key")}
      onSelect={(v) => void choose(v)}
    />
  );
}

const UNLOAD_TIMEOUTS: readonly ModelUnloadTimeout[] = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1", "hour24"];

function UnloadModelRow() {
  const { t } = useTranslation();
  const { settings, recordSetting } = useSettings();
  // A refused choice (one the settings cannot keep) is not shown; the
  // program's reason is.
  const choose = async (value: string) => {
    try {
      await commands.setModelUnloadTimeout(value as ModelUnloadTimeout);
      recordSetting("model_unload_timeout", value as ModelUnloadTimeout);
    } catch (e) {
      console.error("Failed to set the model unload timeout:", e);
      notify({ title: e instanceof Error ? e.message : String(e), level: "error" });
    }
  };
  return (
    <SettingSelect
      setting="model_unload_timeout"
      titleKey="settings.advanced.modelUnload.title"
      descriptionKey="settings.advanced.modelUnload.description"
      options={UNLOAD_TIMEOUTS.map((v) => ({
        value: v,
        label: v === "hour24" ? t("quib.modelUnload.hour24") : t(`settings.advanced.modelUnload.options.${v}`),
      }))}
      shown={settings?.model_unload_timeout ?? "never"}
      disabled={false}
      onSelect={(v) => void choose(v)}
    />
  );
}

function ThemeRow() {
  const { t } = useTranslation();
  const { settings, updateSetting, getSetting } = useSettings();
  const choose = async (value: string) => {
    applyTheme(value as Theme);
    await updateSetting("theme", value as Theme);
    const kept = getSetting("theme") ?? "system";
    if (kept !== value) applyTheme(kept);
  };
  return (
    <SettingSelect
      setting="theme"
      titleKey="theme.title"
      descriptionKey="theme.description"
      options={(["system", "light", "dark"] as const).map((v) => ({ value: v, label: t(`theme.options.${v}`) }))}
      shown={settings?.theme ?? "system"}
      disabled={false}
      onSelect={(v) => void choose(v)}
    />
  );
}

export function PreferencesTab({ onOpenModels }: { onOpenModels: () => void }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const catalog = useCatalog();
  const style: OverlayStyle = settings?.overlay_style ?? "live";
  const position: OverlayPosition = settings?.overlay_position === "top" ? "top" : "bottom";
  return (
    <div className="preferences-tab">
      <SettingsGroup title={t("settings.general.title")}>
        {BINDING_IDS.map((id) => (
          <BindingRow key={id} id={id} />
        ))}
      </SettingsGroup>

      <SettingsGroup title={t("settings.languages.title")}>
        <AppLanguageRow />
        <PreferredLanguagesRow catalog={catalog} />
        {showsChineseScript(settings?.spoken_languages, settings?.chinese_script) ? <ChineseScriptRow /> : null}
      </SettingsGroup>

      <SettingsGroup title={t("settings.sound.title")}>
        <MicrophoneRow />
        <ChannelRow />
        <SettingToggle
          setting="mute_while_recording"
          labelKey="settings.debug.muteWhileRecording.label"
          descriptionKey="settings.debug.muteWhileRecording.description"
          unset={false}
        />
        <SettingToggle
          setting="audio_feedback"
          labelKey="settings.sound.audioFeedback.label"
          descriptionKey="settings.sound.audioFeedback.description"
          unset={false}
        />
        <OutputDeviceRow />
        <VolumeRow />
      </SettingsGroup>

      <SettingsGroup title={t("quib.settings.dictation")}>
        <SpeechModelRow onOpenModels={onOpenModels} />
        <ShortcutBehaviorRow />
        <SettingToggle
          setting="vad_enabled"
          labelKey="settings.advanced.voiceActivityDetection.title"
          descriptionKey="settings.advanced.voiceActivityDetection.description"
          unset={true}
        />
        <SettingToggle
          setting="long_form_chunking"
          labelKey="settings.advanced.longFormChunking.title"
          descriptionKey="settings.advanced.longFormChunking.description"
          unset={true}
        />
        <SettingToggle
          setting="filler_word_removal_enabled"
          labelKey="settings.advanced.fillerWordRemoval.title"
          descriptionKey="settings.advanced.fillerWordRemoval.description"
          unset={true}
        />
        <SettingToggle
          setting="format_by_app"
          labelKey="quib.settings.formatByApp.label"
          descriptionKey="quib.settings.formatByApp.description"
          unset={true}
        />
      </SettingsGroup>

      <ModelLanguageGroup catalog={catalog} />

      <SettingsGroup title={t("settings.advanced.groups.output")}>
        <PasteMethodRow />
        <SettingSelect
          setting="clipboard_handling"
          titleKey="settings.advanced.clipboardHandling.title"
          descriptionKey="settings.advanced.clipboardHandling.description"
          options={[
            { value: "dont_modify", label: t("settings.advanced.clipboardHandling.options.dontModify") },
            { value: "copy_to_clipboard", label: t("settings.advanced.clipboardHandling.options.copyToClipboard") },
          ]}
          shown={(settings?.clipboard_handling ?? "dont_modify") satisfies ClipboardHandling}
        />
        <AutoSubmitRow />
        <SettingToggle
          setting="append_trailing_space"
          labelKey="settings.debug.appendTrailingSpace.label"
          descriptionKey="settings.debug.appendTrailingSpace.description"
          unset={false}
        />
      </SettingsGroup>

      <SettingsGroup title={t("settings.advanced.groups.app")}>
        <SettingToggle
          setting="autostart_enabled"
          labelKey="settings.advanced.autostart.label"
          descriptionKey="settings.advanced.autostart.description"
          unset={false}
        />
        <SettingToggle
          setting="start_hidden"
          labelKey="settings.advanced.startHidden.label"
          descriptionKey="settings.advanced.startHidden.description"
          unset={false}
        />
        <SettingSelect
          setting="overlay_style"
          titleKey="settings.advanced.overlay.style.title"
          descriptionKey="settings.advanced.overlay.style.description"
          options={(["none", "minimal", "live"] as const).map((v) => ({ value: v, label: t(`settings.advanced.overlay.style.options.${v}`) }))}
          shown={style}
        />
        {style !== "none" ? (
          <SettingSelect
            setting="overlay_position"
            titleKey="settings.advanced.overlay.position.title"
            descriptionKey="settings.advanced.overlay.position.description"
            options={(["bottom", "top"] as const).map((v) => ({ value: v, label: t(`settings.advanced.overlay.position.options.${v}`) }))}
            shown={position}
          />
        ) : null}
        <UnloadModelRow />
        <ThemeRow />
      </SettingsGroup>
    </div>
  );
}
