// Microphone access: the first check, the request (the system's sound or
// privacy settings), and re-checks while the screen shows: every second
// after a request, every few seconds otherwise, and whenever the window
// gains the focus; so access turned on anywhere, even when the settings
// could not be opened, lets the user continue. Access counts as allowed
// when the system has no switch for it or does not report it denied.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Icon } from "../../components/Icon";
import { Spinner } from "../../components/settings/Spinner";
import { commands } from "../../lib/bindings/client";
import { platformName } from "../../lib/platform";
import { notify } from "../../stores/notices";
import { useSettingsStore } from "../../stores/settings";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";

export type PermissionState = "checking" | "needed" | "waiting" | "granted";

/** Between checks while the settings were opened for the user. */
const WAITING_POLL_MS = 1000;
/** Between checks while the screen shows without a request under way. */
const SHOWN_POLL_MS = 3000;
/** Failed checks in a row that stop the timed checks. */
const FAILURES_TO_STOP = 3;
/** After a request: one check then, if the page has the focus. */
const LATER_CHECK_MS = 15_000;

async function allowed(): Promise<boolean> {
  const s = await commands.getWindowsMicrophonePermissionStatus();
  return !s.supported || s.overall_access !== "denied";
}

function refreshDevices() {
  const s = useSettingsStore.getState();
  void s.refreshAudioDevices();
  void s.refreshOutputDevices();
}

export type PermissionHook = {
  state: PermissionState;
  ready: boolean;
  needed: boolean;
  granted: boolean;
  asked: boolean;
  /** The last request could not open the settings. */
  openFailed: boolean;
  request: () => Promise<void>;
  /** The screen calls it while it shows; the returned function ends that. */
  watch: () => () => void;
};

