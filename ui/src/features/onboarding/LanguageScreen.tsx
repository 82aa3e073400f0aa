// The language screen: the languages the user dictates in (chips and a
// searchable grid), the Chinese script when Chinese or Cantonese is among
// them, and the interface language menu.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Trans, useTranslation } from "react-i18next";

import { changeLanguage, currentLanguage } from "../../lib/i18n";
import { isWeakLanguage, languageEntry, languageList, languageName, searchLanguages, useCatalog } from "../../lib/catalog";
import { SUPPORTED_LANGUAGES } from "../../locales/languages";
import { useSettingsStore } from "../../stores/settings";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";
import { SCRIPTS, useOnboarding } from "./stores";

const SCRIPT_NATIVE: Record<string, string> = { "zh-Hans": "简体", "zh-Hant": "繁體", "zh-HK": "繁體" };

function AppLanguageMenu() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const current = currentLanguage();
  const native = SUPPORTED_LANGUAGES.find((l) => l.code === current)?.nativeName ?? current;
  const choose = (code: string) => {
    setOpen(false);
    if (code === current) return;
    void changeLanguage(code);
    void useSettingsStore.getState().updateSetting("app_language", code);
  };
  return (
    <div className="ob-app-language">
      <button type="button" className="ob-menu-button" title={t("onboarding.welcome.appLanguage")} aria-label={t("onboarding.welcome.appLanguage")} aria-expanded={open} onClick={() => setOpen(!open)}>
        🌐 <Trans i18nKey="onboarding.welcome.menusIn" values={{ language: native }} components={{ b: <b /> }} /> ▾
      </button>
      {open ? (
        <ul className="ob-menu" role="listbox">
          {SUPPORTED_LANGUAGES.map((l) => (
            <li key={l.code} role="option" aria-selected={l.code === current} className={l.code === current ? "current" : ""} onClick={() => choose(l.code)}>
              {l.nativeName}
              {l.code === current ? " ✓" : ""}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export function LanguageScreen({ progress, onContinue }: { progress?: Progress; onContinue: () => void }) {
  const { t } = useTranslation();
  const { languages, script, set } = useOnboarding();
  const [query, setQuery] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const locale = currentLanguage();
  const catalog = useCatalog();
  const list = catalog ? languageList(catalog) : [];
  const matches = searchLanguages(list, query, locale);
  const available = matches.filter((e) => !languages.includes(e.code));

  useEffect(() => {
    const id = window.setTimeout(() => input.current?.focus(), 50);
    return () => window.clearTimeout(id);
  }, []);

  const toggle = (code: string) => {
    const nextList = languages.includes(code) ? languages.filter((l) => l !== code) : [...languages, code];
    set({ languages: nextList });
    setQuery("");
    input.current?.focus();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter" && query && available[0]) toggle(available[0].code);
    else if (e.key === "Backspace" && !query && languages.length > 0) toggle(languages[languages.length - 1]!);
    else if (e.key === "Escape" && query) setQuery("");
  };
  const nameOf = (code: string) => languageName(code, locale);
  const chinese = languages.filter((l) => l === "zh" || l === "yue");
  const weak = catalog ? languages.filter((l) => isWeakLanguage(catalog, l)) : [];
  const joined = (codes: string[]) => new Intl.ListFormat(locale, { type: "conjunction" }).format(codes.map(nameOf));
  let hint: string | undefined;
  let tone: "quiet" | "warning" = "quiet";
  if (languages.length === 0) hint = t("onboarding.welcome.hint.pickOne");
  else if (weak.length > 0) {
    hint = t("onboarding.welcome.hint.weak", { count: weak.length, languages: joined(weak) });
    tone = "warning";
  }

  return (
    <Frame
      screen="language"
      progress={progress}
      right={<AppLanguageMenu />}
      hint={hint}
      tone={tone}
      primary={<PrimaryButton label={t("onboarding.shell.continue")} disabled={languages.length === 0} onClick={onContinue} />}
    >
      <ScreenMain
        layout="top"
        above={
          <div className="ob-brand">
            <span className="brand-mark" aria-hidden="true" /> Quibquibquib
          </div>
        }
        title={t("onboarding.welcome.title")}
        subtitle={t("onboarding.welcome.subtitle")}
      >
        <div className="ob-panel ob-picker">
          <div className="ob-chips" onClick={() => input.current?.focus()}>
            {languages.map((code) => (
              <span key={code} className="ob-chip">
                {languageEntry(list, code).native}
                <button type="button" aria-label={t("languagePicker.remove", { language: nameOf(code) })} onClick={() => toggle(code)}>
                  ×
                </button>
              </span>
            ))}
            <input
              ref={input}
              className="ob-search"
              value={query}
              aria-label={t("languagePicker.search")}
              placeholder={languages.length > 0 ? t("languagePicker.addAnother") : t("languagePicker.search")}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={onKey}
            />
          </div>
          <div className="ob-options" role="group" aria-label={t("onboarding.welcome.languagesLabel")}>
            {available.length > 0 ? (
              available.map((e, i) => {
                const local = languageName(e.code, locale);
                return (
                  <button key={e.code} type="button" className={`ob-option${query && i === 0 ? " first" : ""}`} onClick={() => toggle(e.code)}>
                    <b lang={e.code}>{e.native}</b>
                    <span>{local === e.native ? "\u00a0" : local}</span>
                  </button>
                );
              })
            ) : matches.length > 0 ? (
              <p className="ob-no-match">{t("languagePicker.alreadyAdded", { count: matches.length, languages: joined(matches.map((m) => m.code)) })}</p>
            ) : (
              <p className="ob-no-match">{t("onboarding.welcome.noMatch", { query })}</p>
            )}
          </div>
        </div>
        {chinese.length > 0 ? (
          <div className="ob-script-question">
            <p>{t("onboarding.welcome.chinese.question", { languages: joined(chinese) })}</p>
            <div role="radiogroup" aria-label={t("onboarding.welcome.chinese.label")} className="ob-script-options">
              {SCRIPTS.map((s) => (
                <button key={s} type="button" role="radio" aria-checked={script === s} onClick={() => set({ script: s })}>
                  {script === s ? "●" : "○"} {SCRIPT_NATIVE[s]} {t(`onboarding.welcome.chinese.${s}`)}
                </button>
              ))}
            </div>
          </div>
        ) : null}
      </ScreenMain>
    </Frame>
  );
}
