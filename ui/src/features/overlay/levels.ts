// The level meter's arithmetic: "mic-level" carries up to sixteen band
// levels in [0, 1]; each band is smoothed as old × 0.7 + new × 0.3 (a
// missing band counts as 0) and the first nine drive the bars.
import { minutesSeconds } from "../../lib/format";

export const BANDS = 16;
export const BARS = 9;

export function smoothLevels(previous: readonly number[], payload: readonly unknown[]): number[] {
  const next: number[] = [];
  for (let i = 0; i < BANDS; i++) {
    const raw = payload[i];
    const value = typeof raw === "number" && Number.isFinite(raw) ? raw : 0;
    next.push((previous[i] ?? 0) * 0.7 + value * 0.3);
  }
  return next;
}

/** A bar's height in pixels: 3 px at silence, 18 px at full level. */
export function barHeight(level: number): number {
  const l = Math.max(0, Math.min(1, level));
  return Math.max(3, Math.min(18, 3 + Math.pow(l, 0.7) * 15));
}

/** The elapsed-time counter: minutes, a colon, two-digit seconds, in the digits of `locale`. */
export function formatCounter(seconds: number, locale = "en"): string {
  return minutesSeconds(seconds, locale);
}

/** Extra width of a notice card beside its title: glyph, gap and padding. */
export const NOTICE_EXTRA_PX = 49;

export function noticeWidth(measuredTitleWidth: number): number {
  return Math.ceil(measuredTitleWidth) + NOTICE_EXTRA_PX;
}
