// The menu at the foot of the sidebar that opens the settings dialog (at
// the last tab, or at Usage or About) and the changelog. It opens above its
// trigger and closes on a press outside, on Escape and after a choice.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

export function SettingsMenu({
  onOpenSettings,
  onOpenChangelog,
}: {
  onOpenSettings: (tab?: string) => void;
  onOpenChangelog: () => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const choose = (run: () => void) => () => {
    setOpen(false);
    run();
  };
  const items: { key: string; run: () => void }[] = [
    { key: "quib.menu.settings", run: () => onOpenSettings() },
    { key: "quib.menu.usage", run: () => onOpenSettings("usage") },
    { key: "quib.menu.about", run: () => onOpenSettings("about") },
    { key: "quib.menu.changelog", run: onOpenChangelog },
  ];
  return (
    <div ref={root} className="settings-menu">
      <button
        type="button"
        className={`sidebar-row settings-menu-trigger${open ? " active" : ""}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round">
          <path d="M3 5.5h8M15 5.5h2M3 10h2M9 10h8M3 14.5h10M17 14.5h0" />
          <circle cx="13" cy="5.5" r="1.8" />
          <circle cx="7" cy="10" r="1.8" />
          <circle cx="15" cy="14.5" r="1.8" />
        </svg>
        <span>{t("quib.sidebar.settings")}</span>
      </button>
      {open ? (
        <div className="settings-menu-list" role="menu">
          {items.map((item) => (
            <button key={item.key} type="button" role="menuitem" className="settings-menu-item" onClick={choose(item.run)}>
              {t(item.key)}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
