// The language screen: the languages the user dictates in (chips and a
// searchable grid), the Chinese script when Chinese or Cantonese is among
// them, and the interface language menu.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { Trans, useTranslation } from "react-i18next";

import { Icon } from "../../components/Icon";
import { Tooltip } from "../../components/Tooltip";
import { changeLanguage, currentLanguage } from "../../lib/i18n";
import { isWeakLanguage, languageEntry, languageList, languageName, searchLanguages, useCatalog } from "../../lib/catalog";
import { SUPPORTED_LANGUAGES } from "../../locales/languages";
import { useSettingsStore } from "../../stores/settings";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";
import { moveActive, nextByLetter } from "../../lib/menuKeys";
import { SCRIPTS, useOnboarding } from "./stores";

const SCRIPT_NATIVE: Record<string, string> = { "zh-Hans": "简体", "zh-Hant": "繁體", "zh-HK": "繁體" };

const LOCALE_NAMES = SUPPORTED_LANGUAGES.map((l) => l.nativeName);

// The mark waves the first time the screen shows in the page's life.
let markWaved = false;

function AppLanguageMenu() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const current = currentLanguage();
  const currentIndex = Math.max(0, SUPPORTED_LANGUAGES.findIndex((l) => l.code === current));
  const native = SUPPORTED_LANGUAGES[currentIndex]?.nativeName ?? current;

  const show = () => {
    setActive(currentIndex);
    setOpen(true);
  };
  // Closing by a key or a choice hands the focus back to the button.
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const choose = (index: number) => {
    close(true);
    const code = SUPPORTED_LANGUAGES[index]?.code;
    if (!code || code === current) return;
    void changeLanguage(code);
    void useSettingsStore.getState().updateSetting("app_language", code);
  };

  // Opening focuses the list with the current locale in the middle.
  useLayoutEffect(() => {
    if (!open) return;
    const el = list.current;
    if (!el) return;
    el.focus({ preventScroll: true });
    const option = el.children[currentIndex] as HTMLElement | undefined;
    if (option) el.scrollTop = option.offsetTop - (el.clientHeight - option.offsetHeight) / 2;
    // Only when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open) return;
    (list.current?.children[active] as HTMLElement | undefined)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  // A press outside closes the list and leaves the focus where it goes.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) close(false);
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [open]);

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      show();
    }
  };
  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    const moved = moveActive(e.key, active, SUPPORTED_LANGUAGES.length);
    if (moved !== null) {
      e.preventDefault();
      setActive(moved);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose(active);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") {
      // The focus goes back to the button, and Tab moves on from there.
      close(true);
    } else if (e.key.length === 1 && /\p{L}/u.test(e.key) && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const next = nextByLetter(LOCALE_NAMES, active, e.key);
      if (next !== null) setActive(next);
    }
  };

  return (
    <div className="ob-app-language" ref={box}>
      {/* No tip while the list is open: it would cover the list. */}
      <Tooltip text={open ? undefined : t("onboarding.welcome.appLanguage")}>
        <button
          ref={button}
          type="button"
          className="ob-menu-button"
          aria-label={t("onboarding.welcome.appLanguage")}
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => (open ? close(true) : show())}
          onKeyDown={onButtonKey}
        >
          <Icon name="globe" size={15} />
          <span>
            <Trans i18nKey="onboarding.welcome.menusIn" values={{ language: native }} components={{ b: <b /> }} />
          </span>
          <Icon name="chevronDown" size={13} className={open ? "flipped" : undefined} />
        </button>
      </Tooltip>
      {open ? (
        <ul
          ref={list}
          className="ob-menu"
          role="listbox"
          tabIndex={-1}
          aria-label={t("onboarding.welcome.appLanguage")}
          aria-activedescendant={`app-locale-${SUPPORTED_LANGUAGES[active]?.code}`}
          onKeyDown={onListKey}
        >
          {SUPPORTED_LANGUAGES.map((l, i) => (
            <li
              key={l.code}
              id={`app-locale-${l.code}`}
              role="option"
              lang={l.code}
              aria-selected={l.code === current}
              className={`${l.code === current ? "current" : ""}${i === active ? " active" : ""}`}
              onPointerMove={() => i !== active && setActive(i)}
              onClick={() => choose(i)}
            >
              <span>{l.nativeName}</span>
              {l.code === current ? <Icon name="check" size={14} strokeWidth={2.2} /> : null}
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
  const [waving] = useState(() => !markWaved);
  useEffect(() => {
    markWaved = true;
  }, []);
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
            <span className={`brand-mark ob-mark${waving ? " waving" : ""}`} aria-hidden="true" /> Quibquibquib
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
