// The changelog: every version's release note, newest first, each with its
// release date and a version badge. It shows together with its notes, so
// that their arrival does not move the dialog under the pointer.
import { lazy, Suspense, useMemo } from "react";
import { useTranslation } from "react-i18next";

import { Dialog } from "../../components/Dialog";
import { formatReleaseDate, releaseNoteList } from "../../lib/releaseNotes";

const ReleaseNoteMarkdown = lazy(() => import("./ReleaseNoteMarkdown"));

export function ChangelogDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const items = useMemo(() => releaseNoteList(), []);
  return (
    <Suspense fallback={null}>
      <Dialog
        open={open}
        onOpenChange={(o) => !o && onClose()}
        title={t("quib.changelog.title")}
        closeLabel={t("common.close")}
        panelClassName="changelog-panel"
      >
        <div className="changelog">
          {items.map((item) => (
            <section key={item.version} className="changelog-item" data-version={item.version}>
              <div className="changelog-head">
                <span className="changelog-date">{formatReleaseDate(item.date, i18n.language || "en")}</span>
                <span className="note-version">{item.version}</span>
              </div>
              <ReleaseNoteMarkdown markdown={item.markdown} variant="changelog" />
            </section>
          ))}
        </div>
      </Dialog>
    </Suspense>
  );
}
