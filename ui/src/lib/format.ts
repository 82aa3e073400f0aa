// Formatting of values the pages show.

/**
 * A size in MB as text: "Unknown size" (given) when not a positive number;
 * from 1024 MB on in GB with one decimal below 10 and none from 10 on;
 * below that in MB with one decimal below 100 and none from 100 on.
 */
export function formatSizeMb(mb: number | null | undefined, unknown = "Unknown size"): string {
  if (typeof mb !== "number" || !Number.isFinite(mb) || mb <= 0) return unknown;
  const [value, unit] = mb >= 1024 ? [mb / 1024, "GB"] : [mb, "MB"];
  const decimals = value < (unit === "GB" ? 10 : 100) ? 1 : 0;
  const text = new Intl.NumberFormat(undefined, { minimumFractionDigits: 0, maximumFractionDigits: decimals }).format(
    Number(value.toFixed(decimals)),
  );
  return `${text} ${unit}`;
}
