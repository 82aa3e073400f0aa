// The update control's face: its label and button over the shared update
// check (stores/updates), and the dialog a portable installation shows
// instead of installing. Quiet (the footer's): it shows only while there is
// something to say.
import { useTranslation } from "react-i18next";

import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { numberFormat } from "../lib/format";
import { currentLanguage } from "../lib/i18n";
import { RELEASES_PAGE } from "../lib/product";
import { openExternal } from "../lib/shell";
import { useUpdateChecksEnabled, useUpdates } from "../stores/updates";

export function UpdateControl({ quiet = false, withDialog = true }: { quiet?: boolean; withDialog?: boolean }) {
  const { t } = useTranslation();
  const enabled = useUpdateChecksEnabled();
  const { checking, manual, available, upToDate, checkFailed, downloaded, installing, progress, installer, portableDialog } = useUpdates();
  const { check, install, setPortableDialog } = useUpdates.getState();

  let label: string;
  if (!enabled) label = t("footer.updateCheckingDisabled");
  else if (installing && progress > 0 && progress < 100) label = t("footer.downloading", { progress: numberFormat(currentLanguage()).format(progress).padStart(3, " ") });
  else if (installing && progress === 100) label = t("footer.installing");
  else if (installing) label = t("footer.preparing");
  else if (downloaded) label = t("quib.update.ready");
  else if (checking) label = t("footer.checkingUpdates");
  else if (checkFailed) label = t("quib.update.checkFailed");
  else if (upToDate) label = t("footer.upToDate");
  else if (available) label = t("footer.updateAvailableShort");
  else label = t("footer.checkForUpdates");

  const shown = !quiet || installing || downloaded || available !== null || upToDate || checkFailed || (checking && manual);
  const clickable = enabled && !checking && !installing && (available !== null || !upToDate);

  // One button throughout (unavailable while it cannot act), so that the
  // keyboard's focus stays on it while a check or an install runs.
  return (
    <>
      {shown ? (
        <button
          type="button"
          className={`footer-item update-control${available ? " highlight" : ""}`}
          aria-disabled={!clickable || undefined}
          onClick={() => {
            if (clickable) void (available ? install() : check(true));
          }}
        >
          {label}
        </button>
      ) : null}
      {installing && progress > 0 && progress < 100 ? (
        <span className="update-progress" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${progress}%` }} />
        </span>
      ) : null}
      {withDialog ? (
        <Dialog
          open={portableDialog}
          onOpenChange={setPortableDialog}
          title={t("footer.portableUpdateTitle")}
          closeLabel={t("common.close")}
          footer={
            <>
              <Button variant="outline" onClick={() => setPortableDialog(false)}>
                {t("common.close")}
              </Button>
              <Button
                onClick={() => {
                  void openExternal(installer ?? RELEASES_PAGE);
                  setPortableDialog(false);
                }}
              >
                {installer ? t("footer.portableUpdateButton") : t("footer.portableUpdateBrowseButton")}
              </Button>
            </>
          }
        >
          {installer ? t("footer.portableUpdateMessage") : t("footer.portableUpdateBrowseMessage")}
        </Dialog>
      ) : null}
    </>
  );
}
