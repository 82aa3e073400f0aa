// The history's rows as a feed that draws only what is in sight: the rows
// within a screen's reach of the part of the list the window shows, plus
// the row that holds the focus and the rows the page asks to keep (one that
// plays), each at its place; the rows between them are empty boxes as tall
// as those rows were when last drawn (an estimate until then). However long
// the history, the page holds a few dozen rows.
//
// The feed follows the scrolling of the area it is in. When rows drawn
// above the one at the window's top edge turn out taller or shorter than
// the box that stood for them, the area's position is corrected so that
// what the user looks at stays where it was (also when an entry is added
// at the top while the user reads further down).
//
// Screen readers meet a feed (its rows are articles with their position and,
// once the history's end is loaded, the list's size); Page Down and Page Up
// move the focus to the next and previous row.
import { type FocusEvent, type KeyboardEvent, type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";

import { type Piece, pieces, rowOffsets, rowsIn } from "./windowing";

/** The height of a row never drawn, before any row was measured. */
export const ESTIMATED_ROW_HEIGHT = 120;
/** How far beyond the window's edges rows are drawn, in pixels. */
export const OVERSCAN_PX = 480;

/**
 * Where a drawn row stands: its place in the list (for the feed and for
 * screen readers), the list's size (-1 while not known) and the height it
 * had when last drawn (an estimate before).
 */
export type RowPlace = { index: number; setSize: number; height: number };

type Viewport = { element: HTMLElement | null; top: () => number; bottom: () => number };

// The nearest area that scrolls the list, or the window.
function scrollArea(from: HTMLElement): Viewport {
  for (let el = from.parentElement; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === "auto" || overflow === "scroll") {
      const area = el;
      return {
        element: area,
        top: () => area.getBoundingClientRect().top + area.clientTop,
        bottom: () => area.getBoundingClientRect().top + area.clientTop + area.clientHeight,
      };
    }
  }
  return { element: null, top: () => 0, bottom: () => window.innerHeight };
}

function scrollTop(view: Viewport): number {
  return view.element ? view.element.scrollTop : window.scrollY;
}

function scrollBy(view: Viewport, dy: number) {
  if (view.element) view.element.scrollTop += dy;
  else window.scrollBy(0, dy);
}

