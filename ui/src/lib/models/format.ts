// How model sizes, speeds and download progress read, in the interface
// language.
import { currentLanguage, t } from "../i18n";

function number(value: number, decimals: number): string {
  return new Intl.NumberFormat(currentLanguage(), { minimumFractionDigits: 0, maximumFractionDigits: decimals }).format(
    value,
  );
}

/** A size in MB: "Unknown size" without one; GB from 1024 MB on; one decimal below 10 GB or 100 MB. */
export function sizeText(mb: number | null | undefined): string {
  if (mb === null || mb === undefined || !Number.isFinite(mb) || mb <= 0) return t("modelTable.unknownSize");
  if (mb >= 1024) {
    const gb = mb / 1024;
    return `${number(gb, gb < 10 ? 1 : 0)} GB`;
  }
  return `${number(mb, mb < 100 ? 1 : 0)} MB`;
}

/** The wait thresholds (seconds) of the speed levels. */
export const SPEED_LIMITS = [2, 3.5, 7.5, 20] as const;

/** 4 below 2 s, 3 below 3.5 s, 2 below 7.5 s, 1 below 20 s, else 0; 0 without a wait. */
export function speedLevel(wait: number | undefined): number {
  if (wait === undefined || !Number.isFinite(wait)) return 0;
  return SPEED_LIMITS.filter((limit) => wait < limit).length;
}

export function speedWords(wait: number | undefined): string {
  return wait === undefined ? t("modelTable.speedUntested") : t(`modelTable.speedWords.${speedLevel(wait)}`);
}

/** A number with at most one decimal, in the interface language. */
export function shortNumber(value: number): string {
  return number(value, 1);
}

// ---- Download progress ------------------------------------------------------------------------

const MIB = 1024 * 1024;

/** Percent of a progress share (0..1), rounded down and kept below 100. */
export function downloadPercent(progress: number): number {
  return Math.min(99, Math.floor(progress * 100));
}

/** Done and total as size texts; the total falls back to the model's own size. */
export function downloadSizes(downloaded: number, total: number, fallbackMb: number): { done: string; total: string } {
  return {
    done: sizeText(Math.max(1, downloaded) / MIB),
    total: total > 0 ? sizeText(total / MIB) : sizeText(fallbackMb),
  };
}

/** Time left: whole minutes rounded up from 60 s on, else whole seconds rounded up. */
export function timeText(seconds: number | undefined): string | undefined {
  if (seconds === undefined || !Number.isFinite(seconds)) return undefined;
  const minutes = seconds >= 60;
  const unit = minutes ? "minute" : "second";
  const value = minutes ? Math.ceil(seconds / 60) : Math.ceil(seconds);
  return new Intl.NumberFormat(currentLanguage(), { style: "unit", unit, unitDisplay: "short" }).format(value);
}

/** "{{speed}} MB/s" with one decimal; none without a speed. */
export function speedText(bytesPerSecond: number | undefined): string | undefined {
  if (bytesPerSecond === undefined || !(bytesPerSecond > 0)) return undefined;
  return t("modelSelector.downloadSpeed", {
    speed: new Intl.NumberFormat(currentLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
      bytesPerSecond / MIB,
    ),
  });
}
