import { describe, expect, it } from "vitest";

import { barHeight, formatCounter, noticeWidth, smoothLevels } from "./levels";

describe("the level meter", () => {
  it("climbs towards a constant full level as 0.3, 0.51, 0.657", () => {
    let levels = new Array<number>(16).fill(0);
    const seen: number[] = [];
    for (let i = 0; i < 3; i++) {
      levels = smoothLevels(levels, new Array(16).fill(1));
      seen.push(Number(levels[0]!.toFixed(3)));
    }
    expect(seen).toEqual([0.3, 0.51, 0.657]);
  });

  it("decays bands missing from a short payload", () => {
    const full = new Array<number>(16).fill(1);
    const next = smoothLevels(full, [1, 1]);
    expect(next[1]).toBe(1);
    expect(next[2]).toBeCloseTo(0.7);
    expect(next).toHaveLength(16);
  });

  it.each([
    [0, 3],
    [1, 18],
    [0.5, 3 + Math.pow(0.5, 0.7) * 15],
    [2, 18],
    [-1, 3],
  ])("level %s draws a bar of %s px", (level, px) => {
    expect(barHeight(level)).toBeCloseTo(px);
  });

  it.each([
    [7, "en", "0:07"],
    [65, "en", "1:05"],
    [720, "de", "12:00"],
    [65, "ar-u-nu-arab", "\u0661:\u0660\u0665"],
  ])("counter at %s s in %s reads %s", (s, locale, text) => {
    expect(formatCounter(s, locale)).toBe(text);
  });

  it("sizes a notice card as its title plus 49 px", () => {
    expect(noticeWidth(120.2)).toBe(170);
  });
});
