// The history settings above the list: how many entries to keep, when
// recordings are deleted, and the two file actions. The recordings are in
// the folder "recordings" of the program's data folder; when nothing opens
// that folder, the user is told with its path to copy.
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { SelectMenu } from "../../components/settings/SelectMenu";
import { SettingRow } from "../../components/settings/SettingRow";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { commands } from "../../lib/bindings/client";
import type { RecordingRetentionPeriod } from "../../lib/bindings/records";
import { openFolder } from "../../lib/shell";
import { useSettings } from "../../stores/settings";
import { HistoryLimitRow } from "./HistoryLimitRow";
import { pickFilesToTranscribe } from "./intake";

const PERIODS: RecordingRetentionPeriod[] = ["never", "preserve_limit", "days3", "weeks2", "months3"];
const PERIOD_KEYS: Record<string, string> = {
  never: "never",
  preserve_limit: "preserveLimit",
  days3: "days3",
  weeks2: "weeks2",
  months3: "months3",
};

/** The recordings folder's path: the program's data folder joined with "recordings", as the program opens it. */
async function recordingsFolder(): Promise<string> {
  const r = await commands.getAppDirPath();
  if (r.status !== "ok") throw new Error(r.error);
  return `${r.data.replace(/\/+$/, "")}/recordings`;
}

function RetentionPeriod() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const count = settings?.history_limit || 5;
  return (
    <SettingRow title={t("settings.debug.recordingRetention.title")} description={t("settings.debug.recordingRetention.description")} grouped>
      <SelectMenu
        label={t("settings.debug.recordingRetention.title")}
        options={PERIODS.map((p) => ({ value: p, label: t(`settings.debug.recordingRetention.${PERIOD_KEYS[p]}`, { count }) }))}
        selectedValue={settings?.recording_retention_period ?? "never"}
        placeholder={t("settings.debug.recordingRetention.placeholder")}
        disabled={isUpdating("recording_retention_period")}
        onSelect={(v) => void updateSetting("recording_retention_period", v as RecordingRetentionPeriod)}
      />
    </SettingRow>
  );
}

export function HistorySettings() {
  const { t } = useTranslation();
  return (
    <SettingsGroup title={t("settings.advanced.groups.history")}>
      <HistoryLimitRow />
      <RetentionPeriod />
      <SettingRow title={t("settings.history.transcribeFile")} description={t("quib.history.transcribeFileDescription")} grouped>
        <Button variant="secondary" size="sm" className="with-icon" onClick={() => void pickFilesToTranscribe()}>
          <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
            <path d="M4 2h5l3 3v9H4zM9 2v3h3" fill="none" stroke="currentColor" strokeWidth="1.3" />
          </svg>
          {t("settings.history.transcribeFile")}
        </Button>
      </SettingRow>
      <SettingRow title={t("settings.history.openFolder")} description={t("quib.history.openFolderDescription")} grouped>
        <Button
          variant="secondary"
          size="sm"
          className="with-icon"
          onClick={() => void openFolder(commands.openRecordingsFolder, recordingsFolder)}
        >
          <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
            <path d="M2 4h4l1.5 1.5H14V13H2z" fill="none" stroke="currentColor" strokeWidth="1.3" />
          </svg>
          {t("settings.history.openFolder")}
        </Button>
      </SettingRow>
    </SettingsGroup>
  );
}
