// The interface texts: one i18next instance shared by both pages, over the
// locale tables. English is loaded at once and is the fallback for every
// key; another language's table is loaded when it is first chosen. Values
// are put in as they are (the views render text, never markup). Every
// change of language sets the document's `lang` and `dir`. A number put
// into a text is written in the text's language (its digits, separators and
// grouping), so that a screen shows one number system.
//
// In a right-to-left page, text of the other direction keeps its own: each
// value without a right-to-left letter put into a text is a directional
// isolate (a number with its unit, a name, an address keeps its order inside
// the sentence), and so is a whole text without one (the English text of a
// key the table lacks, a name), so that its punctuation stays at its own end.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";

import { ensureLocale, isRtl, pickLanguage, resources } from "../locales";
import { commands } from "./bindings/client";
import { numberFormat } from "./format";
import { invoke } from "./ipc";

export const i18n = i18next.createInstance();

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";
const RTL_LETTER = /[\p{Script=Arabic}\p{Script=Hebrew}]/u;
const LETTER = /\p{L}/u;

const LEFT_TO_RIGHT_ISOLATE = "\u2066";
// Key names joined by "+" ("Ctrl+Shift+V", "Shift + Insert").
const KEY_COMBINATION = /[A-Za-z0-9]+(?: ?\+ ?[A-Za-z0-9]+)+/g;

const isolated = (text: string) => FIRST_STRONG_ISOLATE + text + POP_DIRECTIONAL_ISOLATE;

/**
 * A text as a page in `lang` shows it: in a right-to-left language, a text
 * with letters but none of a right-to-left script is isolated, so that it
 * is laid out left to right; anything else is returned as it is.
 */
export function isolateForeign(text: string, lang: string): string {
  if (!isRtl(lang) || RTL_LETTER.test(text) || !LETTER.test(text)) return text;
  return isolated(text);
}

/**
 * A text as a page in `lang` shows it with each key combination in it a
 * left-to-right island: in a right-to-left language "(Ctrl+V)" keeps its
 * keys in the order they are pressed. Put the keys into such a text
 * unescaped (an isolated key name inside a combination would stand apart
 * from the rest of it).
 */
export function isolateKeyCombinations(text: string, lang: string): string {
  if (!isRtl(lang)) return text;
  return text.replace(KEY_COMBINATION, (keys) => LEFT_TO_RIGHT_ISOLATE + keys + POP_DIRECTIONAL_ISOLATE);
}

/**
 * A value put into a text of a page in `lang`: in a right-to-left language
 * anything without a right-to-left letter (a name, a number with its unit)
 * is isolated. A value in the page's own script is not: it reads in the
 * page's direction already, and an isolate around isolates would take the
 * direction of neither.
 */
function isolateValue(value: string, lang: string): string {
  return isRtl(lang) && !RTL_LETTER.test(value) ? isolated(value) : value;
}

/** A value as a text shows it: a number in the language's own digits, separators and grouping. */
function shownValue(value: unknown, lang: string): string {
  if (typeof value === "number" && Number.isFinite(value)) return numberFormat(lang).format(value);
  return typeof value === "string" ? value : value == null ? "" : String(value);
}

void i18n
  .use(initReactI18next)
  .use({
    type: "postProcessor",
    name: "isolateForeign",
    process: (value: unknown, _key: unknown, options: { lng?: string }, translator: { language?: string }) =>
      typeof value === "string" ? isolateForeign(value, options.lng ?? translator.language ?? "en") : value,
  })
  .init({
    lng: "en",
    fallbackLng: "en",
    resources,
    initAsync: false,
    returnNull: false,
    returnObjects: false,
    nsSeparator: false,
    postProcess: ["isolateForeign"],
    // Values go in as text, never escaped as markup; in a right-to-left
    // page those of the other direction are directional isolates. Numbers
    // go in through the language's number format.
    interpolation: {
      escapeValue: true,
      useRawValueToEscape: true,
      escape: (value: unknown) => isolateValue(shownValue(value, currentLanguage()), currentLanguage()),
    },
    react: { useSuspense: false, transKeepBasicHtmlNodesFor: ["br", "strong", "i", "p"] },
  });

function applyDocument(code: string): void {
  const root = document.documentElement;
  root.lang = code;
  root.dir = isRtl(code) ? "rtl" : "ltr";
}
applyDocument("en");

/** The current language code. */
export function currentLanguage(): string {
  return i18n.language || "en";
}

/** Switches the interface language (loading its table first) and applies it to the document. */
export async function changeLanguage(code: string): Promise<void> {
  await ensureLocale(i18n, code);
  await i18n.changeLanguage(code);
  applyDocument(code);
}

type SystemLanguages = { languages?: string[] };

/** The operating system's locales: the shell's locale query, else the languages the program placed in the page. */
async function systemLocales(): Promise<string[]> {
  try {
    const locale = await invoke<string | null>("plugin:os|locale");
    if (typeof locale === "string" && locale) return [locale];
  } catch {
    // Not granted to this page, or unknown: the page's own list serves.
  }
  const global = (window as unknown as { __VELTO_SYSTEM_LANGUAGES__?: SystemLanguages }).__VELTO_SYSTEM_LANGUAGES__;
  return Array.isArray(global?.languages) ? global.languages.filter((l) => typeof l === "string") : [];
}

/**
 * Brings the interface language in line with the `app_language` setting, or
 * with the system locale when the setting is empty or cannot be read.
 */
export async function syncLanguage(): Promise<void> {
  try {
    const reply = await commands.getAppSettings();
    const setting = reply.status === "ok" ? (reply.data.app_language ?? "") : "";
    const code = pickLanguage(setting, setting ? [] : await systemLocales());
    if (code && code !== currentLanguage()) await changeLanguage(code);
  } catch (e) {
    console.error("Failed to sync language from settings:", e);
  }
}

/** Translates a key with values; the text itself when a view needs it outside React. */
export function t(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}
