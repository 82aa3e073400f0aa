// The models page: the models on this computer, those that suit the user's
// languages and the rest, in the model table; choosing a model switches to
// it (downloading it first when needed), rows stop downloads and delete
// models, and old-format models can be removed.
import { type ReactElement, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { ModelTable, ModelTableRow, type TableSection } from "../../components/models/ModelTable";
import { Tooltip } from "../../components/Tooltip";
import { Spinner } from "../../components/settings/Spinner";
import { catalog } from "../../lib/models/catalog";
import { EMPTY_FILTER, type EntryFilter, filterActive, matchesFilter, type ModelEntry } from "../../lib/models/entries";
import { downloadFailureKind } from "../../lib/models/downloadFailure";
import { sizeText } from "../../lib/models/format";
import { currentLanguage } from "../../lib/i18n";
import { useDownloadState } from "../../stores/downloads";
import { hasJobs, useHasJobs } from "../../stores/jobs";
import { useModels } from "../../stores/models";
import { useNavigation } from "../../stores/navigation";
import { useOffering } from "../../stores/offering";
import { useSettings } from "../../stores/settings";
import { GradingLegend } from "./GradingLegend";
import { modelLists } from "./lists";
import { RetiredModelsNotice } from "./RetiredModelsNotice";
import { useModelSwitch } from "./switchState";

const SHOWN_YOURS = 5;

type RowState = "loading" | "checking" | "downloading" | "remote" | "unavailable" | "active" | "ready";

/** Resolves once the model has left the downloading and verifying states. */
function downloadEnded(id: string): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      const s = useModels.getState();
      return !s.downloadingModels.has(id) && !s.verifyingModels.has(id);
    };
    if (done()) return resolve();
    const off = useModels.subscribe(() => {
      if (done()) {
        off();
        resolve();
      }
    });
  });
}

async function switchTo(id: string): Promise<void> {
  const sw = useModelSwitch.getState();
  if (hasJobs()) {
    sw.setTarget(null);
    return;
  }
  sw.setSwitching(id);
  sw.setTarget(null);
  try {
    await useModels.getState().selectModel(id);
  } finally {
    if (useModelSwitch.getState().switching === id) useModelSwitch.getState().setSwitching(null);
  }
}

// The drawing inside each state's 18 px mark: loading shows a spinner, a
// state without its own drawing the plain circle of a ready model.
const MARKS: Partial<Record<RowState, ReactElement>> = {
  active: (
    <>
      <circle cx="9" cy="9" r="8" fill="currentColor" />
      <path d="M5 9.2l2.6 2.6L13 6.4" fill="none" stroke="var(--color-background)" strokeWidth="1.8" />
    </>
  ),
  unavailable: (
    <>
      <circle cx="9" cy="9" r="8" fill="none" stroke="currentColor" strokeDasharray="2.5 2" />
      <path d="M4.5 13.5l9-9" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </>
  ),
  remote: (
    <>
      <circle cx="9" cy="9" r="8" fill="none" stroke="currentColor" strokeDasharray="2.5 2" />
      <path d="M9 5v7M6 9.5l3 3 3-3" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </>
  ),
  ready: <circle cx="9" cy="9" r="8" fill="none" stroke="currentColor" />,
};

function Mark({ state }: { state: RowState }) {
  if (state === "loading") return <Spinner />;
  return (
    <svg className={`mark mark-${MARKS[state] ? state : "ready"}`} viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      {MARKS[state] ?? MARKS.ready}
    </svg>
  );
}

