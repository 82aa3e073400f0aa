// Numbers the pages write themselves, in the language's digits: the
// player's and the overlay's clock, sizes, and a number typed back in those
// digits. Arabic is named with its numbering ("ar-u-nu-arab") so that the
// cases do not depend on which digits this engine's locale data picks for
// plain "ar".
import { describe, expect, it } from "vitest";

import { parseHistoryLimit } from "../features/history/HistoryLimitRow";
import { formatSizeMb, latinDigits, minutesSeconds } from "./format";

const ARAB = "ar-u-nu-arab";

describe("numbers in the language's digits", () => {
  it.each([
    [0, "en", "0:00"],
    [7.9, "en", "0:07"],
    [65, "de", "1:05"],
    [3600, "de", "60:00"],
    [-3, "en", "0:00"],
    [65, ARAB, "١:٠٥"],
  ])("%s s in %s is %j on the clock", (seconds, locale, text) => {
    expect(minutesSeconds(seconds, locale)).toBe(text);
  });

  it.each([
    [95.5, "de", "95,5 MB"],
    [1536, "de", "1,5 GB"],
    [95.5, ARAB, "٩٥٫٥ MB"],
  ])("%s MB in %s is %j", (mb, locale, text) => {
    expect(formatSizeMb(mb, "?", locale)).toBe(text);
  });

  it.each([
    ["١٢٠", ARAB, "120"],
    ["12٠", ARAB, "120"],
    ["١٢٠", "en", "١٢٠"],
    ["A-5", "de", "A-5"],
  ])("%j typed in %s reads as %j", (typed, locale, latin) => {
    expect(latinDigits(typed, locale)).toBe(latin);
  });

  it.each([
    ["٣٠", ARAB, 30],
    [" 30 ", ARAB, 30],
    ["٣٠٠٠٠", ARAB, 10_000],
    ["٣٫٥", ARAB, null],
    ["-٣", ARAB, null],
    ["", "en", null],
  ])("the history limit %j typed in %s is %s", (typed, locale, limit) => {
    expect(parseHistoryLimit(typed, locale)).toBe(limit);
  });
});
