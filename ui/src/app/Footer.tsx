// The footer pill: the transcription-jobs status, the quiet update control
// and the notices counter; it takes no space while all three are empty.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";

import { useJobs } from "../stores/jobs";
import { useNotices } from "../stores/notices";
import { useUpdateChecks } from "../stores/updates";
import { UpdateControl } from "./UpdateControl";

export function JobsStatus({ onOpenHistory }: { onOpenHistory: () => void }) {
  const { t } = useTranslation();
  const jobs = Object.values(useJobs((s) => s.jobs));
  if (jobs.length === 0) return null;
  const running = jobs.find((j) => j.state === "running");
  const label = running
    ? running.state === "running" && running.percent > 0
      ? t("settings.history.transcribingPercent", { percent: running.percent })
      : t("settings.history.transcribing")
    : t("settings.history.waiting");
  return (
    <button type="button" className="footer-item" onClick={onOpenHistory}>
      {label}
    </button>
  );
}

export function NoticesCounter() {
  const { t } = useTranslation();
  const { notices, local, panelOpen, openPanel, hide, setFooterShown } = useNotices();
  useEffect(() => {
    setFooterShown(true);
    return () => setFooterShown(false);
  }, [setFooterShown]);
  const all = [...notices, ...local.filter((n) => n.kept)];
  const errors = all.filter((n) => n.level === "error").length;
  const warnings = all.filter((n) => n.level === "warning").length;
  if (errors + warnings === 0) return null;
  const errorText = errors ? t(errors === 1 ? "notices.errorOne" : "notices.errorMany", { n: errors }) : "";
  const warningText = warnings ? t(warnings === 1 ? "notices.warningOne" : "notices.warningMany", { n: warnings }) : "";
  const label = errors && warnings ? t("notices.errorsAndWarnings", { errors: errorText, warnings: warningText }) : errorText || warningText;
  return (
    <button
      type="button"
      className="footer-item notices-counter"
      data-level={errors ? "error" : "warning"}
      onClick={() => (panelOpen ? hide() : openPanel())}
    >
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
        <path d="M8 1.5 15 14H1z" fill="currentColor" />
      </svg>
      {label}
    </button>
  );
}

export function Footer({ onOpenHistory }: { onOpenHistory: () => void }) {
  useUpdateChecks();
  return (
    <div className="footer-pill">
      <JobsStatus onOpenHistory={onOpenHistory} />
      <UpdateControl quiet />
      <NoticesCounter />
    </div>
  );
}
