// The locale tables against the key catalog and against English: the same
// key tree everywhere, the same placeholders and element markers per key,
// real translations, the product group in every table with the plural
// forms of its language; and the choice of the page's language.
import { describe, expect, it } from "vitest";

import {
  BASE_CATALOG,
  COUNTED_KEYS,
  LIST_KEYS,
  type LocaleTree,
  NOTICE_TEXT_KEYS,
  PRODUCT_NAME,
  SUPPORTED_CODES,
  SUPPORTED_LANGUAGES,
  baseKeys,
  brandText,
  ensureLocale,
  englishTable,
  isRtl,
  loadLocale,
  noticeTextKeys,
  ownDigits,
  pickLanguage,
  quibKeys,
  resolveLanguage,
  resources,
} from "./index";
import { ensureOverlayLocale, loadOverlayLocale, overlayResources } from "./overlay";
import { type Leaf, flatten } from "../test/tables";

const PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"] as const;
const pluralSplit = /^(.*)_(zero|one|two|few|many|other)$/;

const englishFlat = flatten(englishTable);
const baseKeySet = new Set(baseKeys());
const quibKeySet = new Set(quibKeys());
// The catalog's plural pairs (not keys such as `script_other`, where
// "other" is a role).
const allKeys = new Set([...baseKeySet, ...quibKeySet]);
const pluralBases = [...allKeys]
  .map((k) => pluralSplit.exec(k))
  .filter((m): m is RegExpExecArray => m !== null && m[2] === "one" && allKeys.has(`${m[1]}_other`))
  .map((m) => m[1] ?? "");

/** The base of a table's plural form: of a catalog pair or of a counted text; else null. */
function pluralBase(key: string): string | null {
  const m = pluralSplit.exec(key);
  if (m === null) return null;
  const base = m[1] ?? "";
  return pluralBases.includes(base) || COUNTED_KEYS.has(base) ? base : null;
}

/** The English text a key of some table is compared with (a plural form with `_other` or the counted text). */
function englishFor(key: string): Leaf | undefined {
  const direct = englishFlat.get(key);
  if (direct !== undefined) return direct;
  const base = pluralBase(key);
  if (base === null) return undefined;
  return englishFlat.get(COUNTED_KEYS.has(base) ? base : `${base}_other`);
}

const placeholders = (text: string) => (text.match(/\{\{[^}]*\}\}/g) ?? []).sort();
const markers = (text: string) => text.match(/<\/?[A-Za-z0-9]+\s*\/?>/g) ?? [];

function texts(leaf: Leaf): readonly string[] {
  return typeof leaf === "string" ? [leaf] : leaf;
}

// Texts that may read exactly as in English in every language: names,
// product and brand words, codes, units and formats made only of values.
const SAME_EVERYWHERE = new Set([
  "onboarding.models.small.name",
  "onboarding.models.medium.name",
  "onboarding.models.turbo.name",
  "onboarding.models.large.name",
  "onboarding.models.breeze-asr.name",
  "settings.advanced.autoSubmit.options.superEnter",
  "settings.advanced.autoSubmit.options.ctrlEnter",
  "settings.advanced.autoSubmit.options.enter",
  "settings.advanced.pasteMethod.externalScriptPlaceholder",
  "modelSelector.downloadSpeed",
  "notices.errorsAndWarnings",
  "quib.about.velto.title",
  "quib.about.pocketsphinx.title",
  "quib.about.noto.title",
  "quib.home.unit.hour",
  "quib.home.unit.minute",
  "quib.home.unit.second",
  "quib.home.week.when",
  "onboarding.welcome.chinese.zh-Hant",
  "onboarding.welcome.chinese.zh-HK",
]);

