// The searchable, sectioned list of speech models: a search field and tag
// filters, a sticky head with the current section and the column heads, and
// the sections' rows (grade per language, speed meter, size). What the rows
// are and what choosing one does belong to the page that uses it.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { useTranslation } from "react-i18next";

import "../../styles/settings.css";
import "../../styles/models.css";
import { currentLanguage } from "../../lib/i18n";
import type { CatalogModel } from "../../lib/models/catalog";
import { type EntryFilter, filterActive, languageName, type ModelEntry } from "../../lib/models/entries";
import { sizeText, speedLevel } from "../../lib/models/format";
import type { Grading, ModelGrade } from "../../lib/models/grading";
import { Tooltip } from "../Tooltip";

export type TableSection = {
  key: string;
  label: ReactNode;
  labelAction?: ReactNode;
  note?: ReactNode;
  entries: ModelEntry[];
  after?: ReactNode;
};

type TableContext = { grading: Grading; hasActions: boolean; combined: boolean };
const Ctx = createContext<TableContext | null>(null);

function useTable(): TableContext {
  const c = useContext(Ctx);
  if (!c) throw new Error("a model row outside its table");
  return c;
}

function joinList(items: string[]): string {
  try {
    return new Intl.ListFormat(currentLanguage(), { type: "conjunction" }).format(items);
  } catch {
    return items.join(", ");
  }
}

/** The grading that badges, meters and column heads outside a table read. */
export function GradingScope({ grading, children }: { grading: Grading; children: ReactNode }) {
  return <Ctx.Provider value={{ grading, hasActions: false, combined: grading.languages.length > 5 }}>{children}</Ctx.Provider>;
}

// ---- Cells ------------------------------------------------------------------------------------