export function HistoryFeed({
  ids,
  setSize,
  busy,
  label,
  keep,
  renderRow,
  onDrawn,
}: {
  /** Every entry of the list, in order. */
  ids: readonly number[];
  /** The list's size when known, else -1. */
  setSize: number;
  /** Whether entries are being loaded. */
  busy: boolean;
  label: string;
  /** Entries whose rows stay drawn wherever they are. */
  keep: ReadonlySet<number>;
  /** The row of an entry: an element with `data-index` and `tabIndex` -1, as `place` says. */
  renderRow: (id: number, place: RowPlace) => ReactNode;
  /** The rows in reach [start, end) and the entries drawn besides them, after each change. */
  onDrawn?: (range: [number, number], extra: readonly number[]) => void;
}) {
  const feed = useRef<HTMLDivElement>(null);
  const view = useRef<Viewport | null>(null);
  const heights = useRef(new Map<number, number>());
  const measured = useRef({ sum: 0, count: 0 });
  const [range, setRange] = useState<[number, number]>([0, 0]);
  const [focused, setFocused] = useState<number | null>(null);
  // The row at the window's top edge and how far below that edge it
  // started, while the user is scrolled into the list, and the area's
  // scroll position then.
  const anchor = useRef<{ id: number; top: number; at: number } | null>(null);
  const pendingFocus = useRef<number | null>(null);
  const current = useRef(ids);
  current.current = ids;
  // The drawn rows, watched for changes of size (a text expanded, a job's
  // status); one observer for the feed's life.
  const rows = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<HTMLElement>());

  const estimate = () => (measured.current.count > 0 ? measured.current.sum / measured.current.count : ESTIMATED_ROW_HEIGHT);
  const rowElements = () => Array.from(feed.current?.querySelectorAll<HTMLElement>(":scope > [data-index]") ?? []);
  const idOf = (row: HTMLElement) => current.current[Number(row.dataset.index)];

  // Which rows are in reach now; drawn at once when asked (while scrolling,
  // so that the rows come with the frame that scrolled).
  const update = useCallback((now: boolean) => {
    const el = feed.current;
    const area = view.current;
    if (!el || !area) return;
    const f = el.getBoundingClientRect().top + el.clientTop;
    const offsets = rowOffsets(current.current, heights.current, estimate());
    const next = rowsIn(offsets, area.top() - f - OVERSCAN_PX, area.bottom() - f + OVERSCAN_PX);
    const set = () => setRange((r) => (r[0] === next[0] && r[1] === next[1] ? r : next));
    if (now) flushSync(set);
    else set();
  }, []);

  const captureAnchor = useCallback(() => {
    const el = feed.current;
    const area = view.current;
    anchor.current = null;
    if (!el || !area) return;
    const edge = area.top();
    if (el.getBoundingClientRect().top >= edge) return;
    for (const row of rowElements()) {
      const box = row.getBoundingClientRect();
      const id = idOf(row);
      if (box.bottom > edge && id !== undefined) {
        anchor.current = { id, top: box.top - edge, at: scrollTop(area) };
        return;
      }
    }
  }, []);

  // After rows were drawn or changed size: their heights, the anchored row
  // back in its place, a focus that waited for its row, and what is in reach now.
  const settle = useCallback(() => {
    const area = view.current;
    if (!area) return;
    for (const row of rowElements()) {
      const id = idOf(row);
      if (id === undefined) continue;
      const h = row.getBoundingClientRect().height;
      const before = heights.current.get(id);
      if (before === h) continue;
      if (before === undefined) {
        measured.current.sum += h;
        measured.current.count += 1;
      } else {
        measured.current.sum += h - before;
      }
      heights.current.set(id, h);
    }
    // Only while the area is where the anchor was taken: a scroll not yet
    // seen (a jump to the list's end, say) is the user's and stays.
    const a = anchor.current;
    if (a && Math.abs(scrollTop(area) - a.at) < 0.5) {
      const row = rowElements().find((r) => idOf(r) === a.id);
      if (row) {
        const dy = row.getBoundingClientRect().top - area.top() - a.top;
        if (Math.abs(dy) >= 0.5) scrollBy(area, dy);
      }
    }
    if (pendingFocus.current !== null) {
      const row = rowElements().find((r) => idOf(r) === pendingFocus.current);
      if (row) {
        pendingFocus.current = null;
        row.focus();
      }
    }
    captureAnchor();
    update(false);
  }, [captureAnchor, update]);

  useLayoutEffect(() => {
    const el = feed.current;
    if (!el) return;
    const area = scrollArea(el);
    view.current = area;
    if (typeof ResizeObserver !== "undefined") rows.current = new ResizeObserver(() => settle());
    const onScroll = () => {
      captureAnchor();
      update(true);
    };
    const target: HTMLElement | Window = area.element ?? window;
    target.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => update(false));
    if (area.element) sized?.observe(area.element);
    return () => {
      target.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
      sized?.disconnect();
      rows.current?.disconnect();
      rows.current = null;
      observed.current.clear();
    };
  }, [captureAnchor, settle, update]);

  // Every change of the drawn rows: measure and settle before the frame is
  // painted; forget rows that left (their last height stays known).
  useLayoutEffect(() => {
    const observer = rows.current;
    const drawn = new Set(rowElements());
    if (observer) {
      for (const row of observed.current) if (!drawn.has(row)) observer.unobserve(row);
      for (const row of drawn) if (!observed.current.has(row)) observer.observe(row);
      observed.current = drawn;
    }
    settle();
  });

  // Rows drawn besides those in reach: the focused one and those kept.
  const extra: number[] = [];
  const extraIds = new Set(keep);
  if (focused !== null) extraIds.add(focused);
  if (extraIds.size > 0) ids.forEach((id, i) => extraIds.has(id) && extra.push(i));

  const offsets = rowOffsets(ids, heights.current, estimate());
  const shown: Piece[] = pieces(offsets, range, extra);

  const extraKey = extra.join(",");
  useEffect(() => {
    onDrawn?.(range, extraKey === "" ? [] : extraKey.split(",").map((i) => current.current[Number(i)]!));
  }, [range, extraKey, ids.length, onDrawn]);

  // The focus moves from row to row with Page Down and Page Up (not inside
  // a control that uses those keys itself).
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "PageDown" && e.key !== "PageUp") return;
    const target = e.target as HTMLElement;
    if (target.closest("input, textarea, select, [contenteditable]")) return;
    const row = target.closest<HTMLElement>("[data-index]");
    if (!row || row.parentElement !== feed.current) return;
    const to = Number(row.dataset.index) + (e.key === "PageDown" ? 1 : -1);
    if (to < 0 || to >= ids.length) return;
    e.preventDefault();
    focusRow(to);
  };

  const focusRow = (index: number) => {
    const id = ids[index]!;
    const row = rowElements().find((r) => idOf(r) === id);
    if (row) {
      row.focus();
      return;
    }
    // Not drawn: scroll to where it stands; it is focused once drawn.
    const el = feed.current;
    const area = view.current;
    if (!el || !area) return;
    pendingFocus.current = id;
    const y = el.getBoundingClientRect().top + el.clientTop + offsets[index]!;
    scrollBy(area, y - area.top());
  };

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
    const id = row && row.parentElement === feed.current ? idOf(row) : undefined;
    setFocused(id ?? null);
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    const next = e.relatedTarget as Node | null;
    if (!next || !feed.current?.contains(next)) setFocused(null);
  };

  return (
    <div ref={feed} className="history-feed" role="feed" aria-busy={busy} aria-label={label} onKeyDown={onKeyDown} onFocus={onFocus} onBlur={onBlur}>
      {shown.map((p) =>
        p.kind === "gap" ? (
          <div key={`gap-${p.from}`} className="history-gap" style={{ height: p.height }} aria-hidden="true" />
        ) : (
          renderRow(ids[p.index]!, { index: p.index, setSize, height: heights.current.get(ids[p.index]!) ?? estimate() })
        ),
      )}
    </div>
  );
}