// Words that are the same in a language and in English (cognates, loan
// words and names the language keeps), per table.
const SAME_IN: Record<string, readonly string[]> = {
  es: [
    "notices.errorOne",
    "settings.general.title",
    "quib.history.category.chat",
  ],
  de: [
    "settings.advanced.groups.app",
    "settings.advanced.overlay.style.title",
    "settings.advanced.overlay.style.options.minimal",
    "settings.advanced.overlay.style.options.live",
    "settings.about.version.title",
    "theme.options.system",
    "quib.about.website.title",
    "quib.about.feedback.title",
    "quib.history.category.chat",
    "quib.menu.website",
  ],
  it: [
    "settings.sound.volume.title",
    "settings.advanced.groups.app",
    "settings.advanced.overlay.style.title",
    "quib.sidebar.home",
    "quib.history.category.chat",
    "quib.settingsTabs.account",
  ],
  pt: ["settings.sound.volume.title"],
  pl: ["onboarding.model.model"],
  cs: [
    "onboarding.model.model",
    "quib.history.category.chat",
  ],
  tr: ["onboarding.model.model"],
  sv: [
    "modelTable.rubric.underSeconds",
    "settings.advanced.groups.app",
    "settings.advanced.overlay.style.options.live",
    "settings.about.version.title",
    "theme.options.system",
  ],
  da: [
    "onboarding.model.model",
    "onboarding.model.download",
    "settings.advanced.groups.app",
    "settings.advanced.groups.output",
    "settings.advanced.overlay.style.options.minimal",
    "settings.advanced.overlay.style.options.live",
    "settings.about.version.title",
    "theme.options.system",
    "quib.history.category.chat",
  ],
  nl: [
    "onboarding.model.model",
    "settings.sound.volume.title",
    "settings.advanced.groups.app",
    "settings.advanced.overlay.style.title",
    "settings.advanced.overlay.style.options.live",
    "settings.advanced.pasteMethod.options.direct",
    "quib.about.website.title",
    "quib.about.feedback.title",
    "quib.history.category.chat",
    "quib.history.category.document",
    "quib.settingsTabs.account",
    "quib.menu.website",
  ],
  ca: [
    "notices.errorOne",
    "notices.errorMany",
    "onboarding.model.model",
    "settings.general.title",
    "settings.models.title",
    "quib.history.category.document",
  ],
  id: [
    "onboarding.model.model",
    "settings.sound.volume.title",
    "settings.advanced.groups.output",
    "settings.advanced.overlay.style.options.minimal",
    "quib.history.category.email",
  ],
  fr: [
    "settings.sound.volume.title",
    "settings.advanced.pasteMethod.options.direct",
    "settings.about.version.title",
    "quib.history.category.document",
  ],
};

// Tables whose script is not Latin: a text there that holds Latin letters
// must also hold letters of the table's own script.
const SCRIPT: Record<string, RegExp> = {
  zh: /\p{Script=Han}/u,
  "zh-TW": /\p{Script=Han}/u,
  ja: /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u,
  ko: /\p{Script=Hangul}/u,
  ru: /\p{Script=Cyrillic}/u,
  uk: /\p{Script=Cyrillic}/u,
  bg: /\p{Script=Cyrillic}/u,
  ar: /\p{Script=Arabic}/u,
  he: /\p{Script=Hebrew}/u,
  hi: /\p{Script=Devanagari}/u,
  ne: /\p{Script=Devanagari}/u,
  th: /\p{Script=Thai}/u,
};

const latinWord = (text: string) =>
  /\p{Script=Latin}{2,}/u.test(text.replace(/\{\{[^}]*\}\}/g, "").replace(/<\/?[A-Za-z0-9]+\s*\/?>/g, ""));

const tables = new Map<string, LocaleTree>();
async function table(code: string): Promise<LocaleTree> {
  const cached = tables.get(code);
  if (cached !== undefined) return cached;
  const loadedTable = await loadLocale(code);
  tables.set(code, loadedTable);
  return loadedTable;
}