export function usePermission(): PermissionHook {
  const { t } = useTranslation();
  const [state, setState] = useState<PermissionState>("checking");
  const [needed, setNeeded] = useState(false);
  const [asked, setAsked] = useState(false);
  const [openFailed, setOpenFailed] = useState(false);
  const [watchers, setWatchers] = useState(0);
  // Timed checks stopped after failing in a row; a request starts them again.
  const [stopped, setStopped] = useState(false);
  const failures = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;

  const grant = useCallback(() => {
    if (stateRef.current === "granted") return;
    stateRef.current = "granted";
    setState("granted");
    refreshDevices();
  }, []);

  useEffect(() => {
    let live = true;
    allowed().then(
      (ok) => {
        if (!live) return;
        if (ok) grant();
        else {
          setState("needed");
          setNeeded(true);
        }
      },
      (e: unknown) => {
        console.error("Failed to check microphone permission:", e);
        if (live) grant();
      },
    );
    return () => {
      live = false;
    };
  }, [grant]);

  // The screens showing now. The count in `watching` changes in the same
  // commit as the screen's elements, so no check starts once the screen is
  // gone, even before the timers below are cleared on the next render.
  const watching = useRef(0);
  const watch = useCallback(() => {
    watching.current += 1;
    setWatchers((n) => n + 1);
    return () => {
      watching.current -= 1;
      setWatchers((n) => n - 1);
    };
  }, []);

  const missing = state === "needed" || state === "waiting";
  const shown = watchers > 0 && missing;

  // Timed checks while the screen shows: a grant ends them; failures in a
  // row stop them with a toast.
  useEffect(() => {
    if (!shown || stopped) return;
    let live = true;
    const timer = window.setInterval(
      () => {
        if (watching.current === 0) return;
        allowed().then(
          (ok) => {
            if (!live) return;
            failures.current = 0;
            if (ok) grant();
          },
          () => {
            if (!live) return;
            failures.current += 1;
            if (failures.current >= FAILURES_TO_STOP) {
              setStopped(true);
              notify({ title: t("onboarding.permissions.errors.checkFailed"), level: "error" });
            }
          },
        );
      },
      state === "waiting" ? WAITING_POLL_MS : SHOWN_POLL_MS,
    );
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [shown, stopped, state, grant, t]);

  // A check whenever the window gains the focus (the user may come back from
  // the settings), and one a while after a request: it grants, or takes a
  // wait that found nothing back to the button.
  useEffect(() => {
    if (!shown) return;
    const recheck = () => {
      if (watching.current === 0) return;
      void allowed().then(
        (ok) => {
          if (ok) grant();
          else if (stateRef.current === "waiting") setState("needed");
        },
        (e: unknown) => console.error("Failed to re-check microphone permission:", e),
      );
    };
    window.addEventListener("focus", recheck);
    const later =
      state === "waiting"
        ? window.setTimeout(() => {
            if (document.hasFocus()) recheck();
          }, LATER_CHECK_MS)
        : null;
    return () => {
      window.removeEventListener("focus", recheck);
      if (later !== null) window.clearTimeout(later);
    };
  }, [shown, state, grant]);

  const request = useCallback(async () => {
    failures.current = 0;
    setStopped(false);
    try {
      const r = await commands.openMicrophonePrivacySettings();
      if (r.status !== "ok") throw new Error(String(r.error));
    } catch (e) {
      // Nothing opened: the screen says where the switch is, and the checks
      // go on.
      console.error("Failed to request microphone permission:", e);
      setOpenFailed(true);
      return;
    }
    setOpenFailed(false);
    setAsked(true);
    if (stateRef.current === "needed") setState("waiting");
  }, []);

  return { state, ready: state !== "checking", needed, granted: state === "granted", asked, openFailed, request, watch };
}

export function PermissionScreen({
  hook,
  progress,
  onBack,
  onContinue,
}: {
  hook: PermissionHook;
  progress?: Progress;
  onBack?: () => void;
  onContinue: () => void;
}) {
  const { t } = useTranslation();
  const { watch } = hook;
  // In the commit that shows or removes the screen (see `watching`).
  useLayoutEffect(() => watch(), [watch]);
  if (!hook.ready) return null;
  const windows = platformName() === "windows";
  const subtitle = windows ? t("onboarding.permissions.subtitleWindows") : t("errors.micPermissionDenied.linux");
  // Under the row's name: why, or what to do now, in the stronger colour.
  let guide: string | null = null;
  if (hook.state === "waiting" && hook.asked)
    guide = windows ? t("onboarding.permissions.turnOnWindows") : t("onboarding.permissions.turnOnLinux");
  else if (hook.state === "needed" && hook.openFailed)
    guide = windows ? t("errors.micPermissionDenied.windows") : t("onboarding.permissions.openFailedLinux");
  return (
    <Frame
      screen="permissions"
      progress={progress}
      onBack={onBack}
      hint={hook.granted ? undefined : t("onboarding.permissions.hintMicrophone")}
      primary={<PrimaryButton label={t("onboarding.shell.continue")} disabled={!hook.granted} onClick={onContinue} />}
    >
      <ScreenMain title={t("onboarding.permissions.titleWindows")} subtitle={subtitle}>
        <div className="ob-panel ob-permission-row" data-state={hook.state}>
          <svg viewBox="0 0 20 20" width="24" height="24" aria-hidden="true">
            <path d="M10 2a3 3 0 0 0-3 3v5a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3zM5 10a5 5 0 0 0 10 0h-1.5a3.5 3.5 0 0 1-7 0zM9.25 16h1.5v2h-1.5z" fill="currentColor" />
          </svg>
          <div className="ob-permission-text">
            <div className="ob-permission-name">{t("onboarding.permissions.microphone.name")}</div>
            <div className={guide ? "ob-permission-why strong" : "ob-permission-why"} role={hook.openFailed && guide ? "alert" : undefined}>
              {guide ?? t("onboarding.permissions.microphone.why")}
            </div>
          </div>
          {hook.state === "granted" ? (
            <span className="ob-allowed">
              <Icon name="check" size={16} strokeWidth={2.4} /> {t("onboarding.permissions.allowed")}
            </span>
          ) : hook.state === "waiting" ? (
            <span className="ob-waiting">
              <Spinner /> {t("onboarding.permissions.waiting")}
            </span>
          ) : (
            <button type="button" className="ob-secondary" onClick={() => void hook.request()}>
              {t("onboarding.permissions.allow")}
            </button>
          )}
        </div>
      </ScreenMain>
    </Frame>
  );
}
