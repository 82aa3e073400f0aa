// The language rows: the interface language, the languages the user speaks
// (chips and a searchable popup), the Chinese script, and the group of the
// current speech model with its recognition language (Auto, and the small
// language detector Auto may need) and translation into English.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Icon } from "../../components/Icon";
import { ResetButton } from "../../components/settings/ResetButton";
import { SelectMenu } from "../../components/settings/SelectMenu";
import { SettingRow } from "../../components/settings/SettingRow";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { Spinner } from "../../components/settings/Spinner";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { commands } from "../../lib/bindings/client";
import type { ChineseScript, LanguageStatus, ModelInfo } from "../../lib/bindings/records";
import {
  type Catalog,
  type LanguageEntry,
  detectorSizeMb,
  isWeakLanguage,
  languageEntry,
  languageList,
  languageName,
  normalizeLanguage,
  searchLanguages,
  useCatalog,
} from "../../lib/catalog";
import { formatSizeMb, numberFormat } from "../../lib/format";
import { changeLanguage, currentLanguage } from "../../lib/i18n";
import { listen, subscription } from "../../lib/ipc";
import { SUPPORTED_LANGUAGES, resolveLanguage } from "../../locales";
import { useLanguageDetector } from "../../stores/downloads";
import { useModels } from "../../stores/models";
import { useSettings } from "../../stores/settings";


/** Names joined as a list in the interface language ("A, B and C"). */
function joined(names: readonly string[], language: string): string {
  try {
    return new Intl.ListFormat(language, { type: "conjunction" }).format(names);
  } catch {
    return names.join(", ");
  }
}

export function AppLanguageRow() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const title = t("appLanguage.title");
  const selected = resolveLanguage(settings?.app_language ?? "") ?? currentLanguage();
  return (
    <SettingRow title={title} description={t("appLanguage.description")}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={SUPPORTED_LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }))}
        selectedValue={selected}
        onSelect={(code) => {
          void changeLanguage(code).then(() => void updateSetting("app_language", code));
        }}
      />
    </SettingRow>
  );
}

/** The first language of the system, as a suggestion for an empty list. */
function systemSuggestion(): string | null {
  const global = (window as unknown as { __VELTO_SYSTEM_LANGUAGES__?: { languages?: unknown } }).__VELTO_SYSTEM_LANGUAGES__;
  const first = Array.isArray(global?.languages) ? global.languages.find((l): l is string => typeof l === "string") : undefined;
  return first ? normalizeLanguage(first) : null;
}