describe("key catalog", () => {
  it("has the base groups and sizes of the catalog (with the settings pages' own eleven keys)", () => {
    const sizes = Object.fromEntries(
      Object.keys(BASE_CATALOG).map((g) => [g, baseKeys().filter((k) => k.startsWith(`${g}.`)).length]),
    );
    expect(sizes).toEqual({
      appLanguage: 2,
      common: 13,
      errors: 31,
      footer: 13,
      languagePicker: 5,
      modelSelector: 6,
      modelTable: 68,
      notices: 13,
      onboarding: 73,
      overlay: 3,
      settings: 204,
      sidebar: 1,
      theme: 5,
    });
    expect(baseKeySet.size).toBe(437);
    expect(baseKeys()).toHaveLength(437);
  });

  it("has the 261 keys of the product group", () => {
    expect(quibKeySet.size).toBe(261);
    expect(quibKeys()).toHaveLength(261);
    expect([...LIST_KEYS].every((k) => quibKeySet.has(k))).toBe(true);
    expect([...COUNTED_KEYS].filter((k) => !quibKeySet.has(k))).toEqual([]);
  });

  it("names the keys the views build from values", () => {
    for (const key of [
      "settings.general.shortcut.bindings.transcribe_with_post_process.name",
      "onboarding.models.breeze-asr.description",
      "errors.micPermissionDenied.linux",
      "theme.options.dark",
      "modelTable.rubric.meaning.F",
      "modelTable.speedWords.0",
      "onboarding.welcome.chinese.zh-HK",
    ]) {
      expect(baseKeySet.has(key), key).toBe(true);
    }
    for (const key of [
      "quib.history.category.document",
      "quib.home.period.3",
      "quib.home.weekday.6",
      "quib.onboarding.role.student",
      "quib.onboarding.practice.script_other",
      "quib.onboarding.practice.app_teacher",
      "quib.onboarding.ai.script_student",
      "quib.onboarding.setup.words_other",
      "quib.settingsTabs.preferences",
    ]) {
      expect(quibKeySet.has(key), key).toBe(true);
    }
  });
});

describe("English table", () => {
  it("has exactly the catalog's keys, base and product group", () => {
    expect(new Set(englishFlat.keys())).toEqual(new Set([...baseKeys(), ...quibKeys()]));
  });

  it("holds a text at every leaf and a list where the catalog says so", () => {
    for (const [key, leaf] of englishFlat) {
      if (LIST_KEYS.has(key)) {
        expect(Array.isArray(leaf), key).toBe(true);
        expect(leaf.length, key).toBeGreaterThan(0);
      } else {
        expect(typeof leaf, key).toBe("string");
      }
      for (const text of texts(leaf)) expect(text.trim(), key).not.toBe("");
    }
  });

  it.each([
    ["errors.pasteFailedTitle", "Failed to Paste Text"],
    ["settings.general.shortcut.title", `${PRODUCT_NAME} Shortcuts`],
    ["onboarding.welcome.noMatch", `No language matches “{{query}}”. ${PRODUCT_NAME}'s models cover about 100 languages; more are in settings.`],
    ["settings.models.untestedHidden_one", "{{count}} more model isn’t tuned for dictation. Search to find it."],
    ["quib.home.week.busiest", "Your busiest stretch this week was {{when}}. "],
    ["quib.about.velto.title", "Velto"],
    ["quib.whatsNew.title", "What's new in Quibquibquib"],
  ])("shows %s as %j", (key, text) => {
    expect(englishFlat.get(key)).toBe(text);
  });

  it("is the one table present before any load, in i18next's resource form", () => {
    expect(Object.keys(resources)).toEqual(["en"]);
    expect(resources.en?.translation).toBe(englishTable);
  });
});

