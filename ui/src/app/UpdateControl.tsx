// The update control: checks for an update while update checks are on and
// not locked (at once, every 4 hours, on window focus after an hour, and on
// "check-for-updates"), downloads a found update in the background (not in
// portable mode), and installs it on request. Quiet: it shows only while
// there is something to say.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Dialog } from "../components/Dialog";
import { Button } from "../components/Button";
import { commands } from "../lib/bindings/client";
import { invoke, listen, subscription } from "../lib/ipc";
import { useSettings } from "../stores/settings";

export const CHECK_INTERVAL_MS = 14_400_000;
export const FOCUS_RECHECK_MS = 3_600_000;
export const UP_TO_DATE_MS = 3000;
const RELEASES_PAGE = "https://velto.app/download";

type Update = { rid?: number; version?: string; rawJson?: { platforms?: Record<string, { url?: string }> } };

export function UpdateControl({ quiet = false }: { quiet?: boolean }) {
  const { t } = useTranslation();
  const { settings, updateChecksLocked } = useSettings();
  const [checking, setChecking] = useState(false);
  const [manual, setManual] = useState(false);
  const [available, setAvailable] = useState<Update | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const [downloaded, setDownloaded] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [portableDialog, setPortableDialog] = useState(false);
  const [installer, setInstaller] = useState<string | null>(null);
  const lastCheck = useRef(0);
  const busy = useRef({ checking: false, downloading: false, downloaded: false });
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const ready = settings !== null && updateChecksLocked !== null;
  const enabled = ready && settings?.update_checks_enabled === true && updateChecksLocked === false;

  const download = useCallback(async (update: Update) => {
    if (busy.current.downloading || busy.current.downloaded) return;
    if (await commands.isPortable().catch(() => false)) return;
    busy.current.downloading = true;
    try {
      await invoke("plugin:updater|download", { rid: update.rid });
      busy.current.downloaded = true;
      setDownloaded(true);
    } catch (e) {
      console.error("Failed to download update in the background:", e);
    } finally {
      busy.current.downloading = false;
    }
  }, []);

  const check = useCallback(
    async (isManual: boolean) => {
      if (busy.current.checking || busy.current.downloaded) return;
      busy.current.checking = true;
      lastCheck.current = Date.now();
      setChecking(true);
      setManual(isManual);
      try {
        const update = await invoke<Update | null>("plugin:updater|check");
        if (update) {
          setAvailable(update);
          setUpToDate(false);
          void download(update);
          setInstaller(update.rawJson?.platforms?.["linux-x86_64"]?.url ?? null);
        } else {
          setAvailable(null);
          if (isManual) {
            setUpToDate(true);
            if (upToDateTimer.current) clearTimeout(upToDateTimer.current);
            upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
          }
        }
      } catch (e) {
        console.error("Failed to check for updates:", e);
      } finally {
        busy.current.checking = false;
        setChecking(false);
        setManual(false);
      }
    },
    [download],
  );

  useEffect(() => {
    if (!enabled) {
      setAvailable(null);
      setUpToDate(false);
      return;
    }
    void check(false);
    const timer = setInterval(() => void check(false), CHECK_INTERVAL_MS);
    const onFocus = () => {
      if (Date.now() - lastCheck.current > FOCUS_RECHECK_MS) void check(false);
    };
    window.addEventListener("focus", onFocus);
    const off = subscription(listen("check-for-updates", () => void check(true)));
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      off();
    };
  }, [enabled, check]);

  useEffect(() => () => {
    if (upToDateTimer.current) clearTimeout(upToDateTimer.current);
  }, []);

  const install = async () => {
    if (!available || installing) return;
    if (await commands.isPortable().catch(() => false)) {
      setPortableDialog(true);
      return;
    }
    setInstalling(true);
    try {
      if (busy.current.downloaded) {
        setProgress(100);
        await invoke("plugin:updater|install", { rid: available.rid });
      } else {
        setProgress(0);
        await invoke("plugin:updater|download_and_install", { rid: available.rid });
      }
      await invoke("plugin:process|restart");
    } catch (e) {
      console.error(busy.current.downloaded ? "Failed to install downloaded update:" : "Failed to install update:", e);
      busy.current.downloaded = false;
      setDownloaded(false);
    } finally {
      setInstalling(false);
    }
  };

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
    </>
  );
}
