import { describe, expect, it } from "vitest";

import { entriesToDrop, missingFromPage, pieces, rowOffsets, rowsIn } from "./windowing";

// Five rows, ids falling as the history lists them; rows 40 and 20 measured.
const ids = [50, 40, 30, 20, 10];
const heights = new Map([
  [40, 200],
  [20, 50],
]);
const offsets = rowOffsets(ids, heights, 100);

describe("where the rows stand", () => {
  it("places measured rows at their height and the others at the estimate", () => {
    expect(Array.from(offsets)).toEqual([0, 100, 300, 400, 450, 550]);
  });

  it.each([
    ["the top rows", 0, 99, [0, 1]],
    ["a stretch inside one tall row", 150, 250, [1, 2]],
    ["a stretch on a row's first pixel", 300, 300, [2, 3]],
    ["a stretch over the end", 420, 10_000, [3, 5]],
    ["a stretch reaching in from above", -500, 5, [0, 1]],
    ["a stretch wholly above", -500, -1, [0, 0]],
    ["a stretch wholly below", 551, 900, [0, 0]],
  ] as const)("covers %s", (_, top, bottom, range) => {
    expect(rowsIn(offsets, top, bottom)).toEqual(range);
  });

  it("covers nothing of an empty list", () => {
    expect(rowsIn(rowOffsets([], heights, 100), 0, 600)).toEqual([0, 0]);
  });
});

describe("the list as drawn", () => {
  it("stands a gap for each run of rows not drawn, as tall as those rows", () => {
    expect(pieces(offsets, [1, 3], [])).toEqual([
      { kind: "gap", from: 0, to: 1, height: 100 },
      { kind: "row", index: 1 },
      { kind: "row", index: 2 },
      { kind: "gap", from: 3, to: 5, height: 150 },
    ]);
  });

  it("draws a kept row at its place, far from the others, without drawing twice", () => {
    expect(pieces(offsets, [0, 2], [4, 1, 9])).toEqual([
      { kind: "row", index: 0 },
      { kind: "row", index: 1 },
      { kind: "gap", from: 2, to: 4, height: 150 },
      { kind: "row", index: 4 },
    ]);
  });
});

describe("the entries a long list keeps", () => {
  const many = Array.from({ length: 1000 }, (_, i) => 1000 - i);

  it("keeps every entry within the limit", () => {
    expect(entriesToDrop(many, many.slice(0, 300), [500, 510], 60, 300, new Set())).toEqual([]);
  });

  it("lets go of the entries far from the rows drawn, but not the kept ones", () => {
    const held = many.slice(0, 600);
    const drop = entriesToDrop(many, held, [500, 510], 60, 300, new Set([1000]));
    // Rows 440 to 569 stay (ids 560 to 431), and row 0 (id 1000).
    expect(drop).toHaveLength(600 - 130 - 1);
    expect(drop).not.toContain(1000);
    for (const id of [560, 431]) expect(drop).not.toContain(id);
    for (const id of [999, 561, 430, 401]) expect(drop).toContain(id);
  });
});

describe("what a page read again says of the entries it skipped", () => {
  const list = [90, 80, 70, 60, 50, 40, 30];
  const page = (...at: number[]) => at.map((id) => ({ id }));

  it.each([
    ["nothing when the page holds every entry of its stretch", 80, page(70, 60, 50), true, []],
    ["an entry between the cursor and the page's last", 80, page(70, 50), true, [60]],
    ["nothing past the page's last while more follow", 80, page(70), true, []],
    ["every entry below the cursor once the page was the end", 80, page(70), false, [60, 50, 40, 30]],
    ["entries from the top without a cursor", null, page(90, 70), true, [80]],
    ["every entry without a cursor when the history is empty", null, page(), false, list],
  ] as const)("%s", (_, cursor, got, hasMore, gone) => {
    expect(missingFromPage(list, cursor, got, hasMore)).toEqual(gone);
  });
});