describe.each(SUPPORTED_CODES.filter((c) => c !== "en").map((c) => [c]))("table %s", (code) => {
  it("has the catalog's key tree, with the plural forms its language needs", async () => {
    const flat = flatten(await table(code));
    const needed = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    // A counted text is one text or every plural form of the language.
    const inForms = [...COUNTED_KEYS].filter((k) => !flat.has(k) && needed.some((c) => flat.has(`${k}_${c}`)));
    const expected = new Set([
      ...[...allKeys].filter((k) => !inForms.includes(k)),
      ...inForms.flatMap((k) => needed.map((c) => `${k}_${c}`)),
    ]);
    const missing = [...expected].filter((k) => !flat.has(k));
    const extra = [...flat.keys()].filter((k) => !expected.has(k) && (pluralBase(k) === null || !expected.has(`${pluralBase(k)}_other`)));
    expect({ missing, extra }).toEqual({ missing: [], extra: [] });

    for (const base of pluralBases) {
      for (const category of needed) expect(flat.has(`${base}_${category}`), `${base}_${category}`).toBe(true);
    }
    for (const key of flat.keys()) {
      const m = pluralSplit.exec(key);
      if (m !== null) expect(PLURAL_CATEGORIES).toContain(m[2]);
    }
  });

  it("keeps every placeholder and element marker of the English text", async () => {
    for (const [key, leaf] of flatten(await table(code))) {
      const english = englishFor(key);
      if (english === undefined) continue;
      if (LIST_KEYS.has(key)) {
        expect(Array.isArray(leaf), key).toBe(true);
        expect(leaf.length, key).toBe(english.length);
      } else {
        expect(typeof leaf, key).toBe("string");
      }
      const englishText = texts(english).join("\n");
      for (const text of texts(leaf)) {
        expect(text.trim(), key).not.toBe("");
        if (typeof leaf === "string") {
          expect(placeholders(text), key).toEqual(placeholders(englishText));
          expect(markers(text), key).toEqual(markers(englishText));
        }
      }
    }
  });

  it("is translated: no English text beyond names, codes and the listed words", async () => {
    const same: string[] = [];
    const notInScript: string[] = [];
    const script = SCRIPT[code];
    for (const [key, leaf] of flatten(await table(code))) {
      const english = englishFor(key);
      if (english === undefined) continue;
      const allowed = SAME_EVERYWHERE.has(key) || (SAME_IN[code] ?? []).includes(key);
      if (texts(leaf).join("\n") === texts(english).join("\n") && !allowed) same.push(key);
      if (script !== undefined && !allowed) {
        for (const text of texts(leaf)) if (latinWord(text) && !script.test(text)) notInScript.push(key);
      }
    }
    expect({ same, notInScript }).toEqual({ same: [], notInScript: [] });
  });

  it("lists in SAME_IN only keys that still read as in English", async () => {
    const flat = flatten(await table(code));
    const stale = (SAME_IN[code] ?? []).filter((key) => {
      const leaf = flat.get(key);
      const english = englishFor(key);
      return leaf === undefined || english === undefined || texts(leaf).join("\n") !== texts(english).join("\n");
    });
    expect(stale).toEqual([]);
  });

  it("keeps the product's name wherever English names it", async () => {
    const count = (text: string) => text.split(PRODUCT_NAME).length - 1;
    const lost: string[] = [];
    for (const [key, leaf] of flatten(await table(code))) {
      const english = englishFor(key);
      if (english === undefined) continue;
      if (count(texts(english).join("\n")) > 0 && count(texts(leaf).join("\n")) === 0) lost.push(key);
      if (/\bVelto\b/.test(texts(leaf).join("\n")) && !key.startsWith("quib.")) lost.push(`${key} (not replaced)`);
    }
    expect(lost).toEqual([]);
  });
});

describe("product group", () => {
  it.each(SUPPORTED_CODES.map((c) => [c]))("is present in %s", async (code) => {
    expect((await table(code)).quib).toBeDefined();
  });

  it("is shown as stored while the base groups name the product", async () => {
    const zhTW = flatten(await table("zh-TW"));
    expect(englishFlat.get("appLanguage.description")).toBe(`Change the language of the ${PRODUCT_NAME} interface`);
    expect(englishFlat.get("quib.about.velto.button")).toBe("View Velto");
    expect(zhTW.get("quib.about.velto.title")).toBe("Velto");
  });
});

describe("product name", () => {
  it.each([
    ["Velto", PRODUCT_NAME],
    ["Velto's models", `${PRODUCT_NAME}'s models`],
    ["(Velto)", `(${PRODUCT_NAME})`],
    ["Velto 無法載入", `${PRODUCT_NAME} 無法載入`],
    ["載入Velto模型", `載入${PRODUCT_NAME}模型`],
    ["Velto Velto", `${PRODUCT_NAME} ${PRODUCT_NAME}`],
    ["Veltos", "Veltos"],
    ["XVelto", "XVelto"],
    ["Velto2", "Velto2"],
    ["Veltoé", "Veltoé"],
    ["VELTO", "VELTO"],
    ["velto", "velto"],
  ])("%j reads %j", (text, shown) => {
    expect(brandText(text)).toBe(shown);
  });
});

