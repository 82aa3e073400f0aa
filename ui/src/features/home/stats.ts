// The dashboard's figures from the per-day statistics: totals, time saved
// against typing, speed, active days and streaks; this week's hour grid;
// and the number and duration forms the cards show.
import type { StatsDay } from "../../lib/bindings/records";
import { numberFormat } from "../../lib/format";

/** Units a minute a user types, against which dictation saves time. */
export const TYPING_PER_MINUTE = 40;

const DAY_MS = 86_400_000;

export type Summary = {
  chars: number;
  ms: number;
  count: number;
  savedMs: number;
  charsPerMin: number;
  activeDays: number;
  currentStreak: number;
  longestStreak: number;
};

/** A day of the week, 0 = Sunday. */
export type Weekday = 0 | 1 | 2 | 3 | 4 | 5 | 6;
/** A quarter of a day: 0 = 00:00-05:59, 1 = 06:00-11:59, 2 = 12:00-17:59, 3 = 18:00-23:59. */
export type Period = 0 | 1 | 2 | 3;

export type WeekRow = { day: string; weekday: number; hours: number[]; future: boolean };
export type Week = {
  rows: WeekRow[];
  maxHour: number;
  busiest: { weekday: Weekday; period: Period } | null;
  usualWeekday: number | null;
};

/** Days since 1970-01-01 of a YYYY-MM-DD date. */
export function dayNumber(day: string): number {
  const [y, m, d] = day.split("-").map(Number);
  return Math.round(Date.UTC(y ?? 1970, (m ?? 1) - 1, d ?? 1) / DAY_MS);
}

export function dayString(n: number): string {
  return new Date(n * DAY_MS).toISOString().slice(0, 10);
}

/** 0 = Sunday. */
export function weekdayOf(n: number): Weekday {
  return ((((n + 4) % 7) + 7) % 7) as Weekday;
}

/** The local calendar date. */
export function localToday(now: Date = new Date()): string {
  const pad = (v: number) => String(v).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

const active = (d: StatsDay) => d.chars > 0 || d.count > 0;

export function summarize(days: readonly StatsDay[], today: string): Summary {
  let chars = 0,
    ms = 0,
    count = 0;
  const activeSet = new Set<number>();
  for (const d of days) {
    chars += d.chars;
    ms += d.ms;
    count += d.count;
    if (active(d)) activeSet.add(dayNumber(d.day));
  }
  const typing = (chars / TYPING_PER_MINUTE) * 60_000;
  const t = dayNumber(today);
  let streak = 0;
  for (let n = activeSet.has(t) ? t : t - 1; activeSet.has(n); n--) streak++;
  let longest = 0,
    run = 0,
    previous: number | null = null;
  for (const n of [...activeSet].sort((a, b) => a - b)) {
    run = previous !== null && n === previous + 1 ? run + 1 : 1;
    longest = Math.max(longest, run);
    previous = n;
  }
  return {
    chars,
    ms,
    count,
    savedMs: Math.max(0, typing - ms),
    charsPerMin: ms > 0 ? Math.round(chars / (ms / 60_000)) : 0,
    activeDays: activeSet.size,
    currentStreak: streak,
    longestStreak: longest,
  };
}

export function week(days: readonly StatsDay[], today: string): Week {
  const t = dayNumber(today);
  const start = t - weekdayOf(t);
  const byDay = new Map(days.map((d) => [dayNumber(d.day), d]));
  const rows: WeekRow[] = [];
  let maxHour = 0;
  let busiest: Week["busiest"] = null;
  let best = 0;
  for (let i = 0; i < 7; i++) {
    const n = start + i;
    const source = byDay.get(n)?.hours ?? [];
    const hours = Array.from({ length: 24 }, (_, h) => {
      const v = source[h];
      return typeof v === "number" && Number.isFinite(v) ? v : 0;
    });
    const periods = [0, 0, 0, 0];
    hours.forEach((v, h) => {
      periods[Math.floor(h / 6)]! += v;
      maxHour = Math.max(maxHour, v);
    });
    periods.forEach((sum, period) => {
      if (sum > best) {
        best = sum;
        busiest = { weekday: weekdayOf(n), period: period as Period };
      }
    });
    rows.push({ day: dayString(n), weekday: weekdayOf(n), hours, future: n > t });
  }
  const totals = [0, 0, 0, 0, 0, 0, 0];
  for (const d of days) totals[weekdayOf(dayNumber(d.day))]! += d.chars;
  let usual: number | null = null;
  totals.forEach((v, w) => {
    if (v > 0 && (usual === null || v > totals[usual]!)) usual = w;
  });
  return { rows, maxHour, busiest, usualWeekday: usual };
}

/** Shade 0-4 of an hour's value against the week's busiest hour. */
export function shade(v: number, max: number): number {
  if (v <= 0 || max <= 0) return 0;
  return Math.min(4, Math.max(1, Math.ceil((v / max) * 4)));
}

export type Part = { value: string; unit: string };

/** A duration as one or two value-and-unit parts. */
export function durationParts(ms: number, locale: string, units: { h: string; min: string; s: string }): Part[] {
  const group = numberFormat(locale);
  if (ms < 60_000) return [{ value: group.format(Math.round(ms / 1000)), unit: units.s }];
  const minutes = Math.floor(ms / 60_000);
  const hours = Math.floor(minutes / 60);
  if (hours > 0)
    return [
      { value: group.format(hours), unit: units.h },
      { value: String(minutes % 60), unit: units.min },
    ];
  return [{ value: String(minutes), unit: units.min }];
}

/** The units total: grouped below 10,000, compact from there on. */
export function unitsText(chars: number, locale: string): string {
  if (chars < 10_000) return numberFormat(locale).format(chars);
  return numberFormat(locale, { notation: "compact", maximumFractionDigits: 1 }).format(chars);
}
