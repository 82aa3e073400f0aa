// The page's language: chosen from the `app_language` setting or the system
// locale (through the locale tables' choice), applied to the document's
// `lang` and `dir`, with English for every key a table lacks.
import { beforeEach, describe, expect, it, vi } from "vitest";

import { StandIn } from "../test/standIn";

vi.mock("../locales", async (original) => {
  const real = await original<typeof import("../locales")>();
  const tables: Record<string, Record<string, unknown>> = {
    ar: { overlay: { transcribing: "جارٍ النسخ..." }, settings: { history: { transcribingPercent: "جارٍ النسخ، {{percent}}%" } } },
    de: { overlay: { transcribing: "Wird transkribiert..." } },
  };
  return {
    ...real,
    pickLanguage: (app: string | null | undefined, system: readonly string[]) => {
      const tag = app || system[0] || "";
      return tag.startsWith("ar") ? "ar" : tag.startsWith("de") ? "de" : "en";
    },
    isRtl: (code: string) => code === "ar" || code === "he",
    ensureLocale: async (i18n: import("../locales").ResourceStore, lang: string) => {
      if (!i18n.hasResourceBundle(lang, "translation") && tables[lang])
        i18n.addResourceBundle(lang, "translation", tables[lang] as never, true, true);
    },
  };
});

const { changeLanguage, currentLanguage, isolateForeign, syncLanguage, t } = await import("./i18n");

const FSI = "\u2068";
const PDI = "\u2069";

beforeEach(async () => {
  await changeLanguage("en");
});

describe("the interface language", () => {
  it("follows the setting and writes right-to-left for Arabic", async () => {
    new StandIn({ get_app_settings: { app_language: "ar-EG" } }).install();
    await syncLanguage();
    expect(currentLanguage()).toBe("ar");
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(["ar", "rtl"]);
    expect(t("overlay.transcribing")).toBe("جارٍ النسخ...");
    // A key the table lacks falls back to English, laid out left to right.
    expect(t("overlay.processing")).toBe(`${FSI}Processing...${PDI}`);
    // A value of the other direction keeps its own inside the sentence; one
    // in the page's script is left as it is.
    expect(t("settings.history.transcribingPercent", { percent: "12" })).toBe(`جارٍ النسخ، ${FSI}12${PDI}%`);
    expect(t("settings.history.transcribingPercent", { percent: "١٢" })).toBe("جارٍ النسخ، ١٢%");
    expect(t("settings.history.transcribingPercent", { percent: "مساء الثلاثاء" })).toBe("جارٍ النسخ، مساء الثلاثاء%");
    await changeLanguage("en");
    expect(document.documentElement.dir).toBe("ltr");
    expect(t("settings.history.transcribingPercent", { percent: "12" })).toBe("Transcribing, 12%");
  });

  it.each([
    ["ar", "Processing...", `${FSI}Processing...${PDI}`],
    ["he", "Breeze ASR 25", `${FSI}Breeze ASR 25${PDI}`],
    ["ar", "Quibquibquib يعمل", "Quibquibquib يعمل"],
    ["he", "עוד 3 מודלים", "עוד 3 מודלים"],
    ["ar", "12%", "12%"],
    ["en", "Processing...", "Processing..."],
    ["de", "Verlauf", "Verlauf"],
  ])("in %s shows %j as %j", (lang, text, shown) => {
    expect(isolateForeign(text, lang)).toBe(shown);
  });

  it("follows the system locale when the setting is empty, and the page's list when the locale query is refused", async () => {
    new StandIn({ get_app_settings: { app_language: "" }, "plugin:os|locale": "de-AT" }).install();
    await syncLanguage();
    expect(currentLanguage()).toBe("de");
    await changeLanguage("en");
    new StandIn({ get_app_settings: { app_language: "" } }).install();
    (window as unknown as { __VELTO_SYSTEM_LANGUAGES__: unknown }).__VELTO_SYSTEM_LANGUAGES__ = { languages: ["ar"] };
    await syncLanguage();
    expect(currentLanguage()).toBe("ar");
  });

  it("stays in English when the settings cannot be read at all", async () => {
    await syncLanguage(); // no channel: the read throws
    expect(currentLanguage()).toBe("en");
  });

  // One number system per screen: a number put into a text has the digits
  // and separators of the page's language, as its dates do (a German page
  // that lacks the text still writes the number in German).
  it.each([
    ["en", 1234.5, "Transcribing, 1,234.5%"],
    ["de", 1234.5, "Transcribing, 1.234,5%"],
    ["de", 0.3, "Transcribing, 0,3%"],
  ])("in %s writes the number %d as in %j", async (lang, percent, shown) => {
    new StandIn({ get_app_settings: { app_language: lang } }).install();
    await syncLanguage();
    expect(t("settings.history.transcribingPercent", { percent })).toBe(shown);
  });

  it("puts values in as text", () => {
    expect(t("settings.history.transcribingPercent", { percent: "<b>5</b>" })).toBe("Transcribing, <b>5</b>%");
  });
});
