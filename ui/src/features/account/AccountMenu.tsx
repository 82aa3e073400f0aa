// The account menu at the foot of the sidebar: the user's initial and name;
// it opens the settings (at the last tab, at Usage or About), the
// changelog, feedback and the website's pages, and signs in or out.
//
// Keyboard (a menu button): Enter, Space or ArrowDown on the trigger opens
// the menu with the focus on its first item (ArrowUp: on its last, the one
// nearest the trigger, which the menu opens above); ArrowUp and ArrowDown move over the
// items (stopping at the ends), Home and End jump, a typed letter moves to
// the next item starting with it; the arrow towards the reading end opens
// "Learn more"'s submenu with the focus on its first item, the arrow back
// (or Escape) returns to "Learn more"; Escape closes the menu and gives the
// focus back to the trigger; Tab closes it and moves on.
import "../../styles/account.css";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

import { Icon, type IconName } from "../../components/Icon";
import { useDismiss } from "../../components/useDismiss";
import { commands } from "../../lib/bindings/client";
import { moveActive, nextByLetter } from "../../lib/menuKeys";
import { FEEDBACK_ADDRESS, PRIVACY_PAGE, WEBSITE } from "../../lib/product";
import { openExternal } from "../../lib/shell";
import { avatarLetter, displayName, useCloud, useCloudSlot } from "../../stores/cloud";

// The items of one menu panel, in order.
function items(panel: HTMLElement | null): HTMLElement[] {
  return panel ? Array.from(panel.querySelectorAll<HTMLElement>(":scope > [role=menuitem], :scope > .account-menu-sub-anchor > [role=menuitem]")) : [];
}

// The arrow keys towards the reading end (into a submenu) and back.
function inward(e: KeyboardEvent): boolean {
  return e.key === (getComputedStyle(e.currentTarget as Element).direction === "rtl" ? "ArrowLeft" : "ArrowRight");
}
function outward(e: KeyboardEvent): boolean {
  return e.key === (getComputedStyle(e.currentTarget as Element).direction === "rtl" ? "ArrowRight" : "ArrowLeft");
}

