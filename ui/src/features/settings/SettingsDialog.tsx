// The settings dialog: one modal with a vertical list of tabs (account,
// improvement programme, usage, preferences, about). Its content is made
// anew at every opening, so a request for a tab always lands on it; without
// one it opens on the tab last chosen (kept in the page's storage). The
// account, improvement and usage tabs, and the update control of the About
// tab, come from the main window, which owns them.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Dialog } from "../../components/Dialog";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { AboutTab } from "./AboutTab";
import { PreferencesTab } from "./PreferencesTab";

export const SETTINGS_TABS = ["account", "improve", "usage", "preferences", "about"] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];
export const LAST_TAB_KEY = "quib.settingsTab";

const LABELS: Record<SettingsTab, string> = {
  account: "quib.settingsTabs.account",
  improve: "quib.improve.title",
  usage: "quib.settingsTabs.usage",
  preferences: "quib.settingsTabs.preferences",
  about: "quib.settingsTabs.about",
};

export function isSettingsTab(value: unknown): value is SettingsTab {
  return typeof value === "string" && (SETTINGS_TABS as readonly string[]).includes(value);
}

/** The tab chosen last; "account" when none is stored or the stored one is unknown. */
export function lastSettingsTab(): SettingsTab {
  try {
    const stored = localStorage.getItem(LAST_TAB_KEY);
    return isSettingsTab(stored) ? stored : "account";
  } catch {
    return "account";
  }
}

function rememberTab(tab: SettingsTab): void {
  try {
    localStorage.setItem(LAST_TAB_KEY, tab);
  } catch {
    // The choice only lasts while the dialog is open.
  }
}

export type SettingsSlots = {
  account?: ReactNode;
  improve?: ReactNode;
  usage?: ReactNode;
  updateControl?: ReactNode;
};

function SettingsContent({
  initialTab,
  onOpenModels,
  slots,
}: {
  initialTab?: string;
  onOpenModels: () => void;
  slots: SettingsSlots;
}) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<SettingsTab>(() =>
    initialTab === undefined ? lastSettingsTab() : isSettingsTab(initialTab) ? initialTab : "account",
  );
  // A tab starts at its top.
  const panel = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (panel.current) panel.current.scrollTop = 0;
  }, [tab]);
  let content: ReactNode;
  switch (tab) {
    case "account":
      content = slots.account ?? <SettingsGroup title={t("quib.settingsTabs.account")} />;
      break;
    case "improve":
      content = slots.improve ?? <SettingsGroup title={t("quib.improve.title")} />;
      break;
    case "usage":
      content = (
        <SettingsGroup title={t("quib.usage.title")}>
          <div className="usage-body">{slots.usage}</div>
        </SettingsGroup>
      );
      break;
    case "preferences":
      content = <PreferencesTab onOpenModels={onOpenModels} />;
      break;
    default:
      content = <AboutTab updateControl={slots.updateControl} />;
  }
  return (
    <div className="settings-frame">
      <div className="settings-tabs" role="tablist" aria-orientation="vertical">
        {SETTINGS_TABS.map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            data-tab={id}
            aria-selected={tab === id}
            className={`settings-tab${tab === id ? " current" : ""}`}
            onClick={() => {
              setTab(id);
              rememberTab(id);
            }}
          >
            {t(LABELS[id])}
          </button>
        ))}
      </div>
      <div ref={panel} className="settings-content" role="tabpanel" data-tab={tab}>
        {content}
      </div>
    </div>
  );
}

/** The dialog; `request` is null while closed, else the tab asked for (or none: the last one). */
export function SettingsDialog({
  request,
  onClose,
  onOpenModels,
  slots = {},
}: {
  request: { tab?: string; serial: number } | null;
  onClose: () => void;
  onOpenModels: () => void;
  slots?: SettingsSlots;
}) {
  const { t } = useTranslation();
  return (
    <Dialog
      open={request !== null}
      onOpenChange={(open) => !open && onClose()}
      title={t("quib.sidebar.settings")}
      closeLabel={t("common.close")}
      panelClassName="settings-panel"
      contentClassName="settings-body"
      contentFades={false}
    >
      {request ? <SettingsContent key={request.serial} initialTab={request.tab} onOpenModels={onOpenModels} slots={slots} /> : null}
    </Dialog>
  );
}
