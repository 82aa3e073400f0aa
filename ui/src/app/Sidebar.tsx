// The sidebar: the product mark and name, one row per section, the account
// menu's place at the foot. A row's label is repeated as its tooltip, which
// stands beside the row so that it leaves the rows below it in view.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Tooltip } from "../components/Tooltip";

export type SectionId = "home" | "customWords" | "history" | "models";

export const SIDEBAR_SECTIONS: readonly { id: SectionId; labelKey: string; icon: string }[] = [
  { id: "home", labelKey: "quib.sidebar.home", icon: "M3 8.5 10 3l7 5.5V17H12.5v-4.5h-5V17H3z" },
  { id: "customWords", labelKey: "quib.sidebar.customWords", icon: "M4 4h12v2H4zM4 9h12v2H4zM4 14h8v2H4z" },
  { id: "history", labelKey: "sidebar.history", icon: "M10 3a7 7 0 1 1-7 7h2a5 5 0 1 0 5-5zM9 6h2v4l3 2-1 1.6L9 11z" },
];

export function Sidebar({ active, onSelect, foot }: { active: SectionId; onSelect: (id: SectionId) => void; foot?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <nav className="sidebar" aria-label={t("quib.sidebar.sections")}>
      <div className="sidebar-brand">
        <span className="brand-mark" aria-hidden="true" />
        <span className="brand-name">Quibquibquib</span>
      </div>
      <ul className="sidebar-list">
        {SIDEBAR_SECTIONS.map((s) => {
          const label = t(s.labelKey);
          return (
            <li key={s.id}>
              <Tooltip text={label} side="end">
                <button
                  type="button"
                  className={`sidebar-row${active === s.id ? " active" : ""}`}
                  aria-current={active === s.id ? "page" : undefined}
                  onClick={() => onSelect(s.id)}
                >
                  <svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true">
                    <path d={s.icon} fill="currentColor" />
                  </svg>
                  <span>{label}</span>
                </button>
              </Tooltip>
            </li>
          );
        })}
      </ul>
      <div className="sidebar-foot">{foot}</div>
    </nav>
  );
}
