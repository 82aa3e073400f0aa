// "Choose a speech model": the recommended models as cards (the chosen one
// large, with its grades, speed and download), a model taken from the full
// list as a fourth card, and behind "Show all" every offered model in the
// model table. Choosing only marks a model; the primary button continues
// (the model is on disk or on its way) or asks for its download.
import { type KeyboardEvent as ReactKeyboardEvent, type ReactNode, useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";

import "../../styles/model-step.css";
import {
  ColumnHeads,
  GradeBadge,
  GradingScope,
  ModelTable,
  ModelTableRow,
  SpeedMeter,
  TagIcon,
} from "../../components/models/ModelTable";
import { currentLanguage } from "../../lib/i18n";
import { catalog, type CatalogModel } from "../../lib/models/catalog";
import {
  buildEntry,
  EMPTY_FILTER,
  type EntryFilter,
  languageName,
  matchesFilter,
  type ModelEntry,
} from "../../lib/models/entries";
import { downloadPercent, downloadSizes, sizeText, speedText, speedWords, timeText } from "../../lib/models/format";
import type { GroupEntry, ModelOffering, Role } from "../../lib/models/grading";
import { catalogDownloadState, type DownloadState } from "../../stores/downloads";
import { useModels } from "../../stores/models";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";
import { type Card, isDownloading, manyLanguages, modelStepView, showsDownloadStatus, typedQuery } from "./modelStepView";
import { useOnboarding } from "./stores";

const ROLE_KEY: Record<Role | "fromAll", string> = {
  pick: "recommended",
  faster: "faster",
  accurate: "accurate",
  fromAll: "fromAll",
};

type ViewTransitionDocument = Document & { startViewTransition?: (update: () => void) => unknown };

/** Runs a layout change as a view transition where the platform has them and motion is welcome. */
function animated(update: () => void): void {
  const doc = document as ViewTransitionDocument;
  const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  if (typeof doc.startViewTransition !== "function" || reduced) {
    update();
    return;
  }
  doc.startViewTransition(() => flushSync(update));
}

/** A transition name for a model's card (names must be identifiers). */
function transitionName(id: string, part: string): string {
  return `ms-${part}-${id.replace(/[^A-Za-z0-9_-]/g, "_")}`;
}

function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

function Tags({ entry, labelled }: { entry: ModelEntry; labelled: boolean }) {
  const { t } = useTranslation();
  const tags: ("preview" | "translate")[] = [];
  if (entry.streaming) tags.push("preview");
  if (entry.translate) tags.push("translate");
  return (
    <>
      {tags.map((tag) => (
        <span key={tag} className="ms-tag" data-tag={tag} title={t(`modelTable.tags.${tag}Title`)}>
          <TagIcon tag={tag} />
          {labelled ? t(`modelTable.tags.${tag}`) : null}
        </span>
      ))}
    </>
  );
}

function DownloadArea({ state, fallbackMb }: { state: DownloadState; fallbackMb: number }) {
  const { t } = useTranslation();
  if (state.state === "failed")
    return (
      <div className="ms-download" data-state="failed">
        <span className="ms-download-failed">{t("onboarding.download.failed")}</span>
      </div>
    );
  if (state.state === "checking")
    return (
      <div className="ms-download" data-state="checking">
        <div className="ms-bar pulsing">
          <div className="ms-bar-fill" style={{ width: "100%" }} />
        </div>
        <div className="ms-download-line">
          <span>{t("onboarding.download.checking")}</span>
        </div>
      </div>
    );
  if (state.state !== "downloading") return null;
  const percent = downloadPercent(state.progress);
  const sizes = downloadSizes(state.downloaded, state.total, fallbackMb);
  const speed = speedText(state.bytesPerSecond);
  const time = timeText(state.secondsLeft);
  const right = speed && time ? t("onboarding.download.speedLeft", { speed, time }) : speed ? speed : time ? t("onboarding.download.timeLeft", { time }) : null;
  return (
    <div className="ms-download" data-state="downloading">
      <div className="ms-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="ms-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="ms-download-line">
        <span>{t("onboarding.download.cardProgress", { percent, done: sizes.done, total: sizes.total })}</span>
        {right ? <span className="ms-download-speed">{right}</span> : null}
      </div>
    </div>
  );
}

type CardProps = {
  card: Card;
  entry: ModelEntry;
  offering: ModelOffering;
  state: DownloadState;
  downloadId: string | null;
  position: number;
  onChoose: () => void;
};

/** What every card is as a radio item: chosen when large; the others choose on click, Enter or Space. */
function radioItem(card: Card, position: number, onChoose: () => void) {
  const chosen = card.size === "large";
  return {
    role: "radio",
    "aria-checked": chosen,
    tabIndex: 0,
    "data-model": card.model.id,
    "data-role": card.role,
    style: { viewTransitionName: transitionName(card.model.id, "card"), animationDelay: appearDelay(position) },
    onClick: chosen ? undefined : onChoose,
    onKeyDown: chosen
      ? undefined
      : (e: ReactKeyboardEvent<HTMLDivElement>) => {
          if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
          e.preventDefault();
          onChoose();
        },
  } as const;
}

function ProgressLine({ state }: { state: DownloadState }) {
  const percent = state.state === "downloading" ? downloadPercent(state.progress) : 100;
  return <span className={`ms-progress-line${state.state === "checking" ? " pulsing" : ""}`} style={{ width: `${percent}%` }} aria-hidden="true" />;
}

function LargeCard({ card, entry, offering, state, downloadId, position, onChoose }: CardProps) {
  const { t } = useTranslation();
  const { grading } = offering;
  const lang = currentLanguage();
  const many = manyLanguages(grading.languages);
  const status = showsDownloadStatus(card.model, downloadId, state);
  const line =
    card.role === "fromAll"
      ? card.model.description || entry.description
      : t(`onboarding.model.lines.${ROLE_KEY[card.role]}`);
  const wait = grading.wait(card.model);
  return (
    <div className="ms-card large" {...radioItem(card, position, onChoose)}>
      <div className="ms-card-top">
        <span className="ms-radio on" aria-hidden="true" />
        <span className="ms-role">{t(`modelTable.roles.${ROLE_KEY[card.role]}`)}</span>
        <Tags entry={entry} labelled />
        <span className="ms-size" dir="auto">{sizeText(entry.sizeMb)}</span>
      </div>
      <div className="ms-name" dir="auto">{entry.name}</div>
      {many && status ? null : <div className="ms-description" dir="auto">{line}</div>}
      <div className="ms-facts">
        <span className="ms-fact-label">{t("modelTable.accuracy")}</span>
        <div className={`ms-grades cols-${many ? 4 : 3}`}>
          {grading.languages.map((l) => (
            <span key={l} className="ms-grade-item" data-language={l}>
              <GradeBadge model={card.model} languages={[l]} grade={grading.grade(card.model, l)} />
              <span className="ms-grade-language">{many ? l.toUpperCase() : languageName(l, lang)}</span>
            </span>
          ))}
        </div>
        <span className="ms-fact-label">{t("modelTable.speed")}</span>
        <div className="ms-speed">
          <SpeedMeter wait={wait} streaming={entry.streaming} />
          <span>{speedWords(wait)}</span>
        </div>
      </div>
      {status ? <DownloadArea state={state} fallbackMb={entry.sizeMb} /> : null}
    </div>
  );
}

function MediumCard({ card, entry, offering, state, downloadId, position, onChoose }: CardProps) {
  const { t } = useTranslation();
  const { grading } = offering;
  const many = manyLanguages(grading.languages);
  const dim = grading.missing(card.model).length > 0;
  return (
    <div className="ms-card medium" {...radioItem(card, position, onChoose)}>
      <span className="ms-radio" aria-hidden="true" />
      <div className={`ms-text${dim ? " dim" : ""}`}>
        <div className="ms-first">
          <span className="ms-role">{t(`modelTable.roles.${ROLE_KEY[card.role]}`)}</span>
          <Tags entry={entry} labelled />
        </div>
        <div className="ms-second">
          <span className="ms-name-small" dir="auto">{entry.name}</span>
          {grading.languages.length <= 3 && card.role !== "fromAll" ? (
            <span className="ms-short">
              {" \u00b7 "}
              {t(`onboarding.model.shorts.${ROLE_KEY[card.role]}`)}
            </span>
          ) : null}
        </div>
      </div>
      <div className="ms-cells" style={{ ["--langs" as string]: many ? 1 : Math.max(1, grading.languages.length) }}>
        <div className="ms-cell-grid">
          <ColumnHeads />
          {many ? (
            <span className="mt-cell mt-grade">
              <GradeBadge model={card.model} languages={grading.languages} grade={grading.overall(card.model)} />
            </span>
          ) : (
            grading.languages.map((l) => (
              <span key={l} className="mt-cell mt-grade">
                <GradeBadge model={card.model} languages={[l]} grade={grading.grade(card.model, l)} />
              </span>
            ))
          )}
          <span className="mt-cell mt-speed">
            <SpeedMeter wait={grading.wait(card.model)} streaming={entry.streaming} />
          </span>
          <span className="mt-cell mt-size" dir="auto">{sizeText(entry.sizeMb)}</span>
        </div>
      </div>
      {isDownloading(card.model, downloadId, state) ? <ProgressLine state={state} /> : null}
    </div>
  );
}

function CompactRow({ card, entry, offering, state, downloadId, position, onChoose }: CardProps) {
  const { t } = useTranslation();
  const { grading } = offering;
  const dim = grading.missing(card.model).length > 0;
  const short = card.role === "fromAll" ? entry.name : t(`onboarding.model.shorts.${ROLE_KEY[card.role]}`);
  return (
    <div className={`ms-card compact${dim ? " dim" : ""}`} title={entry.name} {...radioItem(card, position, onChoose)}>
      <span className="ms-radio" aria-hidden="true" />
      <span className="ms-role">{t(`modelTable.roles.${ROLE_KEY[card.role]}`)}</span>
      <Tags entry={entry} labelled={false} />
      <span className="ms-short">{short}</span>
      <span className="ms-compact-facts">
        <GradeBadge model={card.model} languages={grading.languages} grade={grading.overall(card.model)} />
        <SpeedMeter wait={grading.wait(card.model)} streaming={entry.streaming} />
        <span className="ms-size" dir="auto">{sizeText(entry.sizeMb)}</span>
      </span>
      {isDownloading(card.model, downloadId, state) ? <ProgressLine state={state} /> : null}
    </div>
  );
}

/** Parts that appear fade in one after another: 60 ms, then 18 ms more each, for the first 14. */
function appearDelay(position: number): string | undefined {
  return position < 14 ? `${60 + 18 * position}ms` : undefined;
}

export type ModelStepProps = {
  offering: ModelOffering;
  progress?: Progress;
  onBack?: () => void;
  /** Gets the chosen catalog model id when the primary button is pressed. */
  onChoose: (id: string) => void;
};

export function ModelStep({ offering, progress, onBack, onChoose }: ModelStepProps) {
  const { t } = useTranslation();
  const { modelId, extraModelId, downloadId, downloadFailed, set } = useOnboarding();
  // Download states come from the models store: follow its changes.
  useModels((s) => s.models);
  useModels((s) => s.downloadingModels);
  useModels((s) => s.verifyingModels);
  useModels((s) => s.downloadProgress);
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState<EntryFilter>(EMPTY_FILTER);

  const stateOf = (m: CatalogModel) => catalogDownloadState(offering, m, downloadFailed ? downloadId : null);
  const view = modelStepView(offering, { modelId, extraModelId, downloadId }, stateOf);

  // The stored extra model follows the derived one.
  useEffect(() => {
    if (view && view.extraId !== extraModelId) set({ extraModelId: view.extraId });
  }, [view?.extraId, extraModelId, set]); // eslint-disable-line react-hooks/exhaustive-deps

  const openList = (query: string) =>
    animated(() => {
      setFilter({ ...EMPTY_FILTER, query });
      setOpen(true);
    });
  const closeList = () =>
    animated(() => {
      setFilter(EMPTY_FILTER);
      setOpen(false);
    });

  // A printable key typed outside any input opens the full list with it as the query.
  useEffect(() => {
    if (open || (!view && offering.offered.length === 0)) return;
    const onKey = (e: KeyboardEvent) => {
      const query = typedQuery(e);
      if (query === null || isTyping(document.activeElement)) return;
      e.preventDefault();
      openList(query);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // Before the models are known (or when none is offered) only the way back shows.
  if (!view && offering.offered.length === 0)
    return (
      <Frame screen="model" progress={progress} onBack={onBack}>
        {null}
      </Frame>
    );

  const c = catalog();
  const lang = currentLanguage();
  const entryOf = (m: CatalogModel): ModelEntry | undefined => {
    const info = offering.infoFor(m);
    return info ? { ...buildEntry(c, info), id: m.id } : undefined;
  };
  const nameOf = (m: CatalogModel) => entryOf(m)?.name ?? m.name;
  const mark = (id: string) => animated(() => set({ modelId: id }));
  // The chosen id: the view's, or (when this version runs none of the
  // offered models, so nothing is recommended) the one marked in the list.
  const chosenId = view?.chosen.id ?? modelId ?? "";
  const chosenRuns = view !== null && offering.runs(view.chosen);

  let hint: ReactNode = null;
  if (!view) hint = null;
  else if (!chosenRuns) hint = <span className="ms-hint">{t("modelTable.cannotRun")}</span>;
  else if (view.hint.kind === "pauses")
    hint = (
      <span className="ms-hint">
        <span>{t("onboarding.model.pauses", { name: nameOf(view.hint.model), percent: view.hint.percent })}</span>
        <span className="ms-hint-more">{t("onboarding.model.resumeLater")}</span>
      </span>
    );
  else if (view.hint.kind === "later") hint = t("onboarding.model.hint");
  const primaryLabel = !view
    ? ""
    : view.primary.kind === "continue"
      ? t("onboarding.shell.continue")
      : t(view.primary.kind === "instead" ? "onboarding.model.downloadInstead" : "onboarding.model.download", { size: sizeText(view.primary.size) });

  let body: ReactNode;
  if (open) {
    const tags = { preview: t("modelTable.tags.preview"), translate: t("modelTable.tags.translate") };
    const rows = (group: GroupEntry[]) =>
      group
        .map((g) => entryOf(g.model))
        .filter((e): e is ModelEntry => e !== undefined && matchesFilter(e, filter, lang, tags));
    body = (
      <ModelTable
        grading={offering.grading}
        filter={filter}
        onFilterChange={setFilter}
        autoFocus
        onEscape={closeList}
        selectedId={chosenId}
        sections={[
          { key: "model", label: t("onboarding.model.model"), entries: rows([...offering.groups.picks, ...offering.groups.others]) },
          { key: "partial", label: t("modelTable.missingLanguage"), entries: rows(offering.groups.partial) },
        ]}
        renderRow={(entry) => {
          const model = entry.catalogModel ? offering.offered.find((m) => m.id === entry.id) : undefined;
          const state = model ? stateOf(model) : ({ state: "none" } as DownloadState);
          const busy = model !== undefined && isDownloading(model, downloadId, state);
          const chosen = entry.id === chosenId;
          return (
            <ModelTableRow
              key={entry.id}
              entry={entry}
              selected={chosen}
              mark={<span className={`ms-radio${chosen ? " on" : ""}`} aria-hidden="true" />}
              download={
                busy
                  ? { state: state.state === "checking" ? "checking" : "downloading", percent: state.state === "downloading" ? downloadPercent(state.progress) : 100 }
                  : undefined
              }
              line={model && !offering.runs(model) ? t("modelTable.cannotRun") : undefined}
              onDisk={entry.info.is_downloaded}
              onActivate={() => set({ modelId: entry.id })}
            />
          );
        }}
      />
    );
  } else if (!view) {
    // Nothing here can run in this version: no recommendation, only the list.
    body = (
      <div className="ms-cards">
        <p className="ms-none-runs" role="status">
          {t("onboarding.model.noneRuns")}
        </p>
        <button type="button" className="ms-show-all" style={{ viewTransitionName: "ms-show-all" }} onClick={() => openList("")}>
          {t("onboarding.model.showAll", { count: offering.offered.length })}
        </button>
      </div>
    );
  } else {
    body = (
      <GradingScope grading={offering.grading}>
        <div className="ms-cards" role="radiogroup" aria-label={t("onboarding.model.label")}>
          {view.cards.map((card, position) => {
            const entry = entryOf(card.model);
            if (!entry) return null;
            const props: CardProps = {
              card,
              entry,
              offering,
              state: stateOf(card.model),
              downloadId,
              position,
              onChoose: () => mark(card.model.id),
            };
            return card.size === "large" ? (
              <LargeCard key={card.model.id} {...props} />
            ) : card.size === "medium" ? (
              <MediumCard key={card.model.id} {...props} />
            ) : (
              <CompactRow key={card.model.id} {...props} />
            );
          })}
          <button type="button" className="ms-show-all" style={{ viewTransitionName: "ms-show-all" }} onClick={() => openList("")}>
            {t("onboarding.model.showAll", { count: offering.offered.length })}
          </button>
        </div>
      </GradingScope>
    );
  }

  return (
    <Frame
      screen="model"
      progress={progress}
      onBack={open ? closeList : onBack}
      hint={hint}
      primary={view && chosenRuns ? <PrimaryButton label={primaryLabel} onClick={() => onChoose(view.chosen.id)} /> : undefined}
    >
      <ScreenMain layout="top" title={t("onboarding.model.title")} subtitle={t("onboarding.model.subtitle")}>
        <div className={`ms-body${open ? " open" : ""}`} data-view={open ? "all" : "cards"}>
          {body}
        </div>
      </ScreenMain>
    </Frame>
  );
}
