// Formatting of values the pages show.

// Making a date or number format costs far more than using one (the engine
// opens its locale data for each): each language and set of options gets
// one, kept for the page's life.
const formats = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat>();

function kept<F extends Intl.DateTimeFormat | Intl.NumberFormat>(key: string, make: () => F): F {
  let format = formats.get(key) as F | undefined;
  if (!format) {
    format = make();
    formats.set(key, format);
  }
  return format;
}

/** `new Intl.DateTimeFormat(locale, options)`, made once. */
export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions = {}): Intl.DateTimeFormat {
  return kept(`d|${locale ?? ""}|${JSON.stringify(options)}`, () => new Intl.DateTimeFormat(locale, options));
}

/** `new Intl.NumberFormat(locale, options)`, made once. */
export function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  return kept(`n|${locale ?? ""}|${JSON.stringify(options)}`, () => new Intl.NumberFormat(locale, options));
}

/** A text with the digits of `locale` written as 0-9 (other characters as they are). */
export function latinDigits(text: string, locale: string | undefined): string {
  const own = numberFormat(locale, { useGrouping: false });
  let out = text;
  for (let d = 0; d <= 9; d++) out = out.split(own.format(d)).join(String(d));
  return out;
}

/** Whole seconds as minutes, a colon and two-digit seconds ("1:05"), in the digits of `locale`. */
export function minutesSeconds(seconds: number, locale: string | undefined): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = numberFormat(locale, { useGrouping: false }).format(Math.floor(whole / 60));
  return `${minutes}:${numberFormat(locale, { minimumIntegerDigits: 2, useGrouping: false }).format(whole % 60)}`;
}

/**
 * A size in MB as text: "Unknown size" (given) when not a positive number;
 * from 1024 MB on in GB with one decimal below 10 and none from 10 on;
 * below that in MB with one decimal below 100 and none from 100 on. The
 * number is written as in `locale` (the page's default when none is given).
 */
export function formatSizeMb(mb: number | null | undefined, unknown = "Unknown size", locale?: string): string {
  if (typeof mb !== "number" || !Number.isFinite(mb) || mb <= 0) return unknown;
  const [value, unit] = mb >= 1024 ? [mb / 1024, "GB"] : [mb, "MB"];
  const decimals = value < (unit === "GB" ? 10 : 100) ? 1 : 0;
  const text = numberFormat(locale, { minimumFractionDigits: 0, maximumFractionDigits: decimals }).format(
    Number(value.toFixed(decimals)),
  );
  return `${text} ${unit}`;
}
