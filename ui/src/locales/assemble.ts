// Turning the stored tables into the texts the pages show.

/** A locale table: nested groups whose leaves are texts or lists of texts. */
export interface LocaleTree {
  readonly [key: string]: string | readonly string[] | LocaleTree;
}

/** The product's name as the interface shows it. */
export const PRODUCT_NAME = "Quibquibquib";

// "Velto" as a whole word only: not inside a longer Latin word ("Veltos",
// "Veltoé"), and case-sensitive ("VELTO" stays). Scripts written without
// spaces count as a boundary ("載入Velto模型").
const PRODUCT_WORD = /(?<![\p{Script=Latin}\p{M}\p{N}_])Velto(?![\p{Script=Latin}\p{M}\p{N}_])/gu;

/** Replaces every whole word "Velto" of a text by the product name. */
export function brandText(text: string): string {
  return text.replace(PRODUCT_WORD, PRODUCT_NAME);
}

function brandTree(tree: LocaleTree): LocaleTree {
  const out: Record<string, string | readonly string[] | LocaleTree> = {};
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") out[key] = brandText(value);
    else if (Array.isArray(value)) out[key] = (value as readonly string[]).map(brandText);
    else out[key] = brandTree(value as LocaleTree);
  }
  return out;
}

/**
 * The table a page uses: the base table with the product name put in, plus
 * the product group `quib` as stored (its texts already name the product)
 * for the locales that have one.
 */
export function assembleTable(base: LocaleTree, quib?: LocaleTree): LocaleTree {
  const table = brandTree(base);
  return quib === undefined ? table : { ...table, quib };
}

// The zero of each set of decimal digits a table may be written in: ASCII,
// Arabic-Indic, Extended Arabic-Indic, Devanagari, Bengali, Thai.
const DIGIT_ZEROS = [0x30, 0x660, 0x6f0, 0x966, 0x9e6, 0xe50];

// A whole number that is a word of its own: not part of a longer word or a
// version ("Apache-2.0", "0.6B", "108課綱") and not the number in a Latin
// name ("Breeze ASR 25").
const NUMBER_WORD = /(?<![\p{L}\p{N}\p{M}._-])(?<!\p{Script=Latin}[\p{L}\p{N}\p{M}._-]*\s+)\p{Nd}+(?![\p{L}\p{N}\p{M}._-])/gu;

function digitValue(c: string): number {
  const cp = c.codePointAt(0) ?? 0;
  const zero = DIGIT_ZEROS.find((z) => cp >= z && cp <= z + 9);
  return zero === undefined ? Number.NaN : cp - zero;
}

/**
 * A text with each whole number written in the digits `locale` writes
 * numbers in (the digits its number format and dates use), so that a number
 * a translation spells out matches the numbers the page formats.
 */
export function ownDigits(text: string, locale: string): string {
  const digits = new Intl.NumberFormat(locale, { useGrouping: false });
  return text.replace(NUMBER_WORD, (run) => {
    const values = [...run].map(digitValue);
    return values.some(Number.isNaN) ? run : values.map((v) => digits.format(v)).join("");
  });
}

/** `ownDigits` over every text of a table. */
export function ownDigitsTree(tree: LocaleTree, locale: string): LocaleTree {
  const out: Record<string, string | readonly string[] | LocaleTree> = {};
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") out[key] = ownDigits(value, locale);
    else if (Array.isArray(value)) out[key] = (value as readonly string[]).map((v) => ownDigits(v, locale));
    else out[key] = ownDigitsTree(value as LocaleTree, locale);
  }
  return out;
}