function AccuracyTooltipText({ model, languages, grade }: { model: CatalogModel | undefined; languages: string[]; grade: ModelGrade }) {
  const { t } = useTranslation();
  const { grading } = useTable();
  const lang = currentLanguage();
  const names = (codes: string[]) => joinList(codes.map((c) => languageName(c, lang)));
  let text: string;
  if (!model) text = t("modelTable.rubric.unrated", { language: names(languages) });
  else {
    const unheard = languages.filter((l) => grading.missing(model).includes(l));
    if (unheard.length) text = t("modelTable.rubric.unsupported", { language: names(unheard) });
    else if (!grade.letter) text = t("modelTable.rubric.unrated", { language: names(languages) });
    else text = t(`modelTable.rubric.meaning.${grade.letter}`);
  }
  return (
    <>
      <span>{text}</span>
      {languages.length > 1 ? (
        <table className="rubric-table">
          <tbody>
            {languages.map((l) => {
              const g = grading.grade(model, l);
              return (
                <tr key={l}>
                  <td>{languageName(l, lang)}</td>
                  <td>{g.letter ?? g.label}</td>
                  <td>{g.letter ? g.label.slice(1) : ""}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : null}
    </>
  );
}

export function GradeBadge({ model, languages, grade }: { model: CatalogModel | undefined; languages: string[]; grade: ModelGrade }) {
  const { t } = useTranslation();
  const lang = currentLanguage();
  const title =
    languages.length === 1
      ? grade.letter
        ? t("modelTable.rubric.gradeTitle", { language: languageName(languages[0]!, lang), grade: grade.label })
        : t("modelTable.rubric.accuracyTitle", { language: languageName(languages[0]!, lang) })
      : grade.letter
        ? t("modelTable.rubric.overallTitle", { grade: grade.label })
        : t("modelTable.rubric.overall");
  return (
    <Tooltip title={title} text={<AccuracyTooltipText model={model} languages={languages} grade={grade} />}>
      <span className={`grade grade-${grade.letter ?? "none"}`} tabIndex={-1} data-grade={grade.label} dir="ltr">
        {grade.label}
      </span>
    </Tooltip>
  );
}

export function SpeedMeter({ wait, streaming }: { wait: number | undefined; streaming: boolean }) {
  const { t } = useTranslation();
  const level = speedLevel(wait);
  const title = wait === undefined ? t("modelTable.speed") : t("modelTable.rubric.speedTitle", { speed: t(`modelTable.rubric.speedName.${level}`) });
  const meaning = t(`modelTable.rubric.speedMeaning.${level}`);
  const text = wait === undefined ? t("modelTable.rubric.untimed") : streaming ? t("modelTable.rubric.speedPreview", { meaning }) : meaning;
  return (
    <Tooltip title={title} text={text}>
      <span className="speed-meter" data-level={wait === undefined ? "none" : level} aria-label={wait === undefined ? t("modelTable.speedUntested") : t(`modelTable.speedWords.${level}`)}>
        {[1, 2, 3, 4].map((bar) => (
          <span key={bar} className={`speed-bar${bar <= level ? " filled" : ""}`} />
        ))}
      </span>
    </Tooltip>
  );
}

export function ProgressRing({ percent, size = 18, pulsing = false }: { percent: number; size?: number; pulsing?: boolean }) {
  const r = size / 2 - 2;
  const circumference = 2 * Math.PI * r;
  const shown = Math.max(0, Math.min(100, percent));
  return (
    <svg className={`progress-ring${pulsing ? " pulsing" : ""}`} width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
      <circle cx={size / 2} cy={size / 2} r={r} className="progress-ring-track" />
      <circle
        cx={size / 2}
        cy={size / 2}
        r={r}
        className="progress-ring-fill"
        strokeDasharray={circumference}
        strokeDashoffset={circumference * (1 - shown / 100)}
        transform={`rotate(-90 ${size / 2} ${size / 2})`}
      />
    </svg>
  );
}

export function TagIcon({ tag }: { tag: "preview" | "translate" }) {
  return tag === "preview" ? (
    <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
      <path d="M2 8c1.6-3 3.8-4.5 6-4.5S12.4 5 14 8c-1.6 3-3.8 4.5-6 4.5S3.6 11 2 8z" fill="none" stroke="currentColor" strokeWidth="1.3" />
      <circle cx="8" cy="8" r="2" fill="currentColor" />
    </svg>
  ) : (
    <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
      <path d="M2 3.5h7M5.5 2v1.5c0 3-1.5 5-3.5 6M4 6c.8 1.6 2.2 2.8 4 3.4M9 14l2.5-6 2.5 6M9.8 12h3.4" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

// ---- Row ------------------------------------------------------------------------------------------

export type DownloadIndicator = { state: "checking" | "downloading"; percent: number };

export type ModelRowProps = {
  entry: ModelEntry;
  selected?: boolean;
  mark?: ReactNode;
  download?: DownloadIndicator;
  line?: ReactNode;
  actions?: ReactNode;
  tail?: ReactNode;
  onActivate: () => void;
  onKeyDown?: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
  hint?: string;
  inert?: boolean;
  onDisk?: boolean;
  rowRef?: (el: HTMLDivElement | null) => void;
};

export function ModelTableRow({
  entry,
  selected = false,
  mark,
  download,
  line,
  actions,
  tail,
  onActivate,
  onKeyDown,
  hint,
  inert = false,
  onDisk = false,
  rowRef,
}: ModelRowProps) {
  const { t } = useTranslation();
  const { grading, hasActions, combined } = useTable();
  const model = entry.catalogModel;
  const role = tail ? null : grading.roleOf(model);
  const missing = model ? grading.missing(model) : [];
  const dim = missing.length > 0 && !tail && !onDisk && model !== undefined;

  let second: ReactNode = line;
  if (second === undefined) {
    if (download)
      second =
        download.state === "checking"
          ? t("onboarding.download.checking")
          : t("modelTable.downloadingLine", { percent: Math.round(download.percent), total: sizeText(entry.sizeMb) });
    else if (entry.kind === "custom") second = t("modelTable.customLine");
    else if (entry.kind === "legacy") second = t("modelTable.legacyLine");
    else second = entry.description;
  }
  const secondTitle = typeof second === "string" ? second : undefined;

  const chip =
    role === "pick"
      ? t("modelTable.roles.recommended")
      : role === "faster"
        ? t("modelTable.roles.faster")
        : role === "accurate"
          ? t("modelTable.roles.accurate")
          : tail
            ? null
            : entry.kind === "custom"
              ? t("modelSelector.custom")
              : entry.kind === "legacy"
                ? t("onboarding.migration.oldFormat")
                : null;

  const tags: ("preview" | "translate")[] = [];
  if (entry.streaming) tags.push("preview");
  if (entry.translate) tags.push("translate");

  // The actions and the tail sit beside the radio, not in it: a radio's
  // content is presentational, so buttons inside it would be out of reach
  // of assistive technology. They are laid over the row's last columns.
  const beside = tail ? (
    <div className="mt-row-tail">{tail}</div>
  ) : hasActions && actions ? (
    <div className="mt-row-actions">{actions}</div>
  ) : null;
  return (
    <div className="mt-line">
      <div
        ref={rowRef}
        role="radio"
        aria-checked={selected}
        aria-disabled={inert || undefined}
        tabIndex={-1}
        className={`mt-row${selected ? " selected" : ""}${inert ? " inert" : ""}`}
        data-model={entry.id}
        title={hint}
        onClick={() => onActivate()}
        onKeyDown={(e) => {
          onKeyDown?.(e);
          if (e.defaultPrevented || e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            onActivate();
          }
        }}
      >
        <div className="mt-mark">
          {download ? <ProgressRing percent={download.state === "checking" ? 100 : download.percent} pulsing={download.state === "checking"} /> : mark}
        </div>
        <div className={`mt-text${dim ? " dim" : ""}`}>
          <div className="mt-first">
            <span className="mt-name" title={entry.name} dir="auto">
              {entry.name}
            </span>
            {chip ? <span className={`mt-chip${role ? " role" : ""}`}>{chip}</span> : null}
            {tags.map((tag) => (
              <Tooltip key={tag} title={t(`modelTable.tags.${tag}`)} text={t(`modelTable.tags.${tag}Title`)}>
                <span className="mt-tag" data-tag={tag}>
                  <TagIcon tag={tag} />
                </span>
              </Tooltip>
            ))}
          </div>
          <div className="mt-second" title={secondTitle} dir={second === entry.description ? "auto" : undefined}>
            {second}
          </div>
        </div>
        {tail ? (
          <div className="mt-tail" aria-hidden="true" />
        ) : (
          <>
            {combined ? (
              <div className="mt-cell mt-grade">
                <GradeBadge model={model} languages={grading.languages} grade={grading.overall(model)} />
              </div>
            ) : (
              grading.languages.map((l) => (
                <div key={l} className="mt-cell mt-grade">
                  <GradeBadge model={model} languages={[l]} grade={grading.grade(model, l)} />
                </div>
              ))
            )}
            <div className="mt-cell mt-speed">
              <SpeedMeter wait={grading.wait(model)} streaming={entry.streaming} />
            </div>
            <div className="mt-cell mt-size" dir="auto">{entry.sizeMb > 0 ? sizeText(entry.sizeMb) : "\u2014"}</div>
            {hasActions ? <div className="mt-cell mt-actions" aria-hidden="true" /> : null}
          </>
        )}
      </div>
      {beside}
    </div>
  );
}

// ---- Table ------------------------------------------------------------------------------------

export function ColumnHeads({ actionsHead }: { actionsHead?: ReactNode }) {
  const { t } = useTranslation();
  const { grading, combined } = useTable();
  const lang = currentLanguage();
  return (
    <>
      {combined ? (
        <Tooltip title={t("modelTable.accuracy")}>
          <span className="mt-head mt-grade">{t("modelTable.allLanguages")}</span>
        </Tooltip>
      ) : (
        grading.languages.map((l) => (
          <Tooltip key={l} title={languageName(l, lang)}>
            <span className="mt-head mt-grade">{l}</span>
          </Tooltip>
        ))
      )}
      <span className="mt-head mt-speed">{t("modelTable.speed")}</span>
      <span className="mt-head mt-size">{t("modelTable.size")}</span>
      {actionsHead !== undefined ? <span className="mt-head mt-actions">{actionsHead}</span> : null}
    </>
  );
}

function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

export type ModelTableProps = {
  grading: Grading;
  filter: EntryFilter;
  onFilterChange: (filter: EntryFilter) => void;
  sections: TableSection[];
  renderRow: (entry: ModelEntry, section: string) => ReactNode;
  actionsHead?: ReactNode;
  footer?: ReactNode;
  onEscape?: () => void;
  autoFocus?: boolean;
  border?: "thin" | "strong";
  selectedId?: string;
};

export function ModelTable({
  grading,
  filter,
  onFilterChange,
  sections,
  renderRow,
  actionsHead,
  footer,
  onEscape,
  autoFocus = false,
  border = "thin",
  selectedId,
}: ModelTableProps) {
  const { t } = useTranslation();
  const list = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [current, setCurrent] = useState(0);
  const [scrolled, setScrolled] = useState(false);
  const [moreBelow, setMoreBelow] = useState(false);
  const [thumb, setThumb] = useState<{ top: number; height: number; visible: boolean } | null>(null);
  const thumbTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = sections.filter((s) => s.entries.length > 0 || s.after !== undefined);
  const withRows = sections.filter((s) => s.entries.length > 0);
  const combined = grading.languages.length > 5;
  const context: TableContext = { grading, hasActions: actionsHead !== undefined, combined };
  const langCount = grading.languages.length;

  const rows = () => Array.from(list.current?.querySelectorAll<HTMLElement>(".mt-row") ?? []);

  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    setScrolled(el.scrollTop > 0);
    setMoreBelow(el.scrollTop + el.clientHeight < el.scrollHeight - 1);
    const headBottom = head.current?.getBoundingClientRect().bottom ?? el.getBoundingClientRect().top;
    let at = 0;
    el.querySelectorAll<HTMLElement>(".mt-section-head").forEach((h) => {
      const r = h.getBoundingClientRect();
      const index = Number(h.dataset.index);
      if (r.top + r.height / 2 < headBottom) at = index;
    });
    setCurrent(at);
    if (el.scrollHeight <= el.clientHeight) setThumb(null);
    else {
      const height = Math.max(32, (el.clientHeight / el.scrollHeight) * (el.clientHeight - 6));
      const top = 3 + (el.scrollTop / (el.scrollHeight - el.clientHeight)) * (el.clientHeight - 6 - height);
      setThumb((old) => ({ top, height, visible: old?.visible ?? false }));
    }
  }, []);

  useLayoutEffect(measure, [measure, sections]);
  useEffect(() => {
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [measure]);

  // On mount: focus the search field; bring the selected row into view.
  useEffect(() => {
    if (autoFocus && search.current) {
      search.current.focus();
      const n = search.current.value.length;
      search.current.setSelectionRange(n, n);
    }
    let tries = 0;
    let frame = 0;
    const reveal = () => {
      const el = list.current;
      if (!el) return;
      if (el.clientHeight === 0) {
        if (++tries <= 10) frame = requestAnimationFrame(reveal);
        return;
      }
      const row = selectedId ? el.querySelector<HTMLElement>(`.mt-row[data-model="${CSS.escape(selectedId)}"]`) : null;
      if (!row) return;
      const r = row.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      if (r.bottom > box.bottom - 12) el.scrollTop += r.bottom - (box.bottom - 12);
    };
    reveal();
    return () => cancelAnimationFrame(frame);
    // Only when the table appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Escape and type-to-search, before the page's other handlers.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === "Escape") {
        if (filter.query !== "") {
          e.preventDefault();
          e.stopPropagation();
          onFilterChange({ ...filter, query: "" });
        } else if (onEscape) {
          onEscape();
        }
        return;
      }
      if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.altKey && !e.metaKey && !isTyping(document.activeElement))
        search.current?.focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [filter, onFilterChange, onEscape]);

  useEffect(() => {
    rows().forEach((r) => r.classList.toggle("highlighted", r.dataset.model === highlight));
  });

  const change = (next: EntryFilter) => {
    setHighlight(null);
    list.current?.scrollTo?.({ top: 0 });
    onFilterChange(next);
  };

  const move = (step: 1 | -1) => {
    const all = rows();
    if (all.length === 0) return;
    const from = highlight ?? selectedId ?? null;
    let at = from === null ? -1 : all.findIndex((r) => r.dataset.model === from);
    if (at < 0) at = step === 1 ? 0 : all.length - 1;
    else at = Math.max(0, Math.min(all.length - 1, at + step));
    const row = all[at]!;
    setHighlight(row.dataset.model ?? null);
    row.scrollIntoView?.({ block: "nearest" });
  };

  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Enter" && highlight) {
      e.preventDefault();
      rows()
        .find((r) => r.dataset.model === highlight)
        ?.click();
    }
  };

  const onScroll = () => {
    measure();
    setThumb((old) => (old ? { ...old, visible: true } : old));
    if (thumbTimer.current) clearTimeout(thumbTimer.current);
    thumbTimer.current = setTimeout(() => setThumb((old) => (old ? { ...old, visible: false } : old)), 800);
  };

  const dragThumb = (e: React.PointerEvent<HTMLDivElement>) => {
    const el = list.current;
    if (!el) return;
    e.preventDefault();
    const startY = e.clientY;
    const startTop = el.scrollTop;
    const ratio = el.scrollHeight / el.clientHeight;
    const onMove = (m: PointerEvent) => {
      el.scrollTop = startTop + (m.clientY - startY) * ratio;
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };

  const query = filter.query.trim();
  const currentSection = shown[Math.min(current, shown.length - 1)] ?? shown[0];
  const indexOf = (s: TableSection) => shown.indexOf(s);

  return (
    <Ctx.Provider value={context}>
      <div
        className={`model-table border-${border} langs-${langCount >= 4 && langCount <= 5 ? "narrow" : "wide"}`}
        style={{ ["--langs" as string]: combined ? 1 : Math.max(1, langCount) }}
      >
        <div className="mt-bar">
          <label className="mt-search">
            <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
              <circle cx="7" cy="7" r="4.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
              <path d="M10.5 10.5 14 14" stroke="currentColor" strokeWidth="1.5" />
            </svg>
            <input
              ref={search}
              type="search"
              value={filter.query}
              placeholder={t("modelTable.search")}
              aria-label={t("modelTable.search")}
              onChange={(e) => change({ ...filter, query: e.target.value })}
              onKeyDown={onSearchKey}
            />
          </label>
          <span className="mt-separator" aria-hidden="true" />
          {(["preview", "translate"] as const).map((tag) => (
            <Tooltip key={tag} text={t(`modelTable.tags.${tag}Title`)}>
              <button
                type="button"
                className={`mt-filter${filter[tag] ? " on" : ""}`}
                aria-pressed={filter[tag]}
                onClick={() => change({ ...filter, [tag]: !filter[tag] })}
              >
                <TagIcon tag={tag} />
                {t(`modelTable.tags.${tag}`)}
              </button>
            </Tooltip>
          ))}
        </div>
        {withRows.length > 0 ? (
          <div ref={head} className={`mt-sticky${scrolled ? " shadow" : ""}`}>
            <span className="mt-sticky-label">
              {currentSection?.label}
              {currentSection?.labelAction}
            </span>
            <ColumnHeads actionsHead={actionsHead} />
          </div>
        ) : null}
        <div className="mt-list-frame">
          <div
            ref={list}
            className={`mt-list${moreBelow ? " fades" : ""}`}
            role="radiogroup"
            aria-label={t("modelTable.allLabel")}
            onScroll={onScroll}
            onMouseMove={() => highlight !== null && setHighlight(null)}
          >
            {withRows.length === 0 ? (
              <>
                {shown.map((s) => (
                  <div key={s.key}>{s.after}</div>
                ))}
                <div className="mt-empty">
                  {filterActive(filter) && query !== "" ? t("modelTable.noMatch", { query }) : filterActive(filter) ? t("modelTable.noFilterMatch") : null}
                </div>
              </>
            ) : (
              shown.map((s) => {
                const index = indexOf(s);
                return (
                  <div key={s.key} className="mt-section" data-section={s.key}>
                    {index > 0 ? (
                      <div className="mt-section-head" data-index={index}>
                        <span>{s.label}</span>
                        {s.labelAction}
                      </div>
                    ) : (
                      <div className="mt-section-head first" data-index={0} />
                    )}
                    {s.note ? <div className="mt-note">{s.note}</div> : null}
                    {s.entries.map((e) => renderRow(e, s.key))}
                    {s.after}
                  </div>
                );
              })
            )}
            {footer ? <div className="mt-footer">{footer}</div> : null}
          </div>
          {thumb ? (
            <div
              className={`mt-thumb${thumb.visible ? " visible" : ""}`}
              style={{ top: thumb.top, height: thumb.height }}
              onPointerDown={dragThumb}
            />
          ) : null}
        </div>
      </div>
    </Ctx.Provider>
  );
}
