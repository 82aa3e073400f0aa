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