export function AccountMenu({ onOpenSettings, onOpenChangelog }: { onOpenSettings: (tab?: string) => void; onOpenChangelog: () => void }) {
  const { t } = useTranslation();
  const status = useCloudSlot("status");
  const email = status?.email ?? "";
  const name = displayName(status, t("quib.menu.guest"));
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState(false);
  // Where the focus goes once the menu (or submenu) shows: its first or last item.
  const [focusOn, setFocusOn] = useState<{ panel: "main" | "sub"; at: "first" | "last" } | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const subPanel = useRef<HTMLDivElement>(null);
  const learnMore = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (email) void useCloud.getState().load("account");
  }, [email]);
  useEffect(() => {
    if (!focusOn) return;
    const list = items(focusOn.panel === "main" ? panel.current : subPanel.current);
    (focusOn.at === "first" ? list[0] : list[list.length - 1])?.focus();
    setFocusOn(null);
  }, [focusOn, open, sub]);

  const close = (refocus = false) => {
    setOpen(false);
    setSub(false);
    if (refocus) trigger.current?.focus();
  };
  useDismiss(open, root, () => close(), { escape: false });
  const show = (at: "first" | "last") => {
    setOpen(true);
    setFocusOn({ panel: "main", at });
  };

  // Arrow keys, Home, End and letters within one panel.
  const onPanelKey = (e: KeyboardEvent<HTMLDivElement>, which: "main" | "sub") => {
    const box = which === "main" ? panel.current : subPanel.current;
    const list = items(box);
    const at = list.indexOf(document.activeElement as HTMLElement);
    const moved = moveActive(e.key, Math.max(0, at), list.length);
    if (moved !== null) {
      e.preventDefault();
      e.stopPropagation();
      list[moved]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (which === "sub") {
        setSub(false);
        learnMore.current?.focus();
      } else close(true);
    } else if (which === "sub" && outward(e)) {
      e.preventDefault();
      e.stopPropagation();
      setSub(false);
      learnMore.current?.focus();
    } else if (e.key === "Tab") {
      // The focus goes back to the trigger, and Tab moves on from there.
      close(true);
    } else if (e.key.length === 1 && /\p{L}|\p{N}/u.test(e.key) && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const next = nextByLetter(
        list.map((el) => el.textContent?.trim() ?? ""),
        Math.max(0, at),
        e.key,
      );
      if (next !== null) list[next]?.focus();
    }
  };

  // `inSub`: an item of the submenu, where the pointer keeps the submenu
  // open; on the menu's own items it opens the submenu on "Learn more" and
  // closes it on any other.
  const item = (key: string, icon: IconName, run: () => void, extra: { submenu?: boolean; inSub?: boolean } = {}) => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      ref={extra.submenu ? learnMore : undefined}
      aria-haspopup={extra.submenu ? "menu" : undefined}
      aria-expanded={extra.submenu ? sub : undefined}
      className="account-menu-item settings-menu-item"
      onMouseEnter={extra.inSub ? undefined : () => setSub(extra.submenu === true)}
      onKeyDown={
        extra.submenu
          ? (e) => {
              if (inward(e)) {
                e.preventDefault();
                e.stopPropagation();
                setSub(true);
                setFocusOn({ panel: "sub", at: "first" });
              }
            }
          : undefined
      }
      onClick={() => {
        if (extra.submenu) {
          setSub(true);
          setFocusOn({ panel: "sub", at: "first" });
          return;
        }
        close(true);
        run();
      }}
    >
      <Icon name={icon} size={16} className="account-menu-icon" />
      <span className="account-menu-label">{t(key)}</span>
      {extra.submenu ? <Icon name="chevronEnd" size={14} className="account-menu-chevron" /> : null}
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
        <div className="account-menu-panel" role="menu" aria-label={name} ref={panel} onKeyDown={(e) => onPanelKey(e, "main")}>
          <div className="account-menu-header" role="presentation" dir="auto">
            {email || t("quib.menu.notSignedIn")}
          </div>
          {item("quib.menu.settings", "sliders", () => onOpenSettings())}
          {item("quib.menu.usage", "chart", () => onOpenSettings("usage"))}
          {item("quib.menu.feedback", "mail", () => void openExternal(FEEDBACK_ADDRESS))}
          <div className="account-menu-sub-anchor" role="none">
            {item("quib.menu.learnMore", "book", () => undefined, { submenu: true })}
            {sub ? (
              <div
                className="account-menu-panel sub"
                role="menu"
                aria-label={t("quib.menu.learnMore")}
                ref={subPanel}
                onKeyDown={(e) => onPanelKey(e, "sub")}
              >
                {item("quib.menu.website", "globe", () => void openExternal(WEBSITE), { inSub: true })}
                {item("quib.menu.privacy", "shield", () => void openExternal(PRIVACY_PAGE), { inSub: true })}
                {item("quib.menu.about", "info", () => onOpenSettings("about"), { inSub: true })}
              </div>
            ) : null}
          </div>
          <hr />
          {item("quib.menu.changelog", "document", onOpenChangelog)}
          <hr />
          {email
            ? item("quib.menu.logout", "signOut", () => void logout())
            : item("quib.menu.signIn", "signIn", () => onOpenSettings("account"))}
        </div>
      ) : null}
      <button
        ref={trigger}
        type="button"
        className={`account-trigger settings-menu-trigger${open ? " open" : ""}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => (open ? close() : show("first"))}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
            e.preventDefault();
            show(e.key === "ArrowDown" ? "first" : "last");
          } else if (open && e.key === "Escape") {
            e.preventDefault();
            close(true);
          }
        }}
      >
        <span className="account-avatar small" aria-hidden="true">
          {avatarLetter(name)}
        </span>
        <span className="account-trigger-name">{name}</span>
        <Icon name={open ? "chevronDown" : "chevronUp"} size={14} className="account-trigger-chevron" />
      </button>
    </div>
  );
}
