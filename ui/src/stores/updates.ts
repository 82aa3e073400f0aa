// The update check, shared by every view that shows it (the footer's quiet
// control, the About tab): while update checks are on and not locked it
// checks at once, every 4 hours, on window focus when the last check is more
// than an hour old, and on "check-for-updates" (a manual check). A found
// update is downloaded in the background (not in portable mode) and
// installed on request (installing without a downloaded package checks
// again, then downloads with its progress in percent). A manual check that
// fails says so for a moment. The updater verifies the signature of what it
// fetches; nothing unverified is ever installed.
import { useEffect } from "react";
import { create } from "zustand";

import { commands } from "../lib/bindings/client";
import { channel, invoke, listen, subscription } from "../lib/ipc";
import { useSettingsStore } from "./settings";

export const CHECK_INTERVAL_MS = 14_400_000;
export const FOCUS_RECHECK_MS = 3_600_000;
export const UP_TO_DATE_MS = 3000;

/** A download's progress report on its channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/**
 * Follows a download's reports: the first gives the length, each further one
 * a chunk; the progress is the rounded share in percent, at most 100, and 0
 * while the length is unknown.
 */
export function downloadProgress(onPercent: (percent: number) => void): (report: DownloadEvent) => void {
  let length = 0;
  let received = 0;
  return (report) => {
    if (report.event === "Started") length = report.data.contentLength ?? 0;
    else if (report.event === "Progress") received += report.data.chunkLength;
    else return;
    onPercent(length > 0 ? Math.min(100, Math.round((received / length) * 100)) : 0);
  };
}

export type Update = { rid?: number; version?: string; rawJson?: { platforms?: Record<string, { url?: string }> } };

type UpdatesState = {
  checking: boolean;
  manual: boolean;
  available: Update | null;
  upToDate: boolean;
  /** A manual check just failed (shown for a moment). */
  checkFailed: boolean;
  downloaded: boolean;
  installing: boolean;
  progress: number;
  installer: string | null;
  portableDialog: boolean;
  check: (manual: boolean) => Promise<void>;
  install: () => Promise<void>;
  setPortableDialog: (open: boolean) => void;
  /** Forgets availability and "up to date" (checks were switched off). */
  forget: () => void;
};

// Flags in place of locks: one check at a time, one background download at
// a time, and no check once a package is ready.
const busy = { checking: false, downloading: false, downloaded: false, lastCheck: 0 };
// The answers to a requested check that show for a moment.
type Moment = "upToDate" | "checkFailed";
const momentTimers: Partial<Record<Moment, ReturnType<typeof setTimeout>>> = {};
function clearMoment(flag: Moment): void {
  clearTimeout(momentTimers[flag]);
  delete momentTimers[flag];
}

export const useUpdates = create<UpdatesState>()((set, get) => {
  const showForAMoment = (flag: Moment) => {
    set({ [flag]: true } as Pick<UpdatesState, Moment>);
    clearMoment(flag);
    momentTimers[flag] = setTimeout(() => {
      delete momentTimers[flag];
      set({ [flag]: false } as Pick<UpdatesState, Moment>);
    }, UP_TO_DATE_MS);
  };

  const download = async (update: Update) => {
    if (busy.downloading || busy.downloaded) return;
    if (await commands.isPortable().catch(() => false)) return;
    busy.downloading = true;
    try {
      await invoke("plugin:updater|download", { rid: update.rid });
      busy.downloaded = true;
      set({ downloaded: true });
    } catch (e) {
      console.error("Failed to download update in the background:", e);
    } finally {
      busy.downloading = false;
    }
  };

  return {
    checking: false,
    manual: false,
    available: null,
    upToDate: false,
    checkFailed: false,
    downloaded: false,
    installing: false,
    progress: 0,
    installer: null,
    portableDialog: false,

    check: async (manual) => {
      if (busy.checking || busy.downloaded) return;
      busy.checking = true;
      busy.lastCheck = Date.now();
      set({ checking: true, manual, checkFailed: false });
      try {
        const update = await invoke<Update | null>("plugin:updater|check");
        if (update) {
          set({ available: update, upToDate: false, installer: update.rawJson?.platforms?.["linux-x86_64"]?.url ?? null });
          void download(update);
        } else {
          set({ available: null });
          if (manual) showForAMoment("upToDate");
        }
      } catch (e) {
        console.error("Failed to check for updates:", e);
        if (manual) showForAMoment("checkFailed");
      } finally {
        busy.checking = false;
        set({ checking: false, manual: false });
      }
    },

    install: async () => {
      const { available, installing } = get();
      if (!available || installing) return;
      if (await commands.isPortable().catch(() => false)) {
        set({ portableDialog: true });
        return;
      }
      set({ installing: true });
      const ready = busy.downloaded;
      try {
        if (ready) {
          set({ progress: 100 });
          await invoke("plugin:updater|install", { rid: available.rid });
        } else {
          set({ progress: 0 });
          // The update found earlier may be gone: ask again, and install what is there now.
          const update = await invoke<Update | null>("plugin:updater|check");
          if (!update) {
            console.log("No update available during install attempt");
            return;
          }
          const reports = channel(downloadProgress((progress) => set({ progress })));
          try {
            await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: reports.arg });
          } finally {
            reports.close();
          }
        }
        await invoke("plugin:process|restart");
      } catch (e) {
        console.error(ready ? "Failed to install downloaded update:" : "Failed to install update:", e);
        busy.downloaded = false;
        set({ downloaded: false });
      } finally {
        set({ installing: false });
      }
    },

    setPortableDialog: (open) => set({ portableDialog: open }),

    forget: () => {
      clearMoment("upToDate");
      clearMoment("checkFailed");
      set({ available: null, upToDate: false, checkFailed: false });
    },
  };
});

/** Whether update checks run: on in the settings and not locked by the system. */
export function useUpdateChecksEnabled(): boolean {
  return useSettingsStore(
    (s) => s.settings !== null && s.updateChecksLocked === false && s.settings.update_checks_enabled === true,
  );
}

/** Runs the update checks for the page's life; mounted once, by the main view. */
export function useUpdateChecks(): void {
  const enabled = useUpdateChecksEnabled();
  useEffect(() => {
    const { check, forget } = useUpdates.getState();
    if (!enabled) {
      forget();
      return;
    }
    void check(false);
    const timer = setInterval(() => void check(false), CHECK_INTERVAL_MS);
    const onFocus = () => {
      if (Date.now() - busy.lastCheck > FOCUS_RECHECK_MS) void check(false);
    };
    window.addEventListener("focus", onFocus);
    const off = subscription(listen("check-for-updates", () => void check(true)));
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      off();
    };
  }, [enabled]);
}
