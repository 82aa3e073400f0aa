// Old-format models still on disk (other than the one in use): how much
// space they take, and a button that deletes them one after another.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Spinner } from "../../components/settings/Spinner";
import { commands } from "../../lib/bindings/client";
import type { RetiredModel } from "../../lib/bindings/records";
import { sizeText } from "../../lib/models/format";
import { useModels } from "../../stores/models";
import { notify } from "../../stores/notices";

export function RetiredModelsNotice() {
  const { t } = useTranslation();
  const current = useModels((s) => s.currentModel);
  const [retired, setRetired] = useState<RetiredModel[]>([]);
  const [deleting, setDeleting] = useState(false);

  const load = async () => {
    try {
      setRetired(await commands.getRetiredModels());
    } catch (e) {
      console.error("Failed to list retired models:", e);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const shown = retired.filter((m) => m.id !== current);
  if (shown.length === 0) return null;
  const total = shown.reduce((s, m) => s + m.size_mb, 0);

  const remove = async () => {
    setDeleting(true);
    let deleted = 0;
    for (const m of shown) {
      try {
        const reply = await commands.deleteRetiredModel(m.id);
        if (reply.status === "ok") deleted++;
        else console.error(`Failed to delete retired model ${m.id}:`, reply.error);
      } catch (e) {
        console.error(`Failed to delete retired model ${m.id}:`, e);
      }
    }
    await load();
    setDeleting(false);
    if (deleted < shown.length) notify({ title: t("settings.models.retiredNotice.deleteFailed") });
  };

  return (
    <div className="retired-notice" role="status">
      <div className="retired-text">
        <div className="retired-title">{t("settings.models.retiredNotice.title")}</div>
        <div className="retired-description">{t("settings.models.retiredNotice.description", { size: sizeText(total) })}</div>
      </div>
      <Button variant="warning" size="sm" disabled={deleting} onClick={() => void remove()}>
        {deleting ? <Spinner small /> : (
          <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
            <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
          </svg>
        )}
        {t("settings.models.retiredNotice.delete")}
      </Button>
    </div>
  );
}
