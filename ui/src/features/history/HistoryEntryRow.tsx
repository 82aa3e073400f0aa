// One history entry: when and where it was spoken, its text (or the state
// of its transcription job), the actions and the recording's player.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Tooltip } from "../../components/Tooltip";
import type { HistoryEntry, TranscriptionJobStatus } from "../../lib/bindings/records";
import { currentLanguage } from "../../lib/i18n";
import { RecordingPlayer } from "./RecordingPlayer";

const blank = (s: string | null | undefined) => !s || s.trim() === "";

/** The text an entry shows: the cleaned-up text when there is one, else the transcript. */
export function shownText(entry: HistoryEntry): string {
  return blank(entry.post_processed_text) ? entry.transcription_text : (entry.post_processed_text ?? "");
}

// Making a date format is costly next to using one: one per language.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateText(timestamp: number): string {
  try {
    const language = currentLanguage();
    let format = dateFormats.get(language);
    if (!format) {
      format = new Intl.DateTimeFormat(language, { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
      dateFormats.set(language, format);
    }
    return format.format(new Date(timestamp * 1000));
  } catch {
    return String(timestamp);
  }
}

function Icon({ d, filled = false }: { d: string; filled?: boolean }) {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={d} fill={filled ? "currentColor" : "none"} stroke="currentColor" strokeWidth="1.3" strokeLinejoin="round" />
    </svg>
  );
}

const ICONS = {
  copy: "M5.5 5.5h7v8h-7zM3.5 10.5v-8h7",
  check: "M3 8.5l3 3 7-7",
  star: "M8 2l1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3l-3.7 2 .8-4.1L2 6.3l4.2-.5z",
  retry: "M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.8h-2.8",
  cancel: "M4 4l8 8M12 4l-8 8",
  trash: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5",
  file: "M4 2h5l3 3v9H4zM9 2v3h3",
  app: "M2.5 3.5h11v9h-11zM2.5 6h11",
};

function IconButton({
  label,
  icon,
  onClick,
  disabled,
  active,
  filled,
}: {
  label: string;
  icon: string;
  onClick: () => void;
  disabled?: boolean;
  active?: boolean;
  filled?: boolean;
}) {
  return (
    <Tooltip text={label}>
      <button type="button" className={`icon-button${active ? " active" : ""}`} aria-label={label} disabled={disabled} onClick={onClick}>
        <Icon d={icon} filled={filled} />
      </button>
    </Tooltip>
  );
}

export type RowActions = {
  onCopy: (entry: HistoryEntry) => Promise<boolean>;
  onToggleSaved: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
  onRetry: (entry: HistoryEntry) => void;
  onCancel: (entry: HistoryEntry) => void;
};

// A row renders again only when its own entry, job or actions change: a
// page appended below leaves the rows above alone.
export const HistoryEntryRow = memo(function HistoryEntryRow({
  entry,
  job,
  actions,
}: {
  entry: HistoryEntry;
  job: TranscriptionJobStatus | undefined;
  actions: RowActions;
}) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const text = useRef<HTMLParagraphElement>(null);
  const shown = shownText(entry);
  const cleaned = !blank(entry.post_processed_text);
  const failedCleanup = !cleaned && entry.post_process_requested && !blank(entry.transcription_text);
  const appLabel = (entry.app_label ?? "").trim() || (entry.app_name ?? "");
  const category = entry.app_category && entry.app_category !== "other" ? t(`quib.history.category.${entry.app_category}`) : "";
  const appText = appLabel ? (category ? `${appLabel}・${category}` : appLabel) : "";

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  useEffect(() => {
    if (!job) setCancelling(false);
  }, [job]);

  useLayoutEffect(() => {
    const el = text.current;
    if (!el) return;
    setOverflows(el.scrollHeight > el.clientHeight + 1);
  }, [shown, job]);

  let body;
  if (job) {
    body = (
      <p className="entry-status">
        {job.state === "queued"
          ? t("settings.history.waiting")
          : job.state === "running" && job.percent > 0
            ? t("settings.history.transcribingPercent", { percent: job.percent })
            : t("settings.history.transcribing")}
      </p>
    );
  } else if (blank(entry.transcription_text)) {
    body = (
      <p className="entry-text failed">
        {entry.source_name ? t("settings.history.notTranscribed") : t("settings.history.transcriptionFailed")}
      </p>
    );
  } else {
    body = (
      <>
        <p ref={text} className={`entry-text${expanded ? " expanded" : ""}`}>
          {shown}
        </p>
        {overflows || expanded ? (
          <button type="button" className="link-button show-more" onClick={() => setExpanded(!expanded)}>
            {expanded ? t("settings.history.showLess") : t("settings.history.showMore")}
          </button>
        ) : null}
      </>
    );
  }

  return (
    <div className="history-row" data-entry={entry.id}>
      <div className="entry-head">
        <div className="entry-meta">
          <span className="entry-date">{dateText(entry.timestamp)}</span>
          {cleaned ? (
            <Tooltip text={t("quib.history.aiTidiedHint")}>
              <span className="badge filled">{t("quib.history.aiTidied")}</span>
            </Tooltip>
          ) : failedCleanup ? (
            <Tooltip text={t("quib.history.aiFailedHint")}>
              <span className="badge outlined">{t("quib.history.aiFailed")}</span>
            </Tooltip>
          ) : null}
          {appText ? (
            <Tooltip text={t("quib.history.appHint", { app: appText })}>
              <span className="badge app">
                <Icon d={ICONS.app} />
                {appText}
              </span>
            </Tooltip>
          ) : null}
          {entry.source_name ? (
            <span className="entry-source" title={entry.source_name}>
              <Icon d={ICONS.file} />
              <span>{entry.source_name}</span>
            </span>
          ) : null}
        </div>
        <div className="entry-actions">
          <IconButton
            label={t("settings.history.copyToClipboard")}
            icon={copied ? ICONS.check : ICONS.copy}
            disabled={blank(entry.transcription_text) || job !== undefined}
            onClick={() => void actions.onCopy(entry).then((ok) => ok && setCopied(true))}
          />
          <IconButton
            label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            icon={ICONS.star}
            active={entry.saved}
            filled={entry.saved}
            onClick={() => actions.onToggleSaved(entry)}
          />
          {job ? (
            <IconButton
              label={t("settings.history.cancelTranscription")}
              icon={ICONS.cancel}
              disabled={cancelling}
              onClick={() => {
                setCancelling(true);
                actions.onCancel(entry);
              }}
            />
          ) : (
            <IconButton label={t("settings.history.retranscribe")} icon={ICONS.retry} onClick={() => actions.onRetry(entry)} />
          )}
          <IconButton label={t("settings.history.delete")} icon={ICONS.trash} onClick={() => actions.onDelete(entry)} />
        </div>
      </div>
      {body}
      <RecordingPlayer fileName={entry.file_name} />
    </div>
  );
});