// A number a translation spells out is written in the digits the page's
// number format uses (here named with its numbering, whichever digits this
// engine's data give plain "ar" or "ne"); names and versions keep theirs.
describe("numbers in a table's texts", () => {
  it.each([
    ["بعد 5 دقائق", "ar-u-nu-arab", "بعد ٥ دقائق"],
    ["(مكررة أو أطول من 50 حرفًا)", "ar-u-nu-arab", "(مكررة أو أطول من ٥٠ حرفًا)"],
    ["نموذج الكلام هو Breeze ASR 25 من MediaTek Research، ترخيص Apache-2.0.", "ar-u-nu-arab", "نموذج الكلام هو Breeze ASR 25 من MediaTek Research، ترخيص Apache-2.0."],
    ["SIL Open Font License 1.1", "ar-u-nu-arab", "SIL Open Font License 1.1"],
    ["Parakeet 0.6B، v0.3.0", "ar-u-nu-arab", "Parakeet 0.6B، v0.3.0"],
    ["{{count}} من 3", "ar-u-nu-arab", "{{count}} من ٣"],
    ["५ मिनेटपछि", "ne-u-nu-latn", "5 मिनेटपछि"],
    ["5 मिनेटपछि", "ne-u-nu-deva", "५ मिनेटपछि"],
    ["108課綱", "zh-TW", "108課綱"],
    ["nach 15 Minuten", "de", "nach 15 Minuten"],
  ])("%j in %s reads %j", (text, locale, shown) => {
    expect(ownDigits(text, locale)).toBe(shown);
  });
});

describe("language choice", () => {
  it.each([
    ["zh-Hant-TW", [], "zh-TW"],
    ["pt-BR", [], "pt"],
    ["fil", [], "en"],
    ["fil", ["de-DE"], "en"],
    ["ar", [], "ar"],
    ["zh_TW", [], "zh-TW"],
    ["zh-Hant-HK", [], "zh-TW"],
    ["zh-HK", [], "zh-TW"],
    ["zh-MO", [], "zh-TW"],
    ["zh-Hans-HK", [], "zh"],
    ["zh-CN", [], "zh"],
    ["zh-SG", [], "zh"],
    ["ZH-tw", [], "zh-TW"],
    ["yue", [], "zh-TW"],
    ["yue-Hans", [], "zh"],
    ["de-AT", [], "de"],
    ["", ["es-MX"], "es"],
    [null, ["fil-PH", "uk-UA"], "uk"],
    [undefined, ["zh_TW.UTF-8"], "zh-TW"],
    ["", ["ca_ES@valencia"], "ca"],
    ["", ["C"], "en"],
    ["", [], "en"],
    ["  ", ["ja-JP"], "ja"],
  ] as const)("app language %j with system locales %j opens in %s", (setting, system, lang) => {
    expect(pickLanguage(setting, system)).toBe(lang);
  });

  it.each([
    ["", null],
    ["fil", null],
    ["nb-NO", null],
    ["he-IL", "he"],
    ["en_GB", "en"],
    ["pt-PT", "pt"],
  ])("resolves %j to %j", (tag, code) => {
    expect(resolveLanguage(tag)).toBe(code);
  });

  it.each([
    ["ar", true],
    ["ar-EG", true],
    ["HE-il", true],
    ["he", true],
    ["en", false],
    ["zh-TW", false],
    ["arn", false],
    ["", false],
  ])("%j is right to left: %s", (lang, rtl) => {
    expect(isRtl(lang)).toBe(rtl);
  });

  it("offers the 27 locales in priority order, each resolving to itself", () => {
    expect(SUPPORTED_LANGUAGES.map((l) => l.priority)).toEqual(Array.from({ length: 27 }, (_, i) => i + 1));
    expect(SUPPORTED_CODES[0]).toBe("en");
    expect(SUPPORTED_LANGUAGES.filter((l) => l.dir === "rtl").map((l) => l.code)).toEqual(["ar", "he"]);
    for (const l of SUPPORTED_LANGUAGES) expect(resolveLanguage(l.code)).toBe(l.code);
    expect(SUPPORTED_LANGUAGES.find((l) => l.code === "zh-TW")?.nativeName).toBe("繁體中文");
  });

  it("rejects loading a language that has no table", async () => {
    await expect(loadLocale("fil")).rejects.toThrow(/fil/);
  });

  it("adds a loaded table to the resource store once", async () => {
    const bundles = new Map<string, LocaleTree>();
    const store = {
      hasResourceBundle: (lng: string, ns: string) => bundles.has(`${lng}/${ns}`),
      addResourceBundle: (lng: string, ns: string, tree: LocaleTree) => {
        expect(bundles.has(`${lng}/${ns}`)).toBe(false);
        bundles.set(`${lng}/${ns}`, tree);
      },
    };
    await ensureLocale(store, "zh-tw");
    await ensureLocale(store, "zh-TW");
    expect([...bundles.keys()]).toEqual(["zh-TW/translation"]);
    expect(flatten(bundles.get("zh-TW/translation") ?? {}).has("quib.home.title")).toBe(true);
  });
});