function ModelPageRow({
  entry,
  current,
  jobs,
  confirming,
  setConfirming,
  switchLater,
  setSwitchLater,
}: {
  entry: ModelEntry;
  current: string;
  jobs: boolean;
  confirming: string | null;
  setConfirming: (id: string | null) => void;
  switchLater: Set<string>;
  setSwitchLater: (update: (old: Set<string>) => Set<string>) => void;
}) {
  const { t } = useTranslation();
  const { switching, target, setTarget } = useModelSwitch();
  const { downloadModel, cancelDownload, deleteModel, loadModels } = useModels();
  const download = useDownloadState(entry.id);
  const failure = useModels((s) => s.downloadFailures.get(entry.id));
  const row = useRef<HTMLDivElement | null>(null);
  const firstConfirm = useRef<HTMLButtonElement>(null);
  const id = entry.id;
  const isActive = id === current;
  // A model this version cannot run is neither offered for download nor switched to.
  const runs = !useModels((s) => s.unrunnable).has(entry.id);
  const state: RowState =
    switching === id
      ? "loading"
      : download.state === "checking"
        ? "checking"
        : download.state === "downloading"
          ? "downloading"
          : !entry.info.is_downloaded
            ? runs
              ? "remote"
              : "unavailable"
            : isActive
              ? "active"
              : "ready";
  const isConfirming = confirming === id;
  const onDisk = state === "active" || state === "ready" || state === "loading";
  const deletable = onDisk && !(isActive && jobs);
  const busy = state === "downloading" || state === "checking";

  useEffect(() => {
    if (isConfirming) firstConfirm.current?.focus();
  }, [isConfirming]);

  let line: React.ReactNode | undefined;
  if (isConfirming)
    line = isActive
      ? t("settings.models.deleteAskActive", { name: entry.name })
      : t("settings.models.deleteAsk", { name: entry.name, size: sizeText(entry.sizeMb) });
  else if ((jobs && state === "active") || switchLater.has(id)) line = t("modelSelector.lockedWhileTranscribing");
  else if (state === "loading") line = t("settings.models.loading");
  else if (state === "downloading" && target === id && !jobs && download.state === "downloading")
    line = t("settings.models.downloadingThenUse", {
      percent: Math.round(download.progress * 100),
      total: sizeText(entry.sizeMb),
    });
  else if (!runs) line = t("modelTable.cannotRun");
  else if (state === "remote" && failure !== undefined)
    line = (
      <span className="mt-line-warning" role="status">
        {t(`modelTable.downloadFailed.${downloadFailureKind(failure)}`)}
      </span>
    );

  const activate = async () => {
    if (isConfirming || state === "active" || state === "loading" || !runs) return;
    if (jobs && state === "ready") {
      setSwitchLater((old) => new Set(old).add(id));
      return;
    }
    if (entry.info.is_downloaded) {
      await switchTo(id);
      return;
    }
    if (!jobs) setTarget(id);
    let ok: boolean;
    if (state === "downloading" || state === "checking") {
      await downloadEnded(id);
      await loadModels();
      ok = useModels.getState().models.find((m) => m.id === id)?.is_downloaded === true;
    } else {
      ok = await downloadModel(id);
    }
    if (ok && useModelSwitch.getState().target === id) await switchTo(id);
    else if (!ok && useModelSwitch.getState().target === id) setTarget(null);
  };

  const stop = () => {
    if (useModelSwitch.getState().target === id) setTarget(null);
    void cancelDownload(id);
  };

  // Stop and Delete are different buttons with tooltips of their own: when a
  // download ends, the Stop button and its tooltip go with it.
  const stopLabel = t("settings.models.cancelDownload", { name: entry.name });
  const deleteLabel = t("settings.models.deleteModel", { name: entry.name });
  const actions = busy ? (
    <Tooltip key="stop" text={stopLabel}>
      <button type="button" className="icon-button" aria-label={stopLabel} onClick={stop}>
        <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
          <rect x="4" y="4" width="8" height="8" rx="1" fill="currentColor" />
        </svg>
      </button>
    </Tooltip>
  ) : deletable ? (
    <Tooltip key="delete" text={deleteLabel}>
      <button
        type="button"
        className="icon-button faint"
        aria-label={deleteLabel}
        onClick={() => setConfirming(id)}
      >
        <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
          <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
        </svg>
      </button>
    </Tooltip>
  ) : onDisk && isActive && jobs ? (
    <svg className="lock-icon" viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
      <rect x="3.5" y="7" width="9" height="6.5" rx="1" fill="currentColor" />
      <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  ) : null;

  const tail = isConfirming ? (
    <span className="confirm-buttons">
      <button ref={firstConfirm} type="button" className="btn btn-secondary btn-sm" onClick={() => setConfirming(null)}>
        {t("settings.models.cancel")}
      </button>
      <Button variant="danger" size="sm" onClick={() => { setConfirming(null); void deleteModel(id); }}>
        {t("common.delete")}
      </Button>
    </span>
  ) : undefined;

  return (
    <ModelTableRow
      key={id}
      entry={entry}
      selected={isActive}
      mark={<Mark state={state} />}
      download={busy && download.state === "downloading" ? { state: "downloading", percent: download.progress * 100 } : busy ? { state: "checking", percent: 100 } : undefined}
      line={line}
      actions={actions}
      tail={tail}
      onDisk={onDisk}
      inert={(jobs && state === "ready") || !runs}
      hint={state === "remote" ? t("settings.models.download") : !runs ? t("modelTable.cannotRun") : undefined}
      rowRef={(el) => {
        row.current = el;
      }}
      onActivate={() => void activate()}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if ((e.key === "Delete" || e.key === "Backspace") && deletable && !isConfirming) {
          e.preventDefault();
          setConfirming(id);
        } else if (e.key === "Escape" && isConfirming) {
          e.preventDefault();
          e.stopPropagation();
          setConfirming(null);
          row.current?.focus();
        }
      }}
    />
  );
}

