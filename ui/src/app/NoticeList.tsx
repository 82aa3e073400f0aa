// The notices as toasts (those in `toasts`) or as the open panel (all of
// them): native notices by their translated title and explanation, local
// ones by their title, detail, action and the address or folder path they
// carry (selectable, with a button that copies it). Toasts hide 8 s after the last change or
// after the pointer leaves, except those with an address, which stay until
// closed; the open panel hides on Escape or a press outside it. A toast's
// text wraps inside it, long words and addresses too; the paths in it break
// only after their separators.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { CopyableAddress } from "../components/CopyableAddress";
import { PathText } from "../components/PathText";
import { noticeExplanation, noticeTitle } from "../lib/notices";
import { useNotices } from "../stores/notices";

export const TOAST_HIDE_MS = 8000;

export function NoticeList() {
  const { t } = useTranslation();
  const { notices, local, toasts, panelOpen, footerShown, hide, dismiss, clearLocal } = useNotices();
  const [hovered, setHovered] = useState(false);
  const [leftAt, setLeftAt] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  const shownLocal = panelOpen ? local : local.filter((n) => toasts.includes(n.id));
  const shownNative = panelOpen ? notices : notices.filter((n) => toasts.includes(n.source));
  const empty = shownLocal.length === 0 && shownNative.length === 0;

  const passing = toasts.some((id) => !local.some((n) => n.id === id && n.address !== undefined));
  useEffect(() => {
    if (panelOpen || hovered || !passing) return;
    const timer = setTimeout(hide, TOAST_HIDE_MS);
    return () => clearTimeout(timer);
  }, [toasts, panelOpen, hovered, leftAt, hide, passing]);

  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") hide();
    };
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (list.current?.contains(target)) return;
      if ((target as Element).closest?.(".notices-counter")) return;
      hide();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
    };
  }, [panelOpen, hide]);

  const announced = [
    ...local.filter((n) => toasts.includes(n.id)).map((n) => [n.title, n.detail, n.address].filter(Boolean).join(". ")),
    ...notices
      .filter((n) => toasts.includes(n.source))
      .map((n) => [noticeTitle(t, n.code), noticeExplanation(t, n), n.detail].filter(Boolean).join(". ")),
  ].join(" ");

  return (
    <>
      <div className="sr-only" role="status" aria-live="polite">
        {announced}
      </div>
      {empty ? null : (
        <div
          ref={list}
          className={`notice-list${footerShown ? " above-footer" : ""}${panelOpen ? " panel" : ""}`}
          onMouseEnter={() => setHovered(true)}
          onMouseLeave={() => {
            setHovered(false);
            setLeftAt(Date.now());
          }}
        >
          {shownLocal.map((n) => (
            <div key={`local:${n.id}`} className="notice-item" data-level={n.level}>
              <div className="notice-text">
                <div className="notice-title">
                  <PathText text={n.title} />
                </div>
                {n.detail ? (
                  <div className="notice-detail">
                    <PathText text={n.detail} />
                  </div>
                ) : null}
                {n.address !== undefined ? <CopyableAddress address={n.address} kind={n.addressKind} /> : null}
                {n.action ? (
                  <button type="button" className="notice-action" onClick={n.action.run}>
                    {n.action.label}
                  </button>
                ) : null}
              </div>
              <button type="button" className="notice-close" aria-label={t("common.close")} onClick={() => clearLocal(n.id)}>
                ×
              </button>
            </div>
          ))}
          {shownNative.map((n) => {
            const explanation = noticeExplanation(t, n);
            return (
              <div key={`native:${n.source}`} className="notice-item" data-level={n.level}>
                <div className="notice-text">
                  <div className="notice-title">
                    <PathText text={noticeTitle(t, n.code)} />
                  </div>
                  {explanation && explanation !== n.detail ? (
                    <div className="notice-detail">
                      <PathText text={explanation} />
                    </div>
                  ) : null}
                  {n.detail ? (
                    <div className="notice-detail">
                      <PathText text={n.detail} />
                    </div>
                  ) : null}
                </div>
                <button type="button" className="notice-close" aria-label={t("common.close")} onClick={() => void dismiss(n)}>
                  ×
                </button>
              </div>
            );
          })}
        </div>
      )}
    </>
  );
}
