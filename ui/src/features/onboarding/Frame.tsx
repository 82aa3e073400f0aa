// The frame of the full-window screens: a 720 x 600 box centred in the
// window with a header (progress bars and a right-hand element), the body,
// and a footer with Back (or a left element), a hint and the primary
// button.
import "../../styles/settings.css";
import "../../styles/onboarding.css";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export type Progress = { index: number; count: number };

export function Frame({
  progress,
  right,
  children,
  left,
  onBack,
  hint,
  tone = "quiet",
  primary,
  screen,
}: {
  progress?: Progress;
  right?: ReactNode;
  children: ReactNode;
  left?: ReactNode;
  onBack?: () => void;
  hint?: ReactNode;
  tone?: "quiet" | "warning";
  primary?: ReactNode;
  screen: string;
}) {
  const { t } = useTranslation();
  return (
    <div className="ob-window">
      <div className="ob-frame" data-screen={screen}>
        <header className="ob-header">
          {progress ? (
            <div
              className="ob-progress"
              role="progressbar"
              aria-valuemin={1}
              aria-valuemax={progress.count}
              aria-valuenow={progress.index + 1}
              aria-label={t("onboarding.shell.progress", { step: progress.index + 1, count: progress.count })}
              data-count={progress.count}
            >
              {Array.from({ length: progress.count }, (_, i) => (
                <span key={i} className={`ob-dot ${i === progress.index ? "current" : i < progress.index ? "done" : "later"}`} />
              ))}
            </div>
          ) : (
            <span />
          )}
          {right ?? <span />}
        </header>
        <div className="ob-body">{children}</div>
        <footer className="ob-footer">
          <div className="ob-footer-left">
            {left ??
              (onBack ? (
                <button type="button" className="ob-back" onClick={onBack}>
                  {t("onboarding.shell.back")}
                </button>
              ) : null)}
          </div>
          {hint ? <div className={`ob-hint ${tone}`}>{hint}</div> : null}
          {primary}
        </footer>
      </div>
    </div>
  );
}

export function PrimaryButton({ label, disabled, onClick }: { label: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button type="button" className="ob-primary" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

/** A screen's body: an optional header (line above, title, subtitle), then the content. */
export function ScreenMain({
  title,
  subtitle,
  above,
  layout = "center",
  children,
}: {
  title?: ReactNode;
  subtitle?: ReactNode;
  above?: ReactNode;
  layout?: "center" | "top";
  children?: ReactNode;
}) {
  return (
    <div className={`ob-main ${layout}`}>
      {title !== undefined ? (
        <div className="ob-main-header">
          {above}
          <h1 className="ob-title">{title}</h1>
          {subtitle ? <p className="ob-sub">{subtitle}</p> : null}
        </div>
      ) : null}
      <div className="ob-main-content">{children}</div>
    </div>
  );
}
