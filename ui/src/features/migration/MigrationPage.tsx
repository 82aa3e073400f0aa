// "Your models need an update": old-format models no longer load. The screen
// offers each one's new-format replacement, downloads the chosen ones,
// makes the replacement of the model in use the active model and removes the
// old files; from it the user can also go and choose any other model.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import "../../styles/migration.css";
import { Button } from "../../components/Button";
import { ProgressRing } from "../../components/models/ModelTable";
import { Spinner } from "../../components/settings/Spinner";
import { commands } from "../../lib/bindings/client";
import type { ModelInfo, RetiredModel } from "../../lib/bindings/records";
import { hubRepoOf } from "../../lib/models/entries";
import { sizeText, speedText, timeText } from "../../lib/models/format";
import { useModels } from "../../stores/models";
import { notify } from "../../stores/notices";

type Pair = { retired: RetiredModel; replacement: ModelInfo };
type Result = "done" | "failed";

async function deleteRetired(id: string): Promise<void> {
  try {
    const reply = await commands.deleteRetiredModel(id);
    if (reply.status !== "ok") console.warn(`Failed to delete retired model ${id}:`, reply.error);
  } catch (e) {
    console.warn(`Failed to delete retired model ${id}:`, e);
  }
}

export function MigrationPage({
  inUse,
  onComplete,
  onChooseOther,
}: {
  inUse: string;
  onComplete: () => void;
  onChooseOther: () => void;
}) {
  const { t } = useTranslation();
  const { models, loading, downloadingModels, verifyingModels, downloadProgress, downloadModel, selectModel } = useModels();
  const [retired, setRetired] = useState<RetiredModel[] | null>(null);
  const [phase, setPhase] = useState<"choose" | "migrating">("choose");
  const [chosen, setChosen] = useState<Set<string>>(new Set([inUse]));
  const [results, setResults] = useState<Record<string, Result | undefined>>({});
  const begun = useRef(new Set<string>());
  const completed = useRef(false);
  const asked = useRef(false);

  // The retired list, once the models are known; the model in use first.
  useEffect(() => {
    if (loading || asked.current) return;
    asked.current = true;
    commands.getRetiredModels().then(
      (list) => {
        const ordered = [...list.filter((m) => m.id === inUse), ...list.filter((m) => m.id !== inUse)];
        setRetired(ordered);
        setChosen(new Set([inUse]));
      },
      (e: unknown) => {
        console.error("Failed to list retired models:", e);
        onChooseOther();
      },
    );
  }, [loading, inUse, onChooseOther]);

  const pairs: Pair[] = useMemo(() => {
    if (!retired) return [];
    const out: Pair[] = [];
    for (const r of retired) {
      const replacement = models.find((m) => hubRepoOf(m) === r.replacement_repo);
      if (replacement) out.push({ retired: r, replacement });
    }
    return out;
  }, [retired, models]);

  const isReady = (info: ModelInfo) => info.is_downloaded && !downloadingModels.has(info.id) && !verifyingModels.has(info.id);
  const chosenPairs = pairs.filter((p) => chosen.has(p.retired.id));
  const primary = chosenPairs.find((p) => p.retired.id === inUse) ?? chosenPairs[0];
  const rowState = (p: Pair): "idle" | "ready" | "failed" | number => {
    if (!chosen.has(p.retired.id) || phase === "choose") return "idle";
    const r = results[p.retired.id];
    if (r === "done") return "ready";
    if (r === "failed") return "failed";
    return downloadingModels.has(p.replacement.id) ? (downloadProgress.get(p.replacement.id)?.percentage ?? 0) : 100;
  };

  const startDownload = (p: Pair) => {
    setResults((old) => ({ ...old, [p.retired.id]: undefined }));
    void downloadModel(p.replacement.id).then((ok) => {
      if (!ok) setResults((old) => ({ ...old, [p.retired.id]: "failed" }));
    });
  };

  const retry = (p: Pair) => {
    setResults((old) => ({ ...old, [p.retired.id]: undefined }));
    begun.current.delete(p.retired.id);
    if (!isReady(p.replacement)) startDownload(p);
  };

  const begin = () => {
    setPhase("migrating");
    for (const p of chosenPairs) if (!p.replacement.is_downloaded) startDownload(p);
  };

  // Switching: each chosen pair whose replacement is ready.
  useEffect(() => {
    if (phase !== "migrating") return;
    for (const p of chosenPairs) {
      const id = p.retired.id;
      if (begun.current.has(id) || results[id] === "failed" || !isReady(p.replacement)) continue;
      begun.current.add(id);
      void (async () => {
        if (p === primary) {
          const ok = await selectModel(p.replacement.id);
          if (!ok) {
            notify({ title: t("onboarding.errors.selectModel") });
            begun.current.delete(id);
            setResults((old) => ({ ...old, [id]: "failed" }));
            return;
          }
        }
        await deleteRetired(id);
        setResults((old) => ({ ...old, [id]: "done" }));
      })();
    }
  });

  // Completion, once: the unchosen old models go too.
  useEffect(() => {
    if (phase !== "migrating" || completed.current || !retired) return;
    const primaryDone = !primary || results[primary.retired.id] === "done";
    if (!primaryDone || !chosenPairs.every((p) => results[p.retired.id] !== undefined)) return;
    completed.current = true;
    void (async () => {
      for (const r of retired) if (!chosen.has(r.id)) await deleteRetired(r.id);
      onComplete();
    })();
  });

  if (retired === null) return null;

  const numbers = chosenPairs.filter((p) => typeof rowState(p) === "number");
  const primaryFailed = primary ? results[primary.retired.id] === "failed" : false;

  // Time left and speed over the rows still downloading.
  let remaining = 0;
  let speed = 0;
  let everySpeed = true;
  for (const p of numbers) {
    const percent = rowState(p) as number;
    if (percent >= 100) continue;
    const progress = downloadProgress.get(p.replacement.id);
    remaining +=
      progress && progress.total > 0
        ? progress.total - progress.downloaded
        : p.replacement.size_mb * 1_048_576 * (1 - percent / 100);
    if (progress?.bytes_per_sec && progress.bytes_per_sec > 0) speed += progress.bytes_per_sec;
    else everySpeed = false;
  }
  const left = everySpeed && remaining > 0 && speed > 0 ? timeText(remaining / speed) : undefined;
  const speedLine = speed > 0 ? speedText(speed) : undefined;

  const pendingSize = chosenPairs.filter((p) => !p.replacement.is_downloaded).reduce((s, p) => s + p.replacement.size_mb, 0);
  const allOnDisk = chosenPairs.every((p) => p.replacement.is_downloaded);

  let footer;
  if (phase === "choose") {
    footer =
      chosenPairs.length === 0 ? (
        <Button variant="primary" size="lg" onClick={onChooseOther}>
          {t("onboarding.migration.chooseAnother")}
        </Button>
      ) : (
        <>
          <button type="button" className="link-button" onClick={onChooseOther}>
            {t("onboarding.migration.chooseAnother")}
          </button>
          <Button variant="primary" size="lg" onClick={begin}>
            {allOnDisk ? t("onboarding.migration.continue") : t("onboarding.migration.download", { size: sizeText(pendingSize) })}
          </Button>
        </>
      );
  } else if (numbers.length > 0 || !primaryFailed) {
    footer = (
      <span className="migration-progress">
        <Spinner />
        {left ? <span>{t("onboarding.download.timeLeft", { time: left })}</span> : null}
        {speedLine ? <span>{speedLine}</span> : null}
      </span>
    );
  } else {
    footer = (
      <Button variant="primary" size="lg" onClick={onChooseOther}>
        {t("onboarding.migration.chooseAnother")}
      </Button>
    );
  }

  const several = pairs.length > 1;
  const toggle = (id: string) =>
    setChosen((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="migration">
      <h1 className="migration-title">{t("onboarding.migration.title")}</h1>
      <p className="migration-subtitle">{t("onboarding.migration.description")}</p>
      <ul className="migration-list">
        {pairs.map((p) => {
          const state = rowState(p);
          const on = chosen.has(p.retired.id);
          const interactive = several && phase === "choose";
          return (
            <li
              key={p.retired.id}
              className={`migration-row${on ? " chosen" : ""}`}
              role={several ? "checkbox" : undefined}
              aria-checked={several ? on : undefined}
              tabIndex={interactive ? 0 : undefined}
              onClick={() => interactive && toggle(p.retired.id)}
              onKeyDown={(e) => {
                if (interactive && (e.key === " " || e.key === "Enter")) {
                  e.preventDefault();
                  toggle(p.retired.id);
                }
              }}
            >
              {several ? <span className={`check-circle${on ? " on" : ""}`} aria-hidden="true" /> : null}
              <span className="migration-names">
                <span className="migration-name" dir="auto">{p.replacement.name}</span>
                <span className="migration-replaces">
                  {t("onboarding.migration.replaces", { name: p.retired.name })}
                  <span className="mt-chip">{t("onboarding.migration.oldFormat")}</span>
                </span>
              </span>
              <span className="migration-state">
                {state === "failed" ? (
                  <>
                    <span className="error-text">{t("onboarding.migration.failed")}</span>
                    <Button
                      variant="secondary"
                      size="sm"
                      onClick={(e) => {
                        e.stopPropagation();
                        retry(p);
                      }}
                    >
                      {t("onboarding.migration.retry")}
                    </Button>
                  </>
                ) : state === "ready" || (on && p.replacement.is_downloaded) ? (
                  <span className="ready-badge">{t("modelSelector.modelReady")}</span>
                ) : typeof state === "number" ? (
                  <>
                    <span>{Math.round(state)}%</span>
                    <ProgressRing percent={state} size={22} />
                  </>
                ) : (
                  <span>{sizeText(p.replacement.size_mb)}</span>
                )}
              </span>
            </li>
          );
        })}
      </ul>
      <div className="migration-footer">{footer}</div>
    </div>
  );
}
