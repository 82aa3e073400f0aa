// The sound rows: microphone, its input channel, the output device for the
// feedback sounds and their volume. Device lists start with "Default" (shown
// in the page's language) and are read again each time a device menu opens.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { ResetButton } from "../../components/settings/ResetButton";
import { SelectMenu } from "../../components/settings/SelectMenu";
import { SettingRow } from "../../components/settings/SettingRow";
import { SliderRow } from "../../components/settings/SliderRow";
import { commands } from "../../lib/bindings/client";
import type { AudioDevice } from "../../lib/bindings/records";
import { numberFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { useSettings } from "../../stores/settings";

const shownDevice = (name: string | null | undefined) => (name == null || name === "default" ? "Default" : name);
const deviceOption = (d: AudioDevice, defaultLabel: string) => ({ value: d.name, label: d.index === "default" ? defaultLabel : d.name });

export function MicrophoneRow() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, audioDevices, updateSetting, resetSetting, refreshAudioDevices } = useSettings();
  const title = t("settings.sound.microphone.title");
  const busy = isUpdating("selected_microphone");
  const empty = audioDevices.length === 0;
  return (
    <SettingRow title={title} description={t("settings.sound.microphone.description")}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={audioDevices.map((d) => deviceOption(d, t("settings.sound.defaultDevice")))}
        selectedValue={shownDevice(settings?.selected_microphone)}
        onSelect={(v) => void updateSetting("selected_microphone", v)}
        onOpen={() => void refreshAudioDevices()}
        placeholder={isLoading || empty ? t("settings.sound.microphone.loading") : t("settings.sound.microphone.placeholder")}
        disabled={busy || isLoading || empty}
      />
      <ResetButton
        onClick={() => void resetSetting("selected_microphone")}
        disabled={busy || isLoading}
        label={t("common.resetSetting", { setting: title })}
      />
    </SettingRow>
  );
}

export function ChannelRow() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting } = useSettings();
  const [count, setCount] = useState(1);
  const device = settings?.selected_microphone;
  useEffect(() => {
    let live = true;
    setCount(1);
    const name = device == null || device === "Default" ? "default" : device;
    commands.getMicrophoneChannels(name).then(
      (r) => {
        if (!live) return;
        if (r.status === "ok") setCount(r.data);
        else console.error("Failed to read the microphone's channels:", r.error);
      },
      (e: unknown) => console.error("Failed to read the microphone's channels:", e),
    );
    return () => {
      live = false;
    };
  }, [device]);
  if (count <= 1) return null;
  const stored = settings?.selected_channel;
  const selected = stored == null || stored >= count ? "average" : String(stored);
  const title = t("settings.sound.channel.title");
  return (
    <SettingRow title={title} description={t("settings.sound.channel.description")}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={[
          { value: "average", label: t("settings.sound.channel.average") },
          ...Array.from({ length: count }, (_, i) => ({ value: String(i), label: t("settings.sound.channel.channel", { n: i + 1 }) })),
        ]}
        selectedValue={selected}
        onSelect={(v) => void updateSetting("selected_channel", v === "average" ? null : Number(v))}
        disabled={isUpdating("selected_channel") || isLoading}
      />
    </SettingRow>
  );
}

export function OutputDeviceRow() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, outputDevices, updateSetting, resetSetting, refreshOutputDevices, audioFeedbackEnabled } =
    useSettings();
  const title = t("settings.sound.outputDevice.title");
  const off = !audioFeedbackEnabled;
  const busy = isUpdating("selected_output_device");
  const empty = outputDevices.length === 0;
  return (
    <SettingRow title={title} description={t("settings.sound.outputDevice.description")} disabled={off}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={outputDevices.map((d) => deviceOption(d, t("settings.sound.defaultDevice")))}
        selectedValue={shownDevice(settings?.selected_output_device)}
        onSelect={(v) => void updateSetting("selected_output_device", v)}
        onOpen={() => void refreshOutputDevices()}
        placeholder={isLoading || empty ? t("settings.sound.outputDevice.loading") : t("settings.sound.outputDevice.placeholder")}
        disabled={off || busy || isLoading || empty}
      />
      <ResetButton
        onClick={() => void resetSetting("selected_output_device")}
        disabled={off || busy || isLoading}
        label={t("common.resetSetting", { setting: title })}
      />
    </SettingRow>
  );
}

export function VolumeRow() {
  const { t } = useTranslation();
  const { settings, updateSetting, audioFeedbackEnabled } = useSettings();
  return (
    <SliderRow
      label={t("settings.sound.volume.title")}
      description={t("settings.sound.volume.description")}
      min={0}
      max={1}
      step={0.01}
      value={settings?.audio_feedback_volume ?? 1}
      formatValue={(v) => numberFormat(currentLanguage(), { style: "percent" }).format(Math.round(v * 100) / 100)}
      onChange={(v) => void updateSetting("audio_feedback_volume", v)}
      disabled={!audioFeedbackEnabled}
    />
  );
}