export function ModelsPage() {
  const { t } = useTranslation();
  useSettings();
  const { models, currentModel, loading, isRescanning, rescanLocalModels } = useModels();
  const openSettings = useNavigation((s) => s.openSettings);
  const offering = useOffering();
  const jobs = useHasJobs();
  const [filter, setFilter] = useState<EntryFilter>(EMPTY_FILTER);
  const [expanded, setExpanded] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [switchLater, setSwitchLater] = useState<Set<string>>(new Set());

  useEffect(() => {
    if (!jobs) setSwitchLater(new Set());
  }, [jobs]);

  const lists = useMemo(() => modelLists(catalog(), offering, models, currentModel), [offering, models, currentModel]);
  const lang = currentLanguage();
  const tagLabels = { preview: t("modelTable.tags.preview"), translate: t("modelTable.tags.translate") };
  const matching = (list: ModelEntry[]) => list.filter((e) => matchesFilter(e, filter, lang, tagLabels));

  if (loading)
    return (
      <div className="models-page loading">
        <Spinner />
      </div>
    );

  const rescan = (
    <Tooltip text={t("settings.models.rescan.tooltip")}>
      <button
        type="button"
        className={`icon-button round rescan${isRescanning ? " spinning" : ""}`}
        aria-label={t("settings.models.rescan.tooltip")}
        disabled={isRescanning}
        onClick={() => void rescanLocalModels()}
      >
        <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
          <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.8h-2.8" fill="none" stroke="currentColor" strokeWidth="1.5" />
        </svg>
      </button>
    </Tooltip>
  );

  const searching = filterActive(filter);
  let sections: TableSection[];
  let footer: React.ReactNode = undefined;
  if (!searching) {
    const yours = expanded ? lists.yours : lists.yours.slice(0, SHOWN_YOURS);
    const more = lists.yours.length - SHOWN_YOURS;
    sections = [
      {
        key: "yours",
        label: t("settings.models.sections.yours"),
        labelAction: rescan,
        entries: yours,
        after:
          lists.yours.length > SHOWN_YOURS ? (
            <button type="button" className="link-button show-more" onClick={() => setExpanded(!expanded)}>
              {expanded ? t("settings.models.showFewer") : t("settings.models.showMore", { count: more })}
            </button>
          ) : lists.yours.length === 0 ? (
            <div className="mt-note">{t("settings.models.emptyYours")}</div>
          ) : null,
      },
      { key: "fits", label: t("settings.models.sections.fits"), entries: lists.fits },
      { key: "partial", label: t("modelTable.missingLanguage"), entries: lists.partial },
    ];
    if (lists.untested.length > 0)
      footer = <div className="models-footnote">{t("settings.models.untestedHidden", { count: lists.untested.length })}</div>;
  } else {
    sections = [
      { key: "yours", label: t("settings.models.sections.yours"), labelAction: rescan, entries: matching(lists.yours) },
      { key: "fits", label: t("settings.models.sections.fits"), entries: matching(lists.fits) },
      { key: "partial", label: t("modelTable.missingLanguage"), entries: matching(lists.partial) },
      {
        key: "untested",
        label: t("settings.models.sections.untested"),
        note: t("settings.models.untestedNote"),
        entries: filter.query.trim() ? matching(lists.untested) : [],
      },
    ];
  }

  return (
    <div className="models-page">
      <div className="models-header">
        <h1 className="section-title">{t("settings.models.title")}</h1>
        <button type="button" className="link-button underline" onClick={() => openSettings("preferences")}>
          {t("settings.models.changeLanguages")}
        </button>
      </div>
      <RetiredModelsNotice />
      <ModelTable
        grading={offering.grading}
        filter={filter}
        onFilterChange={setFilter}
        sections={sections}
        selectedId={currentModel}
        actionsHead={<GradingLegend tier={offering.tier} />}
        footer={footer}
        renderRow={(entry) => (
          <ModelPageRow
            key={entry.id}
            entry={entry}
            current={currentModel}
            jobs={jobs}
            confirming={confirming}
            setConfirming={setConfirming}
            switchLater={switchLater}
            setSwitchLater={setSwitchLater}
          />
        )}
      />
    </div>
  );
}
