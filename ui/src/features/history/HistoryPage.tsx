import { useTranslation } from "react-i18next";

import { SectionTitle } from "../../components/SectionTitle";
import { SettingsGroup } from "../../components/settings/SettingRow";
import { HistoryLimitRow } from "../settings/HistoryLimitRow";

export function HistoryPage() {
  const { t } = useTranslation();
  return (
    <>
      <SectionTitle titleKey="sidebar.history" />
      <SettingsGroup title={t("settings.advanced.groups.history")} className="history-settings">
        <HistoryLimitRow />
      </SettingsGroup>
    </>
  );
}
