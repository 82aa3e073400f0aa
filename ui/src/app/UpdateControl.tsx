// The update control's face: its label and button over the shared update
// check (stores/updates), and the dialog a portable installation shows
// instead of installing. Quiet (the footer's): it shows only while there is
// something to say.
import { useTranslation } from "react-i18next";

import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { invoke } from "../lib/ipc";
import { RELEASES_PAGE } from "../lib/product";
import { useUpdateChecksEnabled, useUpdates } from "../stores/updates";

export function UpdateControl({ quiet = false, withDialog = true }: { quiet?: boolean; withDialog?: boolean }) {
  const { t } = useTranslation();
  const enabled = useUpdateChecksEnabled();
  const { checking, manual, available, upToDate, downloaded, installing, progress, installer, portableDialog } = useUpdates();
  const { check, install, setPortableDialog } = useUpdates.getState();

  let label: string;
  if (!enabled) label = t("footer.updateCheckingDisabled");
  else if (installing && progress > 0 && progress < 100) label = t("footer.downloading", { progress: String(progress).padStart(3, " ") });
  else if (installing && progress === 100) label = t("footer.installing");
  else if (installing) label = t("footer.preparing");
  else if (downloaded) label = t("quib.update.ready");
  else if (checking) label = t("footer.checkingUpdates");
  else if (upToDate) label = t("footer.upToDate");
  else if (available) label = t("footer.updateAvailableShort");
  else label = t("footer.checkForUpdates");

  const shown = !quiet || installing || downloaded || available !== null || upToDate || (checking && manual);
  const clickable = enabled && !checking && !installing && (available !== null || !upToDate);

  return (
    <>
      {shown ? (
        clickable ? (
          <button
            type="button"
            className={`footer-item update-control${available ? " highlight" : ""}`}
            onClick={() => (available ? void install() : void check(true))}
          >
            {label}
          </button>
        ) : (
          <span className="footer-item update-control">{label}</span>
        )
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
                  void invoke("plugin:opener|open_url", { url: installer ?? RELEASES_PAGE }).catch(() => undefined);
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
