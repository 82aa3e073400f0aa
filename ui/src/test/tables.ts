// A locale table as the tests read it: every leaf under its dotted key.
import type { LocaleTree } from "../locales";

export type Leaf = string | readonly string[];

export function flatten(tree: LocaleTree, prefix = "", out = new Map<string, Leaf>()): Map<string, Leaf> {
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string" || Array.isArray(value)) out.set(prefix + key, value as Leaf);
    else flatten(value as LocaleTree, `${prefix}${key}.`, out);
  }
  return out;
}
