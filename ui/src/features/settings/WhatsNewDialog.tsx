// After an update the main window shows the new version's release note
// once: the newest note not newer than the running version and newer than
// the last one seen (while "Show What's New" is on). Dismissing it in any
// way remembers it for this window and stores it as the last seen version.
//
// The dialog shows only together with its note (whose renderer is a chunk
// of its own): a note that arrived after the dialog would move the
// dialog's buttons under a pointer already pressing one, and the press
// would land beside it.
import { lazy, Suspense, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useAppVersion } from "../../lib/shell";
import { formatReleaseDate, noteFor, RELEASE_DATES, whatsNewVersion } from "../../lib/releaseNotes";
import { useSettings } from "../../stores/settings";
import "./settings.css";

const ReleaseNoteMarkdown = lazy(() => import("./ReleaseNoteMarkdown"));

// The version dismissed in this window (the persistent record is the setting).
let dismissedInWindow: string | null = null;

export function WhatsNewDialog() {
  const { t, i18n } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const running = useAppVersion();
  const [dismissed, setDismissed] = useState(dismissedInWindow);

  let version: string | null = null;
  if (settings && settings.show_whats_new_on_update !== false && running) {
    const candidate = whatsNewVersion(running, settings.whats_new_last_seen_version ?? "");
    if (candidate && candidate !== dismissed) version = candidate;
  }
  const markdown = version ? noteFor(version) : null;
  if (!version || markdown === null) return null;

  const dismiss = () => {
    dismissedInWindow = version;
    setDismissed(version);
    void updateSetting("whats_new_last_seen_version", version);
  };
  return (
    <Suspense fallback={null}>
      <Dialog
        open
        onOpenChange={(open) => !open && dismiss()}
        title={t("quib.whatsNew.title")}
        closeLabel={t("common.close")}
        panelClassName="whats-new-panel"
        footer={<Button onClick={dismiss}>{t("quib.whatsNew.ok")}</Button>}
      >
        <div className="note-meta">
          <span className="note-date">{formatReleaseDate(RELEASE_DATES[version] ?? null, i18n.language || "en")}</span>
          <span className="note-version">{version}</span>
        </div>
        <ReleaseNoteMarkdown markdown={markdown} />
      </Dialog>
    </Suspense>
  );
}
