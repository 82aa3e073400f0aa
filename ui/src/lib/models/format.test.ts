import { describe, expect, it } from "vitest";

import { downloadPercent, downloadSizes, sizeText, speedLevel, speedText, timeText } from "./format";

describe("model sizes and speeds", () => {
  it.each([
    [0, "Unknown size"],
    [-5, "Unknown size"],
    [Number.NaN, "Unknown size"],
    [undefined, "Unknown size"],
    [95.5, "95.5 MB"],
    [731, "731 MB"],
    [1023.9, "1,024 MB"],
    [1536, "1.5 GB"],
    [10240, "10 GB"],
  ])("%s MB reads %j", (mb, text) => expect(sizeText(mb)).toBe(text));

  it.each([
    [1.99, 4],
    [2.0, 3],
    [3.49, 3],
    [3.5, 2],
    [7.5, 1],
    [19.99, 1],
    [20, 0],
    [undefined, 0],
  ])("a wait of %s s fills %i bars", (wait, bars) => expect(speedLevel(wait)).toBe(bars));
});

describe("download progress texts", () => {
  it("never reaches 100 percent while downloading", () => {
    expect(downloadPercent(0.997)).toBe(99);
    expect(downloadPercent(1)).toBe(99);
    expect(downloadPercent(0.5)).toBe(50);
  });

  it("falls back to the model's own size without a total, and counts at least one byte done", () => {
    expect(downloadSizes(0, 0, 731)).toEqual({ done: "0 MB", total: "731 MB" });
    expect(downloadSizes(512 * 1024 * 1024, 1024 * 1024 * 1024, 731)).toEqual({ done: "512 MB", total: "1 GB" });
  });

  it.each([
    [59.2, "60 sec"],
    [61, "2 min"],
    [1.1, "2 sec"],
    [undefined, undefined],
  ])("%s seconds left reads %j", (s, text) => expect(timeText(s)).toBe(text));

  it("shows the speed in MB/s with one decimal, and nothing without one", () => {
    expect(speedText(1_572_864)).toBe("1.5 MB/s");
    expect(speedText(0)).toBeUndefined();
    expect(speedText(undefined)).toBeUndefined();
  });
});
