// Choosing a different model instead of the old-format ones: the offered
// models in the model table; choosing one downloads it (pausing an earlier
// choice's download), and once it is ready it becomes the active model and
// the old models are removed.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { ModelTable, ModelTableRow } from "../../components/models/ModelTable";
import { commands } from "../../lib/bindings/client";
import { catalog } from "../../lib/models/catalog";
import { buildEntry, EMPTY_FILTER, type EntryFilter, matchesFilter } from "../../lib/models/entries";
import { currentLanguage } from "../../lib/i18n";
import { catalogDownloadState, switchDownload } from "../../stores/downloads";
import { useModels } from "../../stores/models";
import { useOffering } from "../../stores/offering";
import { useSettings } from "../../stores/settings";

export function ReplaceModelView({ onBack, onDone }: { onBack: () => void; onDone: () => void }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const spoken = settings?.spoken_languages ?? [];
  const offering = useOffering(spoken.length > 0 ? spoken : undefined);
  useModels((s) => s.models);
  useModels((s) => s.downloadingModels);
  useModels((s) => s.verifyingModels);
  useModels((s) => s.downloadProgress);
  const selectModel = useModels((s) => s.selectModel);
  const [choice, setChoice] = useState<string | null>(null);
  const [filter, setFilter] = useState<EntryFilter>(EMPTY_FILTER);
  const selectedFor = useRef<string | null>(null);

  const chosen = choice ? offering.offered.find((m) => m.id === choice) : undefined;
  const state = chosen ? catalogDownloadState(offering, chosen).state : "none";

  useEffect(() => {
    if (!chosen || state !== "ready" || selectedFor.current === chosen.id) return;
    const info = offering.infoFor(chosen);
    if (!info) return;
    selectedFor.current = chosen.id;
    void (async () => {
      if (!(await selectModel(info.id))) return;
      try {
        for (const r of await commands.getRetiredModels()) {
          const reply = await commands.deleteRetiredModel(r.id);
          if (reply.status !== "ok") console.error(`Failed to delete retired model ${r.id}:`, reply.error);
        }
      } catch (e) {
        console.error("Failed to delete retired models:", e);
      }
      onDone();
    })();
  }, [chosen, state, offering, selectModel, onDone]);

  const c = catalog();
  const lang = currentLanguage();
  const tags = { preview: t("modelTable.tags.preview"), translate: t("modelTable.tags.translate") };
  const entries = offering.offered
    .map((m) => offering.infoFor(m))
    .filter((i): i is NonNullable<typeof i> => i !== undefined)
    .map((i) => buildEntry(c, i))
    .filter((e) => matchesFilter(e, filter, lang, tags));

  return (
    <div className="replace-model">
      <div className="replace-head">
        <Button variant="ghost" size="sm" onClick={onBack}>
          {t("onboarding.shell.back")}
        </Button>
        <h1 className="migration-title">{t("onboarding.model.title")}</h1>
      </div>
      <ModelTable
        grading={offering.grading}
        filter={filter}
        onFilterChange={setFilter}
        sections={[{ key: "all", label: t("onboarding.model.label"), entries }]}
        selectedId={choice ? offering.infoFor(offering.offered.find((m) => m.id === choice)!)?.id : undefined}
        renderRow={(entry) => {
          const model = entry.catalogModel;
          return (
            <ModelTableRow
              key={entry.id}
              entry={entry}
              selected={model?.id === choice}
              mark={<span className={`radio${model?.id === choice ? " on" : ""}`} aria-hidden="true" />}
              onDisk={entry.info.is_downloaded}
              onActivate={() => {
                if (!model) return;
                if (switchDownload(offering, model.id, choice)) setChoice(model.id);
              }}
            />
          );
        }}
      />
    </div>
  );
}
