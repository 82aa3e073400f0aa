// The history page: the history settings and file actions, then every
// stored dictation and transcribed file, newest first, loaded 30 at a time
// by id as the list scrolls, with live additions and updates.
//
// The list draws only the rows in sight (HistoryFeed), and holds the
// entries of the rows near them: once it holds more than HELD_LIMIT, the
// entries far from the rows drawn are let go (their ids and heights stay),
// and when the user comes back to them they are read again by the id
// cursor of the entry before them. So a history of any length costs the
// page a few dozen rows and a few hundred entries. What a row shows beyond
// its entry (a text expanded, a cancel under way) is kept here, so that it
// is there again when the row comes back into sight; a row whose recording
// plays stays drawn until it stops.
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
import { HistoryFeed, type RowPlace } from "./HistoryFeed";
import { HistorySettings } from "./HistorySettings";
import { entriesToDrop, missingFromPage } from "./windowing";

export const PAGE_SIZE = 30;
/** The entries the list holds before it lets go of those far from sight. */
export const HELD_LIMIT = 300;
/** Rows on either side of those drawn whose entries are kept. */
const KEPT_AROUND = 60;
/** Rows on either side of those drawn whose entries are read ahead. */
const READ_AHEAD = 10;

type HistoryList = {
  /** Every entry reached, in display order. */
  ids: number[];
  /** The entries held, by id: those near the rows drawn. */
  entries: Map<number, HistoryEntry>;
  loading: boolean;
  hasMore: boolean;
};

const without = <T,>(set: ReadonlySet<T>, value: T) => {
  const next = new Set(set);
  next.delete(value);
  return next;
};

