// The history page: the history settings and file actions, then every
// stored dictation and transcribed file, newest first, loaded 30 at a time
// by id as the list scrolls, with live additions and updates.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";

import "../../styles/history.css";
import { commands, events } from "../../lib/bindings/client";
import type { HistoryEntry } from "../../lib/bindings/records";
import { subscription } from "../../lib/ipc";
import { useFileReads } from "../../stores/fileReads";
import { useJobs } from "../../stores/jobs";
import { notify } from "../../stores/notices";
import { HistoryEntryRow, type RowActions, rowTexts, shownText } from "./HistoryEntryRow";
import { HistorySettings } from "./HistorySettings";

export const PAGE_SIZE = 30;

type HistoryList = { entries: HistoryEntry[]; loading: boolean; hasMore: boolean };

export function HistoryPage() {
  const { t } = useTranslation();
  const [list, setList] = useState<HistoryList>({ entries: [], loading: true, hasMore: false });
  const fetching = useRef(false);
  const sentinel = useRef<HTMLDivElement>(null);
  const reads = useFileReads((s) => s.reads);
  const jobs = useJobs((s) => s.jobs);
  const entries = useRef<HistoryEntry[]>([]);
  entries.current = list.entries;

  const loadFirst = useCallback(async () => {
    fetching.current = true;
    try {
      const reply = await commands.getHistoryEntries(null, PAGE_SIZE);
      if (reply.status === "ok") setList({ entries: reply.data.entries, loading: false, hasMore: reply.data.has_more });
      else console.error("Failed to load history entries:", reply.error);
    } catch (e) {
      console.error("Failed to load history entries:", e);
    } finally {
      fetching.current = false;
      setList((l) => (l.loading ? { ...l, loading: false } : l));
    }
  }, []);

  const loadMore = useCallback(async () => {
    const last = entries.current[entries.current.length - 1];
    if (fetching.current || !last) return;
    fetching.current = true;
    try {
      const reply = await commands.getHistoryEntries(last.id, PAGE_SIZE);
      if (reply.status !== "ok") {
        console.error("Failed to load more history entries:", reply.error);
        return;
      }
      // The page the user scrolled to is rendered at once, not in a later
      // task, so that it is drawn in the next frame.
      flushSync(() =>
        setList((l) => {
          const shown = new Set(l.entries.map((e) => e.id));
          return {
            ...l,
            entries: [...l.entries, ...reply.data.entries.filter((e) => !shown.has(e.id))],
            hasMore: reply.data.has_more,
          };
        }),
      );
    } catch (e) {
      console.error("Failed to load more history entries:", e);
    } finally {
      fetching.current = false;
    }
  }, []);

  useEffect(() => {
    void loadFirst();
  }, [loadFirst]);

  useEffect(
    () =>
      subscription(
        events.historyUpdatePayload.listen(({ payload }) => {
          if (payload.action === "added")
            setList((l) => ({ ...l, entries: [payload.entry, ...l.entries.filter((e) => e.id !== payload.entry.id)] }));
          else if (payload.action === "updated")
            setList((l) => ({ ...l, entries: l.entries.map((e) => (e.id === payload.entry.id ? payload.entry : e)) }));
        }),
      ),
    [],
  );

  // The next page loads when the sentinel after the last row comes into view.
  useEffect(() => {
    const el = sentinel.current;
    if (!el || list.loading || !list.hasMore) return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) void loadMore();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [list.loading, list.hasMore, list.entries.length, loadMore]);

  // One set of actions for the page's life, so that rows keep theirs.
  const actions: RowActions = useMemo(() => ({
    onCopy: async (entry) => {
      try {
        await navigator.clipboard.writeText(shownText(entry));
        return true;
      } catch (e) {
        console.error("Failed to copy to clipboard:", e);
        notify({ title: t("settings.history.copyError") });
        return false;
      }
    },
    onToggleSaved: (entry) => {
      const flip = () =>
        setList((l) => ({ ...l, entries: l.entries.map((e) => (e.id === entry.id ? { ...e, saved: !e.saved } : e)) }));
      flip();
      commands.toggleHistoryEntrySaved(entry.id).then(
        (r) => r.status !== "ok" && flip(),
        () => flip(),
      );
    },
    onDelete: (entry) => {
      setList((l) => ({ ...l, entries: l.entries.filter((e) => e.id !== entry.id) }));
      const failed = (e: unknown) => {
        console.error("Failed to delete history entry:", e);
        void loadFirst();
        notify({ title: t("settings.history.deleteError") });
      };
      commands.deleteHistoryEntry(entry.id).then((r) => r.status !== "ok" && failed(r.error), failed);
    },
    onRetry: (entry) => {
      commands.retryHistoryEntryTranscription(entry.id).catch((e: unknown) => console.error("Failed to re-transcribe:", e));
    },
    onCancel: (entry) => {
      commands.cancelHistoryEntryTranscription(entry.id).catch((e: unknown) => console.error("Failed to cancel transcription:", e));
    },
  }), [t, loadFirst]);

  // Looked up once for every row of the list (again when the language changes).
  const texts = useMemo(() => rowTexts(t), [t]);

  let content;
  if (list.loading) content = <div className="history-message">{t("settings.history.loading")}</div>;
  else if (list.entries.length === 0 && reads.length === 0)
    content = <div className="history-message">{t("settings.history.empty")}</div>;
  else
    content = (
      <>
        {reads.map((r) => (
          <div key={`read-${r.id}`} className="history-row reading">
            <span className="entry-source" title={r.name}>
              <span className="hicon hicon-file" aria-hidden="true" />
              <span dir="auto">{r.name}</span>
            </span>
            <span className="entry-status">{t("settings.history.readingFile")}</span>
          </div>
        ))}
        {list.entries.map((e) => (
          <HistoryEntryRow key={e.id} entry={e} job={jobs[e.id]} actions={actions} texts={texts} />
        ))}
        <div ref={sentinel} className="history-sentinel" aria-hidden="true" />
      </>
    );

  return (
    <div className="history-page">
      <HistorySettings />
      <div className="history-list">{content}</div>
    </div>
  );
}
