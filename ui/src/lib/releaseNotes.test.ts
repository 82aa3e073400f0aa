import { describe, expect, it } from "vitest";

import {
  RELEASE_NOTES,
  formatReleaseDate,
  noteFor,
  parseVersion,
  releaseNoteList,
  whatsNewVersion,
} from "./releaseNotes";

describe("versions", () => {
  it.each([
    ["0.3.0", [0, 3, 0]],
    [" v1.2.3 ", [1, 2, 3]],
    ["V10.0.12-beta", [10, 0, 12]],
    ["1.2", null],
    ["x1.2.3", null],
    ["", null],
  ])("%j reads as %j", (text, version) => {
    expect(parseVersion(text)).toEqual(version);
  });
});

describe("the built-in notes", () => {
  it("has a note for each of the nine versions, in Traditional Chinese under level-3 headings", () => {
    expect(releaseNoteList().map((n) => n.version)).toEqual([
      "0.3.0",
      "0.2.5",
      "0.2.4",
      "0.2.3",
      "0.2.2",
      "0.2.1",
      "0.2.0",
      "0.1.1",
      "0.1.0",
    ]);
    for (const item of releaseNoteList()) {
      expect(item.markdown, item.version).toMatch(/^### /);
      expect(item.markdown, item.version).toMatch(/\p{Script=Han}/u);
      expect(item.date, item.version).toMatch(/^2026-1[12]-\d\d$/);
    }
    expect(Object.keys(RELEASE_NOTES)).toHaveLength(9);
  });
});

describe("the note What's New shows", () => {
  const bundle = { "0.2.4": "four", "0.2.5": "five", "0.3.0": "three", "0.3.1.windows": "windows only", "0.1.0": "  " };
  it.each([
    ["0.2.4", "0.3.0", "0.3.0"],
    ["0.3.0", "0.3.0", null],
    ["0.9.0", "0.3.0", "0.3.0"],
    ["", "0.3.0", "0.3.0"],
    ["garbage", "0.2.5", "0.2.5"],
    ["0.2.4", "0.2.5", "0.2.5"],
    ["0.2.3", "0.2.4", "0.2.4"],
    ["0.2.5", "0.2.9", null],
    ["0.2.4", "unknown", null],
    ["", "0.3.1", "0.3.0"],
    ["", "0.1.5", null],
  ])("last seen %j, running %j: %j", (lastSeen, running, shown) => {
    expect(whatsNewVersion(running, lastSeen, bundle, "linux")).toBe(shown);
  });

  it("takes a platform's own note on that platform only, after the shared one", () => {
    const notes = { "0.4.0": "shared", "0.4.0.linux": "linux part", "0.4.1.macos": "mac only" };
    expect(noteFor("0.4.0", notes, "linux")).toBe("shared\n\nlinux part");
    expect(noteFor("0.4.0", notes, "windows")).toBe("shared");
    expect(whatsNewVersion("0.4.1", "", notes, "linux")).toBe("0.4.0");
    expect(whatsNewVersion("0.4.1", "", notes, "macos")).toBe("0.4.1");
    expect(releaseNoteList(notes).map((n) => n.version)).toEqual(["0.4.0"]);
  });

  it("orders the changelog by number, not by text, and leaves an undated version without a date", () => {
    const list = releaseNoteList({ "0.2.10": "ten", "0.2.9": "nine", "0.10.0": "big", "0.2.5": "five" });
    expect(list.map((n) => n.version)).toEqual(["0.10.0", "0.2.10", "0.2.9", "0.2.5"]);
    expect(list.map((n) => n.date)).toEqual([null, null, null, "2026-11-29"]);
  });
});

describe("release dates", () => {
  it.each([
    ["2026-12-08", "en", "December 8, 2026"],
    ["2026-12-08", "zh-TW", "2026年12月8日"],
    ["2026-11-29", "de", "29. November 2026"],
    [null, "en", ""],
  ])("%j in %s is %j", (date, lang, text) => {
    expect(formatReleaseDate(date, lang)).toBe(text);
  });
});