export function HistoryPage() {
  const { t } = useTranslation();
  const [list, setList] = useState<HistoryList>({ ids: [], entries: new Map(), loading: true, hasMore: false });
  const fetching = useRef(false);
  // Bumped when a request ends: what waited for it looks again.
  const [requests, setRequests] = useState(0);
  const [busy, setBusy] = useState(false);
  const sentinel = useRef<HTMLDivElement>(null);
  const reads = useFileReads((s) => s.reads);
  const jobs = useJobs((s) => s.jobs);
  const current = useRef(list);
  current.current = list;
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(new Set());
  const [cancelling, setCancelling] = useState<ReadonlySet<number>>(new Set());
  const [playing, setPlaying] = useState<ReadonlySet<number>>(new Set());
  const [drawn, setDrawn] = useState<{ range: [number, number]; extra: readonly number[] }>({ range: [0, 0], extra: [] });

  // One request at a time, for paging and for reading entries again.
  const request = useCallback(async (run: () => Promise<void>) => {
    if (fetching.current) return;
    fetching.current = true;
    setBusy(true);
    try {
      await run();
    } finally {
      fetching.current = false;
      setBusy(false);
      setRequests((n) => n + 1);
    }
  }, []);

  const loadFirst = useCallback(async () => {
    fetching.current = true;
    setBusy(true);
    try {
      const reply = await commands.getHistoryEntries(null, PAGE_SIZE);
      if (reply.status === "ok")
        setList({
          ids: reply.data.entries.map((e) => e.id),
          entries: new Map(reply.data.entries.map((e) => [e.id, e])),
          loading: false,
          hasMore: reply.data.has_more,
        });
      else console.error("Failed to load history entries:", reply.error);
    } catch (e) {
      console.error("Failed to load history entries:", e);
    } finally {
      fetching.current = false;
      setBusy(false);
      setRequests((n) => n + 1);
      setList((l) => (l.loading ? { ...l, loading: false } : l));
    }
  }, []);

  const loadMore = useCallback(
    () =>
      request(async () => {
        const last = current.current.ids[current.current.ids.length - 1];
        if (last === undefined) return;
        try {
          const reply = await commands.getHistoryEntries(last, PAGE_SIZE);
          if (reply.status !== "ok") {
            console.error("Failed to load more history entries:", reply.error);
            return;
          }
          // The page the user scrolled to is rendered at once, not in a later
          // task, so that it is drawn in the next frame.
          flushSync(() =>
            setList((l) => {
              const shown = new Set(l.ids);
              const added = reply.data.entries.filter((e) => !shown.has(e.id));
              const entries = new Map(l.entries);
              for (const e of added) entries.set(e.id, e);
              return { ...l, ids: [...l.ids, ...added.map((e) => e.id)], entries, hasMore: reply.data.has_more };
            }),
          );
        } catch (e) {
          console.error("Failed to load more history entries:", e);
        }
      }),
    [request],
  );

  // Entries let go of, read again from the one at `start` on (by the id
  // cursor of the entry before it). Entries the answer skips were deleted
  // meanwhile and leave the list. A failed read is not repeated until the
  // rows drawn change.
  const failedRead = useRef<number | null>(null);
  const readAgain = useCallback(
    (start: number) =>
      request(async () => {
        const cursor = start === 0 ? null : (current.current.ids[start - 1] ?? null);
        try {
          const reply = await commands.getHistoryEntries(cursor, PAGE_SIZE);
          if (reply.status !== "ok") {
            console.error("Failed to load history entries:", reply.error);
            failedRead.current = start;
            return;
          }
          setList((l) => {
            const gone = new Set(missingFromPage(l.ids, cursor, reply.data.entries, reply.data.has_more));
            const known = new Set(l.ids);
            const entries = new Map(l.entries);
            for (const e of reply.data.entries) if (known.has(e.id) && !entries.has(e.id)) entries.set(e.id, e);
            for (const id of gone) entries.delete(id);
            return { ...l, ids: gone.size > 0 ? l.ids.filter((id) => !gone.has(id)) : l.ids, entries };
          });
        } catch (e) {
          console.error("Failed to load history entries:", e);
          failedRead.current = start;
        }
      }),
    [request],
  );

  useEffect(() => {
    void loadFirst();
  }, [loadFirst]);

  useEffect(
    () =>
      subscription(
        events.historyUpdatePayload.listen(({ payload }) => {
          if (payload.action === "added") {
            const entry = payload.entry;
            setList((l) => {
              const entries = new Map(l.entries);
              entries.set(entry.id, entry);
              return { ...l, ids: [entry.id, ...l.ids.filter((id) => id !== entry.id)], entries };
            });
          } else if (payload.action === "updated") {
            const entry = payload.entry;
            setList((l) => {
              if (!l.entries.has(entry.id)) return l;
              const entries = new Map(l.entries);
              entries.set(entry.id, entry);
              return { ...l, entries };
            });
          }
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
  }, [list.loading, list.hasMore, list.ids.length, requests, loadMore]);

  const onDrawn = useCallback((range: [number, number], extra: readonly number[]) => {
    failedRead.current = null;
    setDrawn({ range, extra });
  }, []);

  // The entries of the rows drawn and those just beyond, read again where
  // they were let go of: one page that covers them, reaching further up
  // (where a user scrolling back up goes next) when that covers them too.
  useEffect(() => {
    if (list.loading || fetching.current) return;
    const [a, b] = drawn.range;
    const indices: number[] = [];
    for (let i = Math.max(0, a - READ_AHEAD); i < Math.min(list.ids.length, b + READ_AHEAD); i++) indices.push(i);
    for (const id of drawn.extra) indices.push(list.ids.indexOf(id));
    const missing = indices.filter((i) => i >= 0 && !list.entries.has(list.ids[i]!));
    if (missing.length === 0) return;
    const first = Math.min(...missing);
    const last = Math.max(...missing);
    const start = Math.max(0, Math.min(first, last - (PAGE_SIZE - 1)));
    if (failedRead.current === start) return;
    void readAgain(start);
  }, [drawn, list, requests, readAgain]);

  // Past HELD_LIMIT entries, those far from the rows drawn are let go.
  useEffect(() => {
    const keep = new Set([...drawn.extra, ...playing]);
    const drop = entriesToDrop(list.ids, list.entries.keys(), drawn.range, KEPT_AROUND, HELD_LIMIT, keep);
    if (drop.length === 0) return;
    setList((l) => {
      const entries = new Map(l.entries);
      for (const id of drop) entries.delete(id);
      return { ...l, entries };
    });
  }, [drawn, list.ids, list.entries, playing]);

  // A cancel under way ends with its job.
  useEffect(() => {
    setCancelling((c) => {
      const ended = [...c].filter((id) => !(id in jobs));
      return ended.length === 0 ? c : new Set([...c].filter((id) => id in jobs));
    });
  }, [jobs]);

  // One set of actions for the page's life, so that rows keep theirs.
  const actions: RowActions = useMemo(
    () => ({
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
          setList((l) => {
            const held = l.entries.get(entry.id);
            if (!held) return l;
            const entries = new Map(l.entries);
            entries.set(entry.id, { ...held, saved: !held.saved });
            return { ...l, entries };
          });
        flip();
        commands.toggleHistoryEntrySaved(entry.id).then(
          (r) => r.status !== "ok" && flip(),
          () => flip(),
        );
      },
      onDelete: (entry) => {
        setList((l) => {
          const entries = new Map(l.entries);
          entries.delete(entry.id);
          return { ...l, ids: l.ids.filter((id) => id !== entry.id), entries };
        });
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
        setCancelling((c) => new Set(c).add(entry.id));
        commands.cancelHistoryEntryTranscription(entry.id).catch((e: unknown) => console.error("Failed to cancel transcription:", e));
      },
      onToggleExpanded: (entry) => setExpanded((x) => (x.has(entry.id) ? without(x, entry.id) : new Set(x).add(entry.id))),
      onPlaying: (entry, active) =>
        setPlaying((p) => (p.has(entry.id) === active ? p : active ? new Set(p).add(entry.id) : without(p, entry.id))),
    }),
    [t, loadFirst],
  );

  // Looked up once for every row of the list (again when the language changes).
  const texts = useMemo(() => rowTexts(t), [t]);

  const renderRow = (id: number, place: RowPlace) => {
    const entry = list.entries.get(id);
    if (!entry)
      // An entry being read again: an empty row as tall as it was.
      return (
        <article
          key={id}
          className="history-row pending"
          data-pending={id}
          data-index={place.index}
          tabIndex={-1}
          aria-posinset={place.index + 1}
          aria-setsize={place.setSize}
          aria-busy="true"
          style={{ height: place.height }}
        />
      );
    return (
      <HistoryEntryRow
        key={id}
        entry={entry}
        index={place.index}
        setSize={place.setSize}
        job={jobs[id]}
        actions={actions}
        texts={texts}
        expanded={expanded.has(id)}
        cancelling={cancelling.has(id)}
      />
    );
  };

  let content;
  if (list.loading) content = <div className="history-message">{t("settings.history.loading")}</div>;
  else if (list.ids.length === 0 && reads.length === 0)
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
        <HistoryFeed
          ids={list.ids}
          setSize={list.hasMore ? -1 : list.ids.length}
          busy={busy}
          label={t("sidebar.history")}
          keep={playing}
          renderRow={renderRow}
          onDrawn={onDrawn}
        />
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
