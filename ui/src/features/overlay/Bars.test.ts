import { describe, expect, it } from "vitest";

import { CARET_PERIOD_MS, RING_STEPS, cycleStep, drawnHeight, ringStep } from "./Bars";

describe("the recording dot's ring", () => {
  it.each([
    [0, 0],
    [132, 0],
    [133, 1],
    [1329, 9],
    [1330, RING_STEPS], // away for the last 30 % of the cycle
    [1899, RING_STEPS],
    [1900, 0], // the next pulse
    [1900 * 5 + 700, 5],
  ])("at %s ms is at step %s", (ms, step) => {
    expect(ringStep(ms)).toBe(step);
  });
});

describe("the caret's blink", () => {
  it.each([
    [0, 0],
    [524, 0],
    [525, 1], // hidden for the second half
    [1049, 1],
    [1050, 0],
  ])("at %s ms is at step %s", (ms, step) => {
    expect(cycleStep(ms, CARET_PERIOD_MS, 2)).toBe(step);
  });
});

describe("a bar's drawn height", () => {
  it.each([
    // level, device pixels per CSS pixel, height
    [0, 1, 3],
    [1, 1, 18],
    [0.3, 1, 9], // 9.46 px
    [0.3, 2, 9.5], // 18.92 device px
    [0.5, 2, 12], // 24.47 device px
    [0.001, 1, 3], // a fading level the screen cannot show any more
  ])("level %s at ratio %s is %s px", (level, ratio, px) => {
    expect(drawnHeight(level, ratio)).toBeCloseTo(px, 5);
  });
});
