// The interface texts: one i18next instance shared by both pages, over the
// locale tables. English is loaded at once and is the fallback for every
// key; another language's table is loaded when it is first chosen. Values
// are put in as they are (the views render text, never markup). Every
// change of language sets the document's `lang` and `dir`.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";

import { ensureLocale, isRtl, pickLanguage, resources } from "../locales";
import { commands } from "./bindings/client";
import { invoke } from "./ipc";

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  lng: "en",
  fallbackLng: "en",
  resources,
  initAsync: false,
  returnNull: false,
  returnObjects: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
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