describe("notice texts", () => {
  it("covers exactly the program's notice codes", () => {
    expect(Object.keys(NOTICE_TEXT_KEYS).sort()).toEqual(
      [
        "TranscriptionFailed",
        "PasteFailed",
        "PasteBlockedElevated",
        "NoMicrophone",
        "MicrophoneSilent",
        "MicPermissionDenied",
        "RecordingFailed",
        "ModelLoadFailed",
        "NoModelSelected",
        "PostProcessFailed",
        "FileTranscriptionFailed",
        "FilePostProcessFailed",
        "AiUnavailable",
        "AiIncomplete",
        "NotSaved",
      ].sort(),
    );
  });

  it("has a title for every notice code and explanations that exist", () => {
    for (const [code, keys] of Object.entries(NOTICE_TEXT_KEYS)) {
      expect(englishFlat.has(keys.title), code).toBe(true);
      if (keys.explanation !== null && code !== "MicPermissionDenied") {
        expect(englishFlat.has(keys.explanation), code).toBe(true);
      }
    }
  });

  it.each([
    ["PasteFailed", "linux", "Failed to Paste Text", "Text could not be pasted into the active application."],
    ["TranscriptionFailed", "linux", "Transcription Failed", null],
    [
      "MicPermissionDenied",
      "linux",
      "Microphone Access Denied",
      "Grant microphone access in your system's sound or privacy settings.",
    ],
    [
      "MicPermissionDenied",
      "haiku",
      "Microphone Access Denied",
      "Microphone access was denied by the operating system. Please grant microphone permission in your system settings.",
    ],
  ])("%s on %s reads %j / %j", (code, platform, title, explanation) => {
    const keys = noticeTextKeys(code, platform);
    expect(keys).not.toBeNull();
    const text = (key: string | null) => (key === null ? undefined : englishFlat.get(key));
    expect(text(keys?.title ?? null)).toBe(title);
    const shown = text(keys?.explanation ?? null) ?? text(keys?.fallbackExplanation ?? null) ?? null;
    expect(shown).toBe(explanation);
  });

  it("knows no text for an unknown code", () => {
    expect(noticeTextKeys("NoSuchNotice", "linux")).toBeNull();
  });
});

describe("overlay texts", () => {
  it("carry only the groups the overlay shows, with the product's name", () => {
    const english = overlayResources.en?.translation ?? {};
    expect(Object.keys(english).sort()).toEqual(["errors", "overlay"]);
    const flat = flatten(english);
    expect(flat.size).toBe(34);
    expect(flat.get("errors.modelLoadFailed")).toBe(englishFlat.get("errors.modelLoadFailed"));
    expect(flat.get("errors.modelLoadFailed")).toContain(PRODUCT_NAME);
  });

  it.each(SUPPORTED_CODES.map((c) => [c]))("in %s are the same texts as the main page's", async (code) => {
    const part = flatten(await loadOverlayLocale(code));
    const whole = flatten(await table(code));
    expect(part.size).toBe(34);
    for (const [key, text] of part) expect(whole.get(key), key).toEqual(text);
  });

  it("load into a resource store once and refuse unknown languages", async () => {
    const added: string[] = [];
    const store = {
      hasResourceBundle: (lng: string) => added.includes(lng),
      addResourceBundle: (lng: string) => void added.push(lng),
    };
    await ensureOverlayLocale(store, "ar");
    await ensureOverlayLocale(store, "ar");
    expect(added).toEqual(["ar"]);
    await expect(loadOverlayLocale("fil")).rejects.toThrow(/fil/);
  });
});