export function PreferredLanguagesRow({ catalog }: { catalog: Catalog | null }) {
  const { t, i18n } = useTranslation();
  const ui = i18n.language || "en";
  const { settings, updateSetting } = useSettings();
  const chosen = useMemo(() => settings?.spoken_languages ?? [], [settings?.spoken_languages]);
  const list = useMemo(() => (catalog ? languageList(catalog) : []), [catalog]);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [openedWith, setOpenedWith] = useState<string[]>([]);
  const row = useRef<HTMLDivElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const removable = chosen.length > 1;
  const suggestion = chosen.length === 0 ? systemSuggestion() : null;

  const write = (next: string[]) => void updateSetting("spoken_languages", next);
  const toggle = (code: string) => {
    if (chosen.includes(code)) {
      if (!removable) return;
      write(chosen.filter((c) => c !== code));
    } else {
      write([...chosen, code]);
    }
    setQuery("");
    search.current?.focus();
  };
  const close = (focusAdd: boolean) => {
    setOpen(false);
    setQuery("");
    if (focusAdd) addButton.current?.focus();
  };
  const openPopup = () => {
    if (open) return close(false);
    setOpenedWith(chosen);
    setOpen(true);
  };

  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);

  // The popup's entries: those chosen when it opened first, then the rest.
  const matches = useMemo(() => {
    const found = searchLanguages(list, query, ui);
    for (const code of chosen) if (!found.some((e) => e.code === code) && query.trim() === "") found.push(languageEntry(list, code));
    const first = found.filter((e) => openedWith.includes(e.code));
    const rest = found.filter((e) => !openedWith.includes(e.code));
    const ordered = [...first, ...rest];
    if (query.trim() === "" && suggestion) {
      const at = ordered.findIndex((e) => e.code === suggestion);
      if (at > 0) ordered.unshift(...ordered.splice(at, 1));
    }
    return ordered;
  }, [list, query, ui, chosen, openedWith, suggestion]);
  const highlighted = query.trim() !== "" || suggestion ? matches.find((e) => !chosen.includes(e.code))?.code : undefined;

  const weak = catalog ? chosen.filter((c) => isWeakLanguage(catalog, c)) : [];

  return (
    <>
      <div
        ref={row}
        className="preferred-languages"
        onKeyDown={(e) => {
          if (e.key === "Escape" && open && !e.nativeEvent.isComposing) {
            e.stopPropagation();
            close(true);
          }
        }}
        onBlur={(e) => {
          if (open && row.current && !row.current.contains(e.relatedTarget as Node | null)) close(false);
        }}
      >
        <SettingRow
          title={t("settings.general.preferredLanguages.title")}
          description={t("settings.general.preferredLanguages.description")}
          grow
        >
          <LanguageChips
            chosen={chosen}
            list={list}
            ui={ui}
            removable={removable}
            onRemove={(code) => toggle(code)}
            onMore={openPopup}
            addButton={addButton}
            onAdd={openPopup}
            open={open}
          />
        </SettingRow>
        {open ? (
          <div className="language-popup" role="dialog" aria-label={t("languagePicker.search")}>
            <input
              ref={search}
              className="text-field language-search"
              placeholder={t("languagePicker.search")}
              aria-label={t("languagePicker.search")}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing) return;
                if (e.key === "Enter" && query.trim() !== "") {
                  e.preventDefault();
                  if (highlighted) toggle(highlighted);
                } else if (e.key === "Backspace" && query === "" && removable && chosen.length > 0) {
                  write(chosen.slice(0, -1));
                } else if (e.key === "Escape" && query !== "") {
                  e.stopPropagation();
                  setQuery("");
                }
              }}
            />
            <div className="language-options" role="listbox" aria-multiselectable="true">
              {matches.length === 0 ? (
                <div className="select-empty">{t("settings.general.preferredLanguages.noMatch", { query: query.trim() })}</div>
              ) : (
                matches.map((e) => {
                  const isChosen = chosen.includes(e.code);
                  const local = languageName(e.code, ui);
                  return (
                    <button
                      key={e.code}
                      type="button"
                      role="option"
                      aria-selected={isChosen}
                      className={`language-option${e.code === highlighted ? " highlighted" : ""}`}
                      disabled={isChosen && !removable}
                      onClick={() => toggle(e.code)}
                    >
                      <span lang={e.code} className="language-option-native">
                        {e.native}
                      </span>
                      {local !== e.native ? <span className="language-option-local">{local}</span> : null}
                      {isChosen ? <Icon name="check" size={14} strokeWidth={2.2} className="language-option-check" /> : null}
                    </button>
                  );
                })
              )}
            </div>
          </div>
        ) : null}
      </div>
      {weak.length > 0 ? (
        <p className="row-note weak-note">
          {t("settings.general.preferredLanguages.weak", { languages: joined(weak.map((c) => languageName(c, ui)), ui) })}
        </p>
      ) : null}
    </>
  );
}

