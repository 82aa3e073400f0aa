// The arithmetic of a list that draws only the rows in sight: where each row
// stands (from the heights rows had when last drawn, an estimate for the
// others), which rows a stretch of the list covers, the pieces the list is
// drawn as (rows, and empty boxes as tall as the rows between them), which
// loaded entries a list keeps, and what a page of entries read again says
// about the entries it skipped.

/**
 * The top of every row and the list's end: `offsets[i]` is where row `i`
 * starts, `offsets[ids.length]` the list's height.
 */
export function rowOffsets(ids: readonly number[], heights: ReadonlyMap<number, number>, estimate: number): Float64Array {
  const offsets = new Float64Array(ids.length + 1);
  let y = 0;
  for (let i = 0; i < ids.length; i++) {
    offsets[i] = y;
    y += heights.get(ids[i]!) ?? estimate;
  }
  offsets[ids.length] = y;
  return offsets;
}

/** The row that covers `y` (the first when above the list, the last when below it). */
export function rowAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid]! <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The rows [start, end) that the stretch from `top` to `bottom` of the list touches. */
export function rowsIn(offsets: Float64Array, top: number, bottom: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0 || bottom < 0 || top > offsets[n]!) return [0, 0];
  return [rowAt(offsets, top), rowAt(offsets, bottom) + 1];
}

export type Piece = { kind: "row"; index: number } | { kind: "gap"; from: number; to: number; height: number };

/**
 * The list as drawn: the rows [start, end) and the rows in `extra` (kept
 * wherever they are: the one with the focus, the one playing), in list
 * order, with a gap for each run of rows between them that stands for their
 * height. Gaps before the first drawn row and after the last one included.
 */
export function pieces(offsets: Float64Array, range: [number, number], extra: Iterable<number>): Piece[] {
  const n = offsets.length - 1;
  const drawn = new Set<number>();
  for (let i = Math.max(0, range[0]); i < Math.min(n, range[1]); i++) drawn.add(i);
  for (const i of extra) if (i >= 0 && i < n) drawn.add(i);
  const out: Piece[] = [];
  let at = 0;
  for (const i of [...drawn].sort((a, b) => a - b)) {
    if (i > at) out.push({ kind: "gap", from: at, to: i, height: offsets[i]! - offsets[at]! });
    out.push({ kind: "row", index: i });
    at = i + 1;
  }
  if (at < n) out.push({ kind: "gap", from: at, to: n, height: offsets[n]! - offsets[at]! });
  return out;
}

/**
 * The entries a list keeps when it holds more than `limit`: those of the
 * rows within `margin` rows of the drawn rows [start, end), and the rows in
 * `keep`. Returns the ids to drop (none while within the limit).
 */
export function entriesToDrop(
  ids: readonly number[],
  held: Iterable<number>,
  range: [number, number],
  margin: number,
  limit: number,
  keep: ReadonlySet<number>,
): number[] {
  const all = [...held];
  if (all.length <= limit) return [];
  const near = new Set(ids.slice(Math.max(0, range[0] - margin), Math.min(ids.length, range[1] + margin)));
  return all.filter((id) => !near.has(id) && !keep.has(id));
}

/**
 * The entries that a page read again by the id cursor shows were deleted
 * meanwhile. The list is newest first, ids falling, and a page holds every
 * entry below `cursor` (every entry, without a cursor) down to its last
 * one, or down to the history's start when it has no more: the list's ids
 * in that stretch that the page does not hold.
 */
export function missingFromPage(
  ids: readonly number[],
  cursor: number | null,
  page: readonly { id: number }[],
  hasMore: boolean,
): number[] {
  const got = new Set(page.map((e) => e.id));
  const last = page.length > 0 ? page[page.length - 1]!.id : null;
  const floor = hasMore ? (last ?? Number.POSITIVE_INFINITY) : Number.NEGATIVE_INFINITY;
  return ids.filter((id) => (cursor === null || id < cursor) && id >= floor && !got.has(id));
}
