import { describe, expect, it } from "vitest";

import { confirmsEmail, deviceLabel } from "../account/AccountTab";
import { dayNumber, dayString, durationParts, shade, summarize, unitsText, week, weekdayOf } from "./stats";

const units = { h: "h", min: "min", s: "s" };
const d = (day: string, chars: number, extra: Record<string, unknown> = {}) => ({ day, ms: 1000, chars, count: chars > 0 ? 1 : 0, ...extra });
const hours = (at: Record<number, number>) => Array.from({ length: 24 }, (_, h) => at[h] ?? 0);

describe("the statistics", () => {
  it("maps days to numbers and weekdays", () => {
    expect(dayNumber("1970-01-01")).toBe(0);
    expect(dayString(dayNumber("2026-12-15"))).toBe("2026-12-15");
    expect(weekdayOf(dayNumber("2026-11-22"))).toBe(0); // a Sunday
  });

  it.each([
    ["120 units over a minute", [{ day: "2026-12-15", ms: 60_000, chars: 120, count: 1 }], { savedMs: 120_000, charsPerMin: 120 }],
    ["slower than typing", [{ day: "2026-12-15", ms: 600_000, chars: 120, count: 1 }], { savedMs: 0, charsPerMin: 12 }],
    ["nothing", [], { savedMs: 0, charsPerMin: 0 }],
  ])("computes time saved and speed: %s", (_, days, expected) => {
    expect(summarize(days, "2026-12-15")).toMatchObject(expected);
  });

  it.each([
    ["days 3-5, today 6 without dictation", ["2026-12-03", "2026-12-04", "2026-12-05"], "2026-12-06", 3, 3],
    ["days 3-5, today 7", ["2026-12-03", "2026-12-04", "2026-12-05"], "2026-12-07", 0, 3],
    ["days 1, 2, 3, 7, 8, today 8", ["2026-12-01", "2026-12-02", "2026-12-03", "2026-12-07", "2026-12-08"], "2026-12-08", 2, 3],
  ])("counts streaks: %s", (_, active, today, current, longest) => {
    const s = summarize(active.map((day) => d(day, 5)), today);
    expect([s.currentStreak, s.longestStreak]).toEqual([current, longest]);
  });

  it("counts a day with dictations but no words as active", () => {
    expect(summarize([d("2026-12-15", 0, { count: 2 })], "2026-12-15").activeDays).toBe(1);
  });

  it("builds the week from Sunday, marks later days, and picks the earliest busiest stretch on ties", () => {
    // Wednesday 2026-12-16; the week starts on Sunday 2026-12-13.
    const w = week(
      [
        d("2026-12-14", 20, { hours: hours({ 5: 10, 6: 10 }) }),
        d("2026-12-15", 20, { hours: hours({ 9: 20 }) }),
        d("2026-12-01", 500, { hours: [1] }),
      ],
      "2026-12-16",
    );
    expect(w.rows.map((r) => r.day)).toEqual(["2026-12-13", "2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17", "2026-12-18", "2026-12-19"]);
    expect(w.rows.map((r) => r.future)).toEqual([false, false, false, false, true, true, true]);
    expect(w.maxHour).toBe(20);
    // Monday's late night (10) and morning (10) and Tuesday's morning (20): Tuesday wins.
    expect(w.busiest).toEqual({ weekday: 2, period: 1 });
    // 2026-12-01 was a Tuesday too, with the most units.
    expect(w.usualWeekday).toBe(2);
    const tie = week([d("2026-12-14", 20, { hours: hours({ 5: 10, 6: 10 }) })], "2026-12-16");
    expect(tie.busiest).toEqual({ weekday: 1, period: 0 });
    expect(week([], "2026-12-16")).toMatchObject({ maxHour: 0, busiest: null, usualWeekday: null });
  });

  it.each([
    [0, 10, 0],
    [10, 0, 0],
    [10, 10, 4],
    [2, 10, 1],
    [6, 10, 3],
  ])("shades %s of %s at level %s", (v, max, level) => {
    expect(shade(v, max)).toBe(level);
  });

  it.each([
    [0, "0 s"],
    [59_999, "60 s"],
    [120_000, "2 min"],
    [3_600_000, "1 h 0 min"],
    [3_660_000, "1 h 1 min"],
    [36_000_000_00, "1,000 h 0 min"],
  ])("shows %s ms as %s", (ms, text) => {
    expect(durationParts(ms, "en", units).map((p) => `${p.value} ${p.unit}`).join(" ")).toBe(text);
  });

  it.each([
    [9_999, "9,999"],
    [10_000, "10K"],
    [12_345, "12.3K"],
  ])("shows %s units as %s", (n, text) => {
    expect(unitsText(n, "en")).toBe(text);
  });
});

describe("the account tab's helpers", () => {
  it.each([
    [{ device_name: "LAB-PC", client: "Quibquibquib/0.2.2 (Windows)" }, "LAB-PC (Windows)"],
    [{ device_name: null, client: null }, "Quibquibquib"],
    [{ device_name: "", client: "Quibquibquib/0.3.0 (Linux)" }, "Quibquibquib (Linux)"],
  ])("labels a session %j as %s", (session, label) => {
    expect(deviceLabel(session)).toBe(label);
  });

  it.each([
    ["  USER@Example.com ", "user@example.com", true],
    ["user@example.co", "user@example.com", false],
    ["", "", false],
  ])("takes %j as confirming %s: %s", (typed, email, ok) => {
    expect(confirmsEmail(typed, email)).toBe(ok);
  });
});
