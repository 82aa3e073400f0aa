// Microphone access: the first check, the request (the system's sound or
// privacy settings), polling every second while the user is there, and a
// check whenever the window gains the focus. Access counts as allowed when
// the system has no switch for it or does not report it denied.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Icon } from "../../components/Icon";
import { Spinner } from "../../components/settings/Spinner";
import { commands } from "../../lib/bindings/client";
import { platformName } from "../../lib/platform";
import { notify } from "../../stores/notices";
import { useSettingsStore } from "../../stores/settings";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";

export type PermissionState = "checking" | "needed" | "waiting" | "granted";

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
  request: () => Promise<void>;
};

export function usePermission(): PermissionHook {
  const { t } = useTranslation();
  const [state, setState] = useState<PermissionState>("checking");
  const [needed, setNeeded] = useState(false);
  const [asked, setAsked] = useState(false);
  const timer = useRef<number | null>(null);
  const failures = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;

  const stopPolling = useCallback(() => {
    if (timer.current !== null) window.clearInterval(timer.current);
    timer.current = null;
  }, []);

  useEffect(() => {
    let live = true;
    allowed().then(
      (ok) => {
        if (!live) return;
        if (ok) {
          setState("granted");
          refreshDevices();
        } else {
          setState("needed");
          setNeeded(true);
        }
      },
      (e: unknown) => {
        console.error("Failed to check microphone permission:", e);
        if (!live) return;
        setState("granted");
        refreshDevices();
      },
    );
    return () => {
      live = false;
      stopPolling();
    };
  }, [stopPolling]);

  const poll = useCallback(() => {
    if (timer.current !== null) return;
    failures.current = 0;
    timer.current = window.setInterval(() => {
      allowed().then(
        (ok) => {
          failures.current = 0;
          if (ok) {
            stopPolling();
            setState("granted");
            refreshDevices();
          }
        },
        () => {
          failures.current += 1;
          if (failures.current >= 3) {
            stopPolling();
            notify({ title: t("onboarding.permissions.errors.checkFailed"), level: "error" });
          }
        },
      );
    }, 1000);
  }, [stopPolling, t]);

  // While waiting: a check on every focus, and one 15 s after the wait began.
  useEffect(() => {
    if (state !== "waiting") return;
    const recheck = () =>
      allowed().then(
        (ok) => {
          if (stateRef.current !== "waiting") return;
          if (ok) {
            stopPolling();
            setState("granted");
            refreshDevices();
          } else setState("needed");
        },
        (e: unknown) => console.error("Failed to re-check microphone permission:", e),
      );
    window.addEventListener("focus", recheck);
    const later = window.setTimeout(() => {
      if (document.hasFocus()) void recheck();
    }, 15_000);
    return () => {
      window.removeEventListener("focus", recheck);
      window.clearTimeout(later);
    };
  }, [state, stopPolling]);

  const request = useCallback(async () => {
    try {
      const r = await commands.openMicrophonePrivacySettings();
      if (r.status !== "ok") throw new Error(String(r.error));
    } catch (e) {
      console.error("Failed to request microphone permission:", e);
      notify({ title: t("onboarding.permissions.errors.requestFailed"), level: "error" });
      return;
    }
    setAsked(true);
    setState("waiting");
    poll();
  }, [poll, t]);

  return { state, ready: state !== "checking", needed, granted: state === "granted", asked, request };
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
  if (!hook.ready) return null;
  const windows = platformName() === "windows";
  const subtitle = windows ? t("onboarding.permissions.subtitleWindows") : t("errors.micPermissionDenied.linux");
  const waitingText = windows ? t("onboarding.permissions.turnOnWindows") : t("errors.micPermissionDenied.linux");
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
            <div className={hook.state === "waiting" ? "ob-permission-why strong" : "ob-permission-why"}>
              {hook.state === "waiting" && hook.asked ? waitingText : t("onboarding.permissions.microphone.why")}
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