// The chosen languages as chips, as many as fit in order, the rest counted
// by a "+N" button; then the add button.
function LanguageChips({
  chosen,
  list,
  ui,
  removable,
  onRemove,
  onMore,
  addButton,
  onAdd,
  open,
}: {
  chosen: readonly string[];
  list: readonly LanguageEntry[];
  ui: string;
  removable: boolean;
  onRemove: (code: string) => void;
  onMore: () => void;
  addButton: React.RefObject<HTMLButtonElement | null>;
  onAdd: () => void;
  open: boolean;
}) {
  const { t } = useTranslation();
  const frame = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(chosen.length);

  const recompute = useCallback(() => {
    const box = frame.current;
    const probe = measure.current;
    if (!box || !probe) return;
    const gap = 4;
    const chips = Array.from(probe.querySelectorAll<HTMLElement>(".chip"));
    const counter = probe.querySelector<HTMLElement>(".chip-more")?.offsetWidth ?? 36;
    const add = addButton.current?.offsetWidth ?? 28;
    const room = box.clientWidth - add - gap;
    let used = 0;
    let n = 0;
    for (let i = 0; i < chips.length; i++) {
      const w = (chips[i]?.offsetWidth ?? 0) + (n > 0 ? gap : 0);
      const needCounter = i < chips.length - 1 ? counter + gap : 0;
      if (used + w + needCounter > room) break;
      used += w;
      n++;
    }
    setFit(n);
  }, [addButton]);

  useLayoutEffect(recompute, [recompute, chosen, ui]);
  useEffect(() => {
    const box = frame.current;
    if (!box) return;
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => recompute());
    observer?.observe(box);
    void document.fonts?.ready.then(() => recompute());
    return () => observer?.disconnect();
  }, [recompute]);

  const chip = (code: string) => {
    const entry = languageEntry(list, code);
    return (
      <span key={code} className={`chip${removable ? "" : " locked"}`} lang={code}>
        {entry.native}
        {removable ? (
          <button
            type="button"
            className="chip-remove"
            aria-label={t("languagePicker.remove", { language: languageName(code, ui) })}
            onClick={() => onRemove(code)}
          >
            ×
          </button>
        ) : null}
      </span>
    );
  };
  const hidden = chosen.slice(fit);
  const more = (n: number) => numberFormat(ui, { signDisplay: "always" }).format(n);
  return (
    <div ref={frame} className="language-chips">
      <div ref={measure} className="language-chips-measure" aria-hidden="true" inert>
        {chosen.map(chip)}
        <span className="chip chip-more">{more(chosen.length)}</span>
      </div>
      {chosen.slice(0, fit).map(chip)}
      {hidden.length > 0 ? (
        <button
          type="button"
          className="chip chip-more"
          title={joined(hidden.map((c) => languageName(c, ui)), ui)}
          aria-expanded={open}
          onClick={onMore}
        >
          {more(hidden.length)}
        </button>
      ) : null}
      <button
        ref={addButton}
        type="button"
        className={`chip-add${chosen.length === 0 ? " wide" : ""}`}
        aria-label={chosen.length === 0 ? undefined : t("languagePicker.addAnother")}
        aria-expanded={open}
        onClick={onAdd}
      >
        <span aria-hidden="true">+</span>
        {chosen.length === 0 ? <span>{t("languagePicker.search")}</span> : null}
      </button>
    </div>
  );
}

const SCRIPTS: readonly { value: ChineseScript; word: string; key: string }[] = [
  { value: "simplified", word: "简体", key: "simplified" },
  { value: "traditional_tw", word: "繁體", key: "traditionalTw" },
  { value: "traditional_hk", word: "繁體", key: "traditionalHk" },
  { value: "as_transcribed", word: "", key: "asTranscribed" },
];

/** Whether the Chinese Script row shows: Chinese is spoken, or a script other than as transcribed is set. */
export function showsChineseScript(spoken: readonly string[] | undefined, script: ChineseScript | undefined): boolean {
  return (spoken ?? []).some((c) => c === "zh" || c === "yue") || (script ?? "as_transcribed") !== "as_transcribed";
}

export function ChineseScriptRow() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const title = t("settings.advanced.chineseScript.title");
  return (
    <SettingRow title={title} description={t("settings.advanced.chineseScript.description")}>
      <SelectMenu
        label={title}
        menuClassName="menu-end"
        options={SCRIPTS.map((s) => ({
          value: s.value,
          label: (
            <>
              {s.word ? <span className="cjk">{s.word} </span> : null}
              {t(`settings.advanced.chineseScript.options.${s.key}`)}
            </>
          ),
        }))}
        selectedValue={settings?.chinese_script ?? "as_transcribed"}
        onSelect={(v) => void updateSetting("chinese_script", v as ChineseScript)}
        disabled={isUpdating("chinese_script")}
      />
    </SettingRow>
  );
}

function Tip({ title, children }: { title: string; children: ReactNode }) {
  return (
    <span className="tip" role="tooltip">
      <strong>{title}</strong>
      <span>{children}</span>
    </span>
  );
}

