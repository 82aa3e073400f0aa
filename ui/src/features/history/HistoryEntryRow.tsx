// One history entry: when and where it was spoken, its text (or the state
// of its transcription job), the actions and the recording's player. It is
// an article of the list's feed, named by its date and described by its
// text. What it shows beyond its entry (the text expanded, a cancel under
// way) is the list's, so that a row drawn again shows it as it was.
import { memo, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { TFunction } from "i18next";

import { Tooltip } from "../../components/Tooltip";
import type { HistoryEntry, TranscriptionJobStatus } from "../../lib/bindings/records";
import { dateFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { type PlayerLabels, playerLabels, RecordingPlayer } from "./RecordingPlayer";

// One observer for the text of every row. Its callback runs after layout,
// where reading heights is free; the rows whose answer changed render again
// together before the frame is painted, so "Show more" comes with the text.
type OverflowReport = (overflows: boolean) => void;
const overflowReports = new Map<Element, OverflowReport>();
let overflowObserver: ResizeObserver | null = null;

function watchOverflow(el: HTMLElement, report: OverflowReport): () => void {
  const overflows = (e: Element) => e.scrollHeight > e.clientHeight + 1;
  if (typeof ResizeObserver === "undefined") {
    report(overflows(el));
    return () => {};
  }
  overflowObserver ??= new ResizeObserver((seen) => {
    const answers: [OverflowReport, boolean][] = [];
    for (const s of seen) {
      const report = overflowReports.get(s.target);
      if (report) answers.push([report, overflows(s.target)]);
    }
    flushSync(() => {
      for (const [report, value] of answers) report(value);
    });
  });
  overflowReports.set(el, report);
  overflowObserver.observe(el);
  return () => {
    overflowReports.delete(el);
    overflowObserver?.unobserve(el);
  };
}

const blank = (s: string | null | undefined) => !s || s.trim() === "";

/** The text an entry shows: the cleaned-up text when there is one, else the transcript. */
export function shownText(entry: HistoryEntry): string {
  return blank(entry.post_processed_text) ? entry.transcription_text : (entry.post_processed_text ?? "");
}

function dateText(timestamp: number): string {
  try {
    const format = dateFormat(currentLanguage(), { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
    return format.format(new Date(timestamp * 1000));
  } catch {
    return String(timestamp);
  }
}

// Icons are painted by the style sheet (history.css): a row makes no
// graphics elements of its own, which keeps a page of rows cheap to build
// and lay out.
type IconName = "copy" | "check" | "star" | "retry" | "cancel" | "trash" | "file" | "app";

function Icon({ name, filled = false }: { name: IconName; filled?: boolean }) {
  return <span className={`hicon hicon-${name}${filled ? " filled" : ""}`} aria-hidden="true" />;
}

function IconButton({
  label,
  icon,
  onClick,
  disabled,
  active,
  filled,
}: {
  label: string;
  icon: IconName;
  onClick: () => void;
  disabled?: boolean;
  active?: boolean;
  filled?: boolean;
}) {
  return (
    <Tooltip text={label}>
      <button type="button" className={`icon-button${active ? " active" : ""}`} aria-label={label} disabled={disabled} onClick={onClick}>
        <Icon name={icon} filled={filled} />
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
  onToggleExpanded: (entry: HistoryEntry) => void;
  /** Whether the entry's recording is playing (or being fetched to play). */
  onPlaying: (entry: HistoryEntry, active: boolean) => void;
};

/** The texts of a row in the interface language, looked up once for the whole list. */
export type RowTexts = {
  copy: string;
  save: string;
  unsave: string;
  cancel: string;
  retranscribe: string;
  delete: string;
  showMore: string;
  showLess: string;
  notTranscribed: string;
  transcriptionFailed: string;
  waiting: string;
  transcribing: string;
  transcribingPercent: (percent: number) => string;
  aiTidied: string;
  aiTidiedHint: string;
  aiFailed: string;
  aiFailedHint: string;
  appHint: (app: string) => string;
  category: Record<"email" | "chat" | "document", string>;
  player: PlayerLabels;
};

export function rowTexts(t: TFunction): RowTexts {
  return {
    copy: t("settings.history.copyToClipboard"),
    save: t("settings.history.save"),
    unsave: t("settings.history.unsave"),
    cancel: t("settings.history.cancelTranscription"),
    retranscribe: t("settings.history.retranscribe"),
    delete: t("settings.history.delete"),
    showMore: t("settings.history.showMore"),
    showLess: t("settings.history.showLess"),
    notTranscribed: t("settings.history.notTranscribed"),
    transcriptionFailed: t("settings.history.transcriptionFailed"),
    waiting: t("settings.history.waiting"),
    transcribing: t("settings.history.transcribing"),
    transcribingPercent: (percent) => t("settings.history.transcribingPercent", { percent }),
    aiTidied: t("quib.history.aiTidied"),
    aiTidiedHint: t("quib.history.aiTidiedHint"),
    aiFailed: t("quib.history.aiFailed"),
    aiFailedHint: t("quib.history.aiFailedHint"),
    appHint: (app) => t("quib.history.appHint", { app }),
    category: {
      email: t("quib.history.category.email"),
      chat: t("quib.history.category.chat"),
      document: t("quib.history.category.document"),
    },
    player: playerLabels(t),
  };
}

// A row renders again only when its own entry, place, job, state, actions
// or texts change: a page appended below leaves the rows above alone.
export const HistoryEntryRow = memo(function HistoryEntryRow({
  entry,
  index,
  setSize,
  job,
  actions,
  texts,
  expanded,
  cancelling,
}: {
  entry: HistoryEntry;
  /** Its place in the list, from 0. */
  index: number;
  /** The list's size, -1 while not known. */
  setSize: number;
  job: TranscriptionJobStatus | undefined;
  actions: RowActions;
  texts: RowTexts;
  expanded: boolean;
  cancelling: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const text = useRef<HTMLParagraphElement>(null);
  const id = useId();
  const shown = shownText(entry);
  const cleaned = !blank(entry.post_processed_text);
  const failedCleanup = !cleaned && entry.post_process_requested && !blank(entry.transcription_text);
  const appLabel = (entry.app_label ?? "").trim() || (entry.app_name ?? "");
  const category = entry.app_category && entry.app_category !== "other" ? texts.category[entry.app_category] : "";
  const appText = appLabel ? (category ? `${appLabel}・${category}` : appLabel) : "";

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  // Whether the clamped text hides lines is read once the text is laid out,
  // in the frame that first draws it, so that rendering a page of rows
  // forces no layout of its own.
  useLayoutEffect(() => {
    const el = text.current;
    if (!el || expanded) return;
    return watchOverflow(el, setOverflows);
  }, [shown, job, expanded]);

  let body;
  if (job) {
    body = (
      <p id={`${id}-text`} className="entry-status">
        {job.state === "queued"
          ? texts.waiting
          : job.state === "running" && job.percent > 0
            ? texts.transcribingPercent(job.percent)
            : texts.transcribing}
      </p>
    );
  } else if (blank(entry.transcription_text)) {
    body = (
      <p id={`${id}-text`} className="entry-text failed">
        {entry.source_name ? texts.notTranscribed : texts.transcriptionFailed}
      </p>
    );
  } else {
    body = (
      <>
        <p ref={text} id={`${id}-text`} className={`entry-text${expanded ? " expanded" : ""}`} dir="auto">
          {shown}
        </p>
        {overflows || expanded ? (
          <button type="button" className="link-button show-more" onClick={() => actions.onToggleExpanded(entry)}>
            {expanded ? texts.showLess : texts.showMore}
          </button>
        ) : null}
      </>
    );
  }

  return (
    <article
      className="history-row"
      data-entry={entry.id}
      data-index={index}
      tabIndex={-1}
      aria-posinset={index + 1}
      aria-setsize={setSize}
      aria-labelledby={`${id}-date`}
      aria-describedby={`${id}-text`}
    >
      <div className="entry-head">
        <div className="entry-meta">
          <span id={`${id}-date`} className="entry-date">
            {dateText(entry.timestamp)}
          </span>
          {cleaned ? (
            <Tooltip text={texts.aiTidiedHint}>
              <span className="badge filled">{texts.aiTidied}</span>
            </Tooltip>
          ) : failedCleanup ? (
            <Tooltip text={texts.aiFailedHint}>
              <span className="badge outlined">{texts.aiFailed}</span>
            </Tooltip>
          ) : null}
          {appText ? (
            <Tooltip text={texts.appHint(appText)}>
              <span className="badge app">
                <Icon name="app" />
                {appText}
              </span>
            </Tooltip>
          ) : null}
          {entry.source_name ? (
            <span className="entry-source" title={entry.source_name}>
              <Icon name="file" />
              <span>{entry.source_name}</span>
            </span>
          ) : null}
        </div>
        <div className="entry-actions">
          <IconButton
            label={texts.copy}
            icon={copied ? "check" : "copy"}
            disabled={blank(entry.transcription_text) || job !== undefined}
            onClick={() => void actions.onCopy(entry).then((ok) => ok && setCopied(true))}
          />
          <IconButton
            label={entry.saved ? texts.unsave : texts.save}
            icon="star"
            active={entry.saved}
            filled={entry.saved}
            onClick={() => actions.onToggleSaved(entry)}
          />
          {job ? (
            <IconButton
              label={texts.cancel}
              icon="cancel"
              disabled={cancelling}
              onClick={() => actions.onCancel(entry)}
            />
          ) : (
            <IconButton label={texts.retranscribe} icon="retry" onClick={() => actions.onRetry(entry)} />
          )}
          <IconButton label={texts.delete} icon="trash" onClick={() => actions.onDelete(entry)} />
        </div>
      </div>
      {body}
      <RecordingPlayer fileName={entry.file_name} labels={texts.player} onActiveChange={(active) => actions.onPlaying(entry, active)} />
    </article>
  );
});
