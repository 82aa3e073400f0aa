// The tables other than English, each its own chunk so that a page
// downloads only the languages it shows.

import type { LocaleTree } from "./assemble";

export type TableModule = { default: unknown };

/** The part of an i18next instance that loading a table into it uses. */
export interface ResourceStore {
  hasResourceBundle(lng: string, ns: string): boolean;
  addResourceBundle(lng: string, ns: string, resources: LocaleTree, deep?: boolean, overwrite?: boolean): unknown;
}

export const tableLoaders: Record<string, () => Promise<TableModule>> = {
  zh: () => import("./tables/zh.json"),
  "zh-TW": () => import("./tables/zh-TW.json"),
  es: () => import("./tables/es.json"),
  fr: () => import("./tables/fr.json"),
  de: () => import("./tables/de.json"),
  ja: () => import("./tables/ja.json"),
  ko: () => import("./tables/ko.json"),
  vi: () => import("./tables/vi.json"),
  pl: () => import("./tables/pl.json"),
  it: () => import("./tables/it.json"),
  ru: () => import("./tables/ru.json"),
  uk: () => import("./tables/uk.json"),
  pt: () => import("./tables/pt.json"),
  cs: () => import("./tables/cs.json"),
  tr: () => import("./tables/tr.json"),
  ar: () => import("./tables/ar.json"),
  he: () => import("./tables/he.json"),
  sv: () => import("./tables/sv.json"),
  bg: () => import("./tables/bg.json"),
  nl: () => import("./tables/nl.json"),
  ne: () => import("./tables/ne.json"),
  hi: () => import("./tables/hi.json"),
  da: () => import("./tables/da.json"),
  ca: () => import("./tables/ca.json"),
  id: () => import("./tables/id.json"),
  th: () => import("./tables/th.json"),
};

export const quibLoaders: Record<string, () => Promise<TableModule>> = {
  zh: () => import("./quib/zh.json"),
  "zh-TW": () => import("./quib/zh-TW.json"),
  es: () => import("./quib/es.json"),
  fr: () => import("./quib/fr.json"),
  de: () => import("./quib/de.json"),
  ja: () => import("./quib/ja.json"),
  ko: () => import("./quib/ko.json"),
  vi: () => import("./quib/vi.json"),
  pl: () => import("./quib/pl.json"),
  it: () => import("./quib/it.json"),
  ru: () => import("./quib/ru.json"),
  uk: () => import("./quib/uk.json"),
  pt: () => import("./quib/pt.json"),
  cs: () => import("./quib/cs.json"),
  tr: () => import("./quib/tr.json"),
  ar: () => import("./quib/ar.json"),
  he: () => import("./quib/he.json"),
  sv: () => import("./quib/sv.json"),
  bg: () => import("./quib/bg.json"),
  nl: () => import("./quib/nl.json"),
  ne: () => import("./quib/ne.json"),
  hi: () => import("./quib/hi.json"),
  da: () => import("./quib/da.json"),
  ca: () => import("./quib/ca.json"),
  id: () => import("./quib/id.json"),
  th: () => import("./quib/th.json"),
};

export const asTree = (m: TableModule) => m.default as LocaleTree;
