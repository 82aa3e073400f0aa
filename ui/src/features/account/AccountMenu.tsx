// The account menu at the foot of the sidebar: the user's initial and name;
// it opens the settings (at the last tab, at Usage or About), the
// changelog, feedback and the website's pages, and signs in or out.
import "../../styles/account.css";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { useDismiss } from "../../components/useDismiss";
import { commands } from "../../lib/bindings/client";
import { avatarLetter, displayName, useCloud, useCloudSlot } from "../../stores/cloud";
import { FEEDBACK_ADDRESS, openLink, WEBSITE } from "../../stores/consent";

export function AccountMenu({ onOpenSettings, onOpenChangelog }: { onOpenSettings: (tab?: string) => void; onOpenChangelog: () => void }) {
  const { t } = useTranslation();
  const status = useCloudSlot("status");
  const email = status?.email ?? "";
  const name = displayName(status, t("quib.menu.guest"));
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (email) void useCloud.getState().load("account");
  }, [email]);
  const close = () => {
    setOpen(false);
    setSub(false);
  };
  useDismiss(open, root, close);
  const item = (key: string, run: () => void, extra: { hoverSub?: boolean } = {}) => (
    <button
      type="button"
      role="menuitem"
      className="account-menu-item settings-menu-item"
      onMouseEnter={() => setSub(extra.hoverSub === true)}
      onClick={() => {
        if (extra.hoverSub) {
          setSub(true);
          return;
        }
        close();
        run();
      }}
    >
      {t(key)}
      {extra.hoverSub ? <span aria-hidden="true">›</span> : null}
    </button>
  );
  const logout = async () => {
    await commands.quibCloudLogout().catch(() => undefined);
    useCloud.getState().forgetAccount();
    void useCloud.getState().load("status", true);
  };
  return (
    <div className="account-menu" ref={root}>
      {open ? (
        <div className="account-menu-panel" role="menu">
          <div className="account-menu-header" dir="auto">{email || t("quib.menu.notSignedIn")}</div>
          {item("quib.menu.settings", () => onOpenSettings())}
          {item("quib.menu.usage", () => onOpenSettings("usage"))}
          {item("quib.menu.feedback", () => void openLink(FEEDBACK_ADDRESS))}
          <div className="account-menu-sub-anchor">
            {item("quib.menu.learnMore", () => undefined, { hoverSub: true })}
            {sub ? (
              <div className="account-menu-panel sub" role="menu">
                {item("quib.menu.website", () => void openLink(WEBSITE))}
                {item("quib.menu.privacy", () => void openLink(WEBSITE + "/privacy"))}
                {item("quib.menu.about", () => onOpenSettings("about"))}
              </div>
            ) : null}
          </div>
          <hr />
          {item("quib.menu.changelog", onOpenChangelog)}
          <hr />
          {email ? item("quib.menu.logout", () => void logout()) : item("quib.menu.signIn", () => onOpenSettings("account"))}
        </div>
      ) : null}
      <button type="button" className={`account-trigger settings-menu-trigger${open ? " open" : ""}`} aria-haspopup="menu" aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
        <span className="account-avatar small" aria-hidden="true">
          {avatarLetter(name)}
        </span>
        <span className="account-trigger-name">{name}</span>
        <span aria-hidden="true">⌃</span>
      </button>
    </div>
  );
}