/** The language list's candidates for a model: its languages in catalog order (all when it lists none), spoken ones first. */
export function candidateLanguages(model: ModelInfo, list: readonly LanguageEntry[], spoken: readonly string[]): string[] {
  const own = [...new Set(model.supported_languages.map(normalizeLanguage))];
  const order = list.map((e) => e.code);
  const base =
    own.length === 0
      ? order
      : [...own].sort((a, b) => {
          const ia = order.indexOf(a);
          const ib = order.indexOf(b);
          return (ia < 0 ? Infinity : ia) - (ib < 0 ? Infinity : ib);
        });
  const first = spoken.map(normalizeLanguage).filter((c, i, all) => base.includes(c) && all.indexOf(c) === i);
  return [...first, ...base.filter((c) => !first.includes(c))];
}

function LanguageRow({ model, catalog }: { model: ModelInfo; catalog: Catalog | null }) {
  const { t, i18n } = useTranslation();
  const ui = i18n.language || "en";
  const { settings, isUpdating, updateSetting, resetSetting } = useSettings();
  const [status, setStatus] = useState<LanguageStatus | null>(null);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const detector = useLanguageDetector();
  const spoken = settings?.spoken_languages;
  const selectedLanguage = settings?.selected_language ?? "auto";

  const refresh = useCallback(async () => {
    try {
      setStatus(await commands.getLanguageStatus(model.id));
    } catch (e) {
      console.error("Failed to get the language status:", e);
    }
  }, [model.id]);
  useEffect(() => {
    void refresh();
  }, [refresh, selectedLanguage, spoken, settings?.language_detection]);
  useEffect(() => subscription(listen("model-download-complete", () => void refresh())), [refresh]);

  useEffect(() => {
    if (!open) return;
    search.current?.focus();
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        setOpen(false);
        setQuery("");
      }
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const shown =
    status === null
      ? normalizeLanguage(selectedLanguage) === "auto"
        ? "auto"
        : normalizeLanguage(selectedLanguage)
      : status.kind === "auto"
        ? "auto"
        : status.kind === "detector_missing"
          ? normalizeLanguage(status.fallback)
          : normalizeLanguage(status.language);

  const list = catalog ? languageList(catalog) : [];
  const candidates = candidateLanguages(model, list, spoken ?? []);
  const entries = searchLanguages(
    candidates.map((c) => languageEntry(list, c)),
    query,
    ui,
  );
  const autoLabel = t("settings.general.language.auto");
  const q = query.trim().toLowerCase();
  const withAuto = autoLabel.toLowerCase().includes(q);

  let autoNote: string | null = null;
  if (status?.kind === "auto_unavailable") {
    const r = status.reason;
    autoNote =
      r.kind === "one_language"
        ? t("settings.general.language.autoUnavailable.oneLanguage")
        : r.kind === "undetectable"
          ? t("settings.general.language.autoUnavailable.undetectable", {
              languages: joined(r.languages.map((c) => languageName(normalizeLanguage(c), ui)), ui),
            })
          : t("settings.general.language.autoUnavailable.noMatch");
  }
  const missing = status?.kind === "detector_missing";
  const autoEnabled = status?.kind !== "auto_unavailable" && !missing;

  const choose = (code: string) => {
    void updateSetting("selected_language", code);
    setOpen(false);
    setQuery("");
  };
  const title = t("settings.general.language.title");
  const writing = isUpdating("selected_language");
  const size = catalog ? formatSizeMb(detectorSizeMb(catalog), undefined, ui) : "";

  let autoEntry: ReactNode = null;
  if (withAuto) {
    if (missing) {
      autoEntry = detector.downloading ? (
        <div className="language-entry inert auto" aria-disabled="true">
          <span>{autoLabel}</span>
          <span className="detector-progress" aria-label={t("modelSelector.downloading", { percentage: detector.percent })}>
            <span className="ring" style={{ ["--p" as string]: `${detector.percent}%` }} />
            {numberFormat(ui, { style: "percent" }).format(detector.percent / 100)}
          </span>
          <button type="button" className="detector-stop" aria-label={t("settings.general.language.stopDetectorDownload")} onClick={detector.cancel}>
            ×
          </button>
        </div>
      ) : (
        <button type="button" className="language-entry auto with-tip" onClick={() => void detector.download()}>
          <span>{autoLabel}</span>
          <span className="detector-size">
            {size}
            <span className="download-mark" aria-hidden="true">↓</span>
          </span>
          <Tip title={t("settings.general.language.detectorMissingTitle")}>{t("settings.general.language.detectorMissing")}</Tip>
        </button>
      );
    } else if (!autoEnabled) {
      autoEntry = (
        <div className="language-entry inert auto dimmed with-tip" aria-disabled="true" tabIndex={0}>
          <span>{autoLabel}</span>
          <span className="info-mark" aria-hidden="true">i</span>
          <Tip title={t("settings.general.language.autoUnavailable.title")}>{autoNote}</Tip>
        </div>
      );
    } else {
      autoEntry = (
        <button type="button" className={`language-entry auto${shown === "auto" ? " current" : ""}`} onClick={() => choose("auto")}>
          {autoLabel}
        </button>
      );
    }
  }
  const firstEnabled = withAuto && autoEnabled ? "auto" : entries[0]?.code;

  return (
    <SettingRow title={title} description={t("settings.general.language.description")}>
      <div className="binding-control">
        <div
          ref={root}
          className="language-select"
          onKeyDown={(e) => {
            if (e.key === "Escape" && open && !e.nativeEvent.isComposing) {
              e.stopPropagation();
              setOpen(false);
              setQuery("");
            }
          }}
        >
          <div className="control-with-spinner">
            <button
              type="button"
              className="select-button"
              aria-haspopup="listbox"
              aria-expanded={open}
              aria-label={title}
              disabled={writing}
              onClick={() => {
                setOpen(!open);
                setQuery("");
              }}
            >
              <span className="select-value">{shown === "auto" ? autoLabel : languageName(shown, ui)}</span>
            </button>
            {writing ? <Spinner /> : null}
          </div>
          {open ? (
            <div className="select-list below menu-end language-menu">
              <input
                ref={search}
                className="text-field compact language-search"
                placeholder={t("settings.general.language.searchPlaceholder")}
                aria-label={t("settings.general.language.searchPlaceholder")}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={(e) => {
                  if (e.nativeEvent.isComposing) return;
                  if (e.key === "Enter" && firstEnabled) {
                    e.preventDefault();
                    choose(firstEnabled);
                  }
                }}
              />
              <div role="listbox" className="language-entries">
                {autoEntry}
                {entries.map((e) => (
                  <button
                    key={e.code}
                    type="button"
                    role="option"
                    aria-selected={shown === e.code}
                    className={`language-entry${shown === e.code ? " current" : ""}`}
                    onClick={() => choose(e.code)}
                  >
                    {languageName(e.code, ui)}
                  </button>
                ))}
                {!withAuto && entries.length === 0 ? (
                  <div className="select-empty">{t("settings.general.language.noResults")}</div>
                ) : null}
              </div>
            </div>
          ) : null}
        </div>
        <ResetButton
          onClick={() => void resetSetting("selected_language")}
          disabled={writing}
          label={t("common.resetSetting", { setting: title })}
        />
      </div>
    </SettingRow>
  );
}

/** The current model's own group, when the model can choose a language or translate. */
export function ModelLanguageGroup({ catalog }: { catalog: Catalog | null }) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const currentModel = useModels((s) => s.currentModel);
  const model = useModels((s) => s.models.find((m) => m.id === s.currentModel));
  if (!currentModel || !model || !(model.supports_language_selection || model.supports_translation)) return null;
  return (
    <SettingsGroup title={t("settings.modelSettings.title", { model: model.name })}>
      {model.supports_language_selection ? <LanguageRow model={model} catalog={catalog} /> : null}
      {model.supports_translation ? (
        <ToggleRow
          label={t("settings.advanced.translateToEnglish.label")}
          description={t("settings.advanced.translateToEnglish.description")}
          checked={settings?.translate_to_english ?? false}
          onChange={(v) => void updateSetting("translate_to_english", v)}
          isUpdating={isUpdating("translate_to_english")}
        />
      ) : null}
    </SettingsGroup>
  );
}

export { useCatalog };
