// The first-run flow: welcome, (language), consent, role, setup, privacy,
// (microphone access), a warm-up and a practice dictation, (AI cleanup for
// users in the improvement programme), done. The step and role survive a
// restart, and so does the access step's place among the steps; the speech
// model is chosen and fetched in the background once the role is chosen;
// the last screen turns on start at login and marks the first run complete.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";

import { Icon, type IconName } from "../../components/Icon";
import { Keycaps } from "../../components/Keycaps";
import { Spinner } from "../../components/settings/Spinner";
import { commands, events } from "../../lib/bindings/client";
import type { ModelInfo } from "../../lib/bindings/records";
import { numberFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { initializeInput } from "../../lib/input";
import { subscription } from "../../lib/ipc";
import type { ModelOffering } from "../../lib/models/grading";
import { mergeWords, readWordList } from "../../lib/words";
import { useConsent } from "../../stores/consent";
import { switchDownload, useDownloadState, type DownloadState } from "../../stores/downloads";
import { useModels } from "../../stores/models";
import { useOffering } from "../../stores/offering";
import { useSettings } from "../../stores/settings";
import { ConsentPage } from "./ConsentPage";
import { Frame, PrimaryButton, type Progress, ScreenMain } from "./Frame";
import { LanguageScreen } from "./LanguageScreen";
import { PermissionScreen, usePermission } from "./PermissionScreen";
import { type Role, SCRIPT_SETTING, type Step, useFirstRun, useOnboarding } from "./stores";

const ROLE_WORDS: Record<Role, string> = {
  teacher:
    "親師座談會\n親師溝通\n素養導向\n108課綱\n校訂課程\n彈性學習課程\n跨領域\n學習扶助\n特教生\nIEP\n資源班\n身心調適假\n形成性評量\n公開授課\n共同備課\n觀議課\n課發會\n因材網\n均一教育平台\nPaGamO",
  student: "段考\n會考\n學測\n分科測驗\n統測\n學習歷程檔案\n自主學習\n多元表現\n繁星推薦\n個人申請\n因材網\n均一教育平台\nGoogle Classroom\nPaGamO",
  other: "",
};

const BEFORE_MODEL: readonly Step[] = ["welcome", "language", "consent", "role"];
const ROLE_ICONS: Record<Role, IconName> = { teacher: "board", student: "cap", other: "chat" };
const SCRIPT_NATIVE: Record<string, string> = { "zh-Hans": "简体", "zh-Hant": "繁體", "zh-HK": "繁體" };

type Dictation =
  | { kind: "idle" | "listening" | "typing" | "silent" | "noWords" | "nothingTyped" }
  | { kind: "success"; seconds: number };
type AiStatus =
  | { kind: "idle" | "listening" | "working" | "silent" | "noWords" | "failed" | "plain" }
  | { kind: "done"; raw: string; tidied: string };

/** The progress steps: the steps that show progress dots. */
export function progressSteps(permissionNeeded: boolean, improve: boolean): Step[] {
  return ["role", "setup", "privacy", ...(permissionNeeded ? (["permissions"] as const) : []), "warmup", "practice", ...(improve ? (["ai"] as const) : [])];
}

function percentOf(state: DownloadState): number {
  if (state.state === "ready") return 100;
  if (state.state === "downloading") return Math.min(99, Math.floor(state.progress * 100));
  return 0;
}

// A model already on this computer that the program runs and that is not
// one of the catalog's downloads (the bundled model): it works at once. One
// that hears every spoken language is the pick; when nothing the program
// runs is recommended for download either, the bundled one (over a custom
// file) is.
function localModel(
  models: readonly ModelInfo[],
  unrunnable: ReadonlySet<string>,
  offering: Pick<ModelOffering, "catalogFor" | "picks">,
  languages: readonly string[],
): ModelInfo | undefined {
  const usable = models.filter((m) => m.is_downloaded && !unrunnable.has(m.id) && !offering.catalogFor(m.id));
  const hearsAll = (m: ModelInfo) => languages.length > 0 && languages.every((l) => m.supported_languages.includes(l));
  const heard = usable.find(hearsAll);
  if (heard || offering.picks.length > 0) return heard;
  return usable.find((m) => !m.is_custom) ?? usable[0];
}

function Keys({ binding, held }: { binding: string; held?: boolean }) {
  return <Keycaps binding={binding} size="line" pressed={held} />;
}

function StatusLine({ text, tone }: { text: string; tone: "ok" | "muted" | "warning" }) {
  return (
    <div className={`ob-status ${tone}`} role="status" aria-live="polite">
      {text}
    </div>
  );
}

function Check({ done }: { done: boolean }) {
  return done ? <Icon name="check" size={20} strokeWidth={2.6} className="ob-check-done" /> : <Spinner />;
}

// Each dictation screen sets up the input simulator and the shortcuts as it opens.
function useInitializeInput(active: boolean, screen: string) {
  useEffect(() => {
    if (active) void initializeInput();
  }, [active, screen]);
}

export function FirstRunFlow({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const { step, role, permissionCounted, set: setRun, clear: clearRun } = useFirstRun();
  const onboarding = useOnboarding();
  const consent = useConsent((s) => s.state);
  const permission = usePermission();
  const { settings, updateSetting } = useSettings();
  const models = useModels((s) => s.models);
  const unrunnable = useModels((s) => s.unrunnable);
  const currentModel = useModels((s) => s.currentModel);
  const selectModel = useModels((s) => s.selectModel);
  const offering = useOffering(onboarding.languages, onboarding.script);
  const [aiStatus, setAiStatus] = useState<AiStatus>({ kind: "idle" });
  const [dictation, setDictation] = useState<Dictation>({ kind: "idle" });
  const [held, setHeld] = useState(false);
  const practiceBox = useRef<HTMLTextAreaElement | null>(null);
  // The practice box takes the focus as it appears: when the screen opens,
  // and also when the flow resumes at this screen after a restart (the box
  // then comes only once the permission check has finished).
  const practiceBoxShown = useCallback((box: HTMLTextAreaElement | null) => {
    practiceBox.current = box;
    box?.focus({ preventScroll: true });
  }, []);
  // An empty box writes (its placeholder and caret) in the page's direction;
  // one with text in the direction of its text.
  const [practiceEmpty, setPracticeEmpty] = useState(true);
  const activationChecked = useRef(false);

  useEffect(() => {
    void useConsent.getState().load().catch((e: unknown) => console.error("Failed to load consent state:", e));
    useOnboarding.getState().reset();
  }, []);

  // Hold or toggle, once per mount.
  useEffect(() => {
    if (!settings || activationChecked.current) return;
    activationChecked.current = true;
    if (settings.shortcut_activation && settings.shortcut_activation !== "hold_or_toggle") void updateSetting("shortcut_activation", "hold_or_toggle");
  }, [settings, updateSetting]);

  // The background model: the bundled model when it serves, else the pick.
  const local = useMemo(
    () => localModel(models, unrunnable, offering, onboarding.languages),
    [models, unrunnable, offering, onboarding.languages],
  );
  const pastRole = !BEFORE_MODEL.includes(step);
  useEffect(() => {
    if (!pastRole || local || offering.gpu.grade === "pending" || onboarding.downloadId || offering.offered.length === 0) return;
    const chosen =
      offering.picks.find((p) => p.role === "pick")?.model ??
      offering.picks[0]?.model ??
      offering.offered.find((m) => offering.infoFor(m)?.is_downloaded && offering.runs(m));
    if (!chosen) return;
    switchDownload(offering, chosen.id, null);
    onboarding.set({ modelId: chosen.id, downloadId: chosen.id });
  }, [pastRole, local, offering, onboarding]);
  const downloadInfo = useMemo(() => {
    const m = offering.offered.find((x) => x.id === onboarding.downloadId);
    return m ? offering.infoFor(m) : undefined;
  }, [offering, onboarding.downloadId]);
  const download = useDownloadState(downloadInfo?.id);
  const modelState: DownloadState = local ? { state: "ready" } : onboarding.downloadFailed && download.state === "none" ? { state: "failed" } : download;
  useEffect(() => {
    if (!pastRole) return;
    const id = local?.id ?? (downloadInfo?.is_downloaded ? downloadInfo.id : undefined);
    if (id && id !== currentModel) void selectModel(id);
  }, [pastRole, local, downloadInfo, currentModel, selectModel]);

  const improve = consent?.improve === true;
  // The access step counts once access was found missing or the flow has
  // been at it, and stays counted (stored with the step) for the rest of the
  // first run: a flow resumed after access was granted, even after a
  // restart, keeps the same steps, and Back reaches the access step.
  // (Nothing is stored once the first run has ended.)
  const countPermission = permissionCounted || permission.needed || step === "permissions";
  const finished = useRef(false);
  useEffect(() => {
    if (countPermission && !permissionCounted && !finished.current) setRun({ permissionCounted: true });
  }, [countPermission, permissionCounted, setRun]);
  const steps = progressSteps(countPermission, improve);
  const progress: Progress = { index: Math.max(0, steps.indexOf(step)), count: steps.length };
  const next = (s: Step): Step => {
    const i = steps.indexOf(s);
    return i === -1 || i === steps.length - 1 ? "done" : steps[i + 1]!;
  };
  const back = (s: Step): Step => {
    const i = steps.indexOf(s);
    return i <= 0 ? "welcome" : steps[i - 1]!;
  };
  const go = (s: Step) => setRun({ step: s });

  // Dictation statuses of the warm-up and practice screens, and of the AI screen.
  const dictating = step === "warmup" || step === "practice";
  useInitializeInput(dictating || step === "ai", step);
  useEffect(() => {
    setDictation({ kind: "idle" });
    setAiStatus({ kind: "idle" });
    setHeld(false);
    setPracticeEmpty(true);
    if (!dictating && step !== "ai") return;
    const offs = [
      subscription(
        events.recordingStateEvent.listen(({ payload }) => {
          const phase = payload.phase;
          setHeld(phase === "started");
          if (step === "ai") {
            if (phase === "started") setAiStatus({ kind: "listening" });
            else if (phase === "stopped") setAiStatus({ kind: "working" });
            else if (phase === "cancelled") setAiStatus({ kind: "idle" });
            return;
          }
          if (phase === "started") setDictation({ kind: "listening" });
          else if (phase === "stopped") setDictation({ kind: "typing" });
          else if (phase === "cancelled") setDictation({ kind: "idle" });
        }),
      ),
      subscription(
        events.transcriptionCompleteEvent.listen(({ payload }) => {
          const o = payload.outcome;
          if (step === "ai") {
            if (o === "silent") setAiStatus({ kind: "silent" });
            else if (o === "empty") setAiStatus({ kind: "noWords" });
            else if (o === "failed") setAiStatus({ kind: "idle" });
            return;
          }
          if (o === "silent") setDictation({ kind: "silent" });
          else if (o === "empty") setDictation({ kind: "noWords" });
          else if (o === "failed") setDictation({ kind: "idle" });
          else if (o === "typed") {
            const inBox = document.hasFocus() && document.activeElement === practiceBox.current;
            setDictation(step === "practice" && !inBox ? { kind: "nothingTyped" } : { kind: "success", seconds: payload.wait_seconds });
          }
        }),
      ),
    ];
    if (step === "ai")
      offs.push(
        subscription(
          events.quibDictationResult.listen(({ payload }) => {
            if (payload.ai_used) setAiStatus({ kind: "done", raw: payload.raw, tidied: payload.final_text });
            else if (payload.ai_failed) setAiStatus({ kind: "failed" });
            else setAiStatus({ kind: "plain" });
          }),
        ),
      );
    return () => offs.forEach((off) => off());
  }, [step, dictating]);

  if (!permission.ready) return null;

  const roleOrOther: Role = role ?? "other";
  const dictateBinding = settings?.bindings?.transcribe?.current_binding ?? "";
  const aiBinding = settings?.bindings?.transcribe_with_post_process?.current_binding ?? "";
  const big = (label: string, onClick: () => void, disabled = false) => <PrimaryButton label={label} disabled={disabled} onClick={onClick} />;

  // The status shown on the dictation screens: the model first.
  const tenths = numberFormat(currentLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const shownStatus: { key: string; values?: Record<string, unknown>; tone: "ok" | "muted" | "warning" } | null = (() => {
    if (modelState.state === "failed") return { key: "quib.onboarding.practice.modelFailed", tone: "warning" };
    if (modelState.state !== "ready") return { key: "quib.onboarding.practice.modelWaiting", values: { percent: percentOf(modelState) }, tone: "warning" };
    switch (dictation.kind) {
      case "idle":
        return null;
      case "listening":
        return { key: "quib.onboarding.practice.listening", tone: "muted" };
      case "typing":
        return { key: step === "warmup" ? "quib.onboarding.warmup.loading" : "quib.onboarding.practice.typing", tone: "muted" };
      case "success":
        return step === "warmup"
          ? { key: "quib.onboarding.warmup.ready", tone: "ok" }
          : { key: "quib.onboarding.practice.success", values: { seconds: tenths.format(dictation.seconds) }, tone: "ok" };
      case "nothingTyped":
        return step === "warmup" ? { key: "quib.onboarding.warmup.ready", tone: "ok" } : { key: "quib.onboarding.practice.nothingTyped", tone: "warning" };
      default:
        return { key: `quib.onboarding.practice.${dictation.kind}`, tone: "warning" };
    }
  })();
  const modelOk = modelState.state === "ready";

  const chooseRole = async (r: Role) => {
    const { languages, script } = useOnboarding.getState();
    await updateSetting("spoken_languages", languages);
    if (languages.some((l) => l === "zh" || l === "yue")) await updateSetting("chinese_script", SCRIPT_SETTING[script]);
    const merged = mergeWords(settings?.custom_words ?? [], readWordList(ROLE_WORDS[r]));
    if (merged.added > 0) await updateSetting("custom_words", merged.words);
    setRun({ role: r, step: "setup" });
  };

  const finish = async () => {
    finished.current = true;
    await updateSetting("autostart_enabled", true);
    try {
      const r = await commands.completeOnboarding();
      if (r.status !== "ok") console.error("Failed to complete onboarding:", r.error);
    } catch (e) {
      console.error("Failed to complete onboarding:", e);
    }
    onComplete();
    useOnboarding.getState().clear();
    clearRun();
  };

  let screen: ReactNode;
  switch (step) {
    case "language":
      screen = <LanguageScreen progress={{ index: 0, count: 1 }} onContinue={() => go("welcome")} />;
      break;
    case "consent":
      screen = <ConsentPage onBack={() => go("welcome")} onDone={() => go("role")} />;
      break;
    case "role":
      screen = (
        <Frame screen="role" progress={progress} onBack={() => go("consent")}>
          <ScreenMain title={t("quib.onboarding.role.title")} subtitle={t("quib.onboarding.role.sub")}>
            <div className="ob-roles">
              {(["teacher", "student", "other"] as const).map((r) => (
                <button key={r} type="button" className="ob-role" data-role={r} onClick={() => void chooseRole(r)}>
                  <Icon name={ROLE_ICONS[r]} size={52} strokeWidth={1.5} className="ob-role-icon" />
                  <span className="ob-role-label">{t(`quib.onboarding.role.${r}`)}</span>
                </button>
              ))}
            </div>
          </ScreenMain>
        </Frame>
      );
      break;
    case "setup": {
      const gpuDone = offering.gpu.grade !== "pending";
      const words = readWordList(ROLE_WORDS[roleOrOther]);
      const percent = percentOf(modelState);
      screen = (
        <Frame
          screen="setup"
          progress={progress}
          onBack={() => go(back("setup"))}
          primary={big(t("quib.onboarding.setup.continue"), () => go(next("setup")), !gpuDone)}
        >
          <ScreenMain title={modelOk ? t("quib.onboarding.setup.titleDone") : t("quib.onboarding.setup.title")}>
            <div className="ob-cards">
              <div className="ob-card" data-card="gpu">
                <Check done={gpuDone} />
                <div>
                  <div className="ob-card-title">{t("quib.onboarding.setup.gpu")}</div>
                  <div className="ob-card-line">
                    {!gpuDone
                      ? t("quib.onboarding.setup.gpuChecking")
                      : offering.gpu.grade === "strong"
                        ? t("quib.onboarding.setup.gpuStrong", { name: offering.gpu.strongDevice ?? "" })
                        : t("quib.onboarding.setup.gpuBasic")}
                  </div>
                </div>
              </div>
              <div className="ob-card" data-card="words">
                <Check done />
                <div>
                  <div className="ob-card-title">{t(`quib.onboarding.setup.words_${roleOrOther}`)}</div>
                  {words.length > 0 ? (
                    <div className="ob-card-line" dir="auto">
                      {words.slice(0, 5).join("、") + "…"}
                    </div>
                  ) : (
                    <div className="ob-card-line">{t("quib.onboarding.setup.wordsOther")}</div>
                  )}
                </div>
              </div>
              <div className="ob-card" data-card="model" data-state={modelState.state}>
                <Check done={modelOk} />
                <div className="ob-card-grow">
                  <div className="ob-card-title">{modelOk ? t("quib.onboarding.setup.modelReady") : t("quib.onboarding.setup.model")}</div>
                  {modelState.state === "failed" ? (
                    <div className="ob-card-line warning">
                      {t("quib.onboarding.setup.modelFailed")}{" "}
                      <button
                        type="button"
                        className="link-button underline"
                        onClick={() => {
                          if (onboarding.downloadId) switchDownload(offering, onboarding.downloadId, onboarding.downloadId, onboarding.downloadId);
                          onboarding.set({ downloadFailed: false });
                        }}
                      >
                        {t("quib.onboarding.setup.retry")}
                      </button>
                    </div>
                  ) : null}
                  {!modelOk ? (
                    <>
                      <div className="ob-bar-row">
                        <div className="ob-bar">
                          <div className="ob-bar-fill" style={{ width: `${percent}%` }} />
                        </div>
                        <span className="ob-bar-percent">{percent}%</span>
                      </div>
                      <div className="ob-card-line">{t("quib.onboarding.setup.modelNote")}</div>
                    </>
                  ) : null}
                </div>
              </div>
            </div>
          </ScreenMain>
        </Frame>
      );
      break;
    }
    case "privacy":
      screen = (
        <Frame screen="privacy" progress={progress} onBack={() => go(back("privacy"))} primary={big(t("quib.onboarding.privacy.continue"), () => go(next("privacy")))}>
          <ScreenMain title={improve ? t("quib.onboarding.privacy.titleImprove") : t("quib.onboarding.privacy.title")}>
            <ul className="ob-privacy">
              <li>
                <Icon name="lock" size={30} />
                {improve ? t("quib.onboarding.privacy.improveTitle") : t("quib.onboarding.privacy.localTitle")}
              </li>
              <li>
                <Icon name="folder" size={30} />
                {improve ? t("quib.onboarding.privacy.storedImproveTitle") : t("quib.onboarding.privacy.storedTitle")}
              </li>
              <li>
                <Icon name="sparkle" size={30} />
                {t("quib.onboarding.privacy.learnTitle")}
              </li>
            </ul>
          </ScreenMain>
        </Frame>
      );
      break;
    case "permissions":
      screen = <PermissionScreen hook={permission} progress={progress} onBack={() => go(back("permissions"))} onContinue={() => go(next("permissions"))} />;
      break;
    case "warmup": {
      const rightAlt = /alt_right|ralt|altgr/i.test(dictateBinding);
      const ready = modelOk && (dictation.kind === "success" || dictation.kind === "nothingTyped");
      screen = (
        <Frame screen="warmup" progress={progress} onBack={() => go(back("warmup"))} primary={big(t("quib.onboarding.practice.next"), () => go(next("warmup")), !ready)}>
          <ScreenMain
            title={t("quib.onboarding.warmup.title")}
            subtitle={<Trans i18nKey="quib.onboarding.warmup.sub" components={{ keys: <Keys binding={dictateBinding} held={held} /> }} />}
          >
            {rightAlt ? <KeyboardPicture held={held} label={t("quib.onboarding.warmup.keyboardLabel")} /> : null}
            <StatusLine text={shownStatus ? t(shownStatus.key, shownStatus.values) : ""} tone={shownStatus?.tone ?? "muted"} />
          </ScreenMain>
        </Frame>
      );
      break;
    }
    case "practice":
      screen = (
        <Frame
          screen="practice"
          progress={progress}
          onBack={() => go(back("practice"))}
          primary={big(t("quib.onboarding.practice.next"), () => go(next("practice")), !(modelOk && dictation.kind === "success"))}
        >
          <ScreenMain layout="top">
            <p className="ob-instruction">
              <Trans i18nKey="quib.onboarding.practice.instruction" components={{ keys: <Keys binding={dictateBinding} held={held} /> }} />
            </p>
            <blockquote className="ob-script">{t(`quib.onboarding.practice.script_${roleOrOther}`)}</blockquote>
            <div className="ob-chat">
              <div className="ob-chat-head">
                <span className="ob-chat-badge">LINE</span>
                <span className="ob-chat-name">{t(`quib.onboarding.practice.app_${roleOrOther}`)}</span>
              </div>
              <textarea
                ref={practiceBoxShown}
                className="ob-chat-box"
                rows={2}
                dir={practiceEmpty ? undefined : "auto"}
                placeholder={t("quib.onboarding.practice.placeholder")}
                onInput={(e) => setPracticeEmpty(e.currentTarget.value === "")}
              />
            </div>
            <StatusLine text={shownStatus ? t(shownStatus.key, shownStatus.values) : ""} tone={shownStatus?.tone ?? "muted"} />
          </ScreenMain>
        </Frame>
      );
      break;
    case "ai": {
      const aiText: Record<string, [string, "ok" | "muted" | "warning"]> = {
        done: ["quib.onboarding.ai.success", "ok"],
        listening: ["quib.onboarding.ai.listening", "muted"],
        working: ["quib.onboarding.ai.working", "muted"],
        plain: ["quib.onboarding.ai.plainUsed", "warning"],
        failed: ["quib.onboarding.ai.failed", "warning"],
        silent: ["quib.onboarding.ai.silent", "warning"],
        noWords: ["quib.onboarding.ai.noWords", "warning"],
      };
      const line = aiText[aiStatus.kind];
      const canGo = aiStatus.kind === "done" || aiStatus.kind === "failed";
      screen = (
        <Frame
          screen="ai"
          progress={progress}
          onBack={() => go(back("ai"))}
          primary={big(aiStatus.kind === "failed" ? t("quib.onboarding.ai.continue") : t("quib.onboarding.practice.next"), () => go(next("ai")), !canGo)}
        >
          <ScreenMain layout="top">
            <p className="ob-instruction">
              <Trans i18nKey="quib.onboarding.ai.instruction" components={{ keys: <Keys binding={aiBinding} held={held} /> }} />
            </p>
            <p className="ob-explain">{t("quib.onboarding.ai.explain")}</p>
            <blockquote className="ob-script ai">{t(`quib.onboarding.ai.script_${roleOrOther}`)}</blockquote>
            {aiStatus.kind === "done" ? (
              <div className="ob-ai-cards">
                <div className="ob-ai-card plain">
                  <div className="ob-card-title">{t("quib.onboarding.ai.plain")}</div>
                  <div>{aiStatus.raw}</div>
                </div>
                <div className="ob-ai-card tidied">
                  <div className="ob-card-title">
                    <Icon name="sparkle" size={16} /> {t("quib.onboarding.ai.tidied")}
                  </div>
                  <div>{aiStatus.tidied}</div>
                </div>
              </div>
            ) : null}
            <StatusLine text={line ? t(line[0]) : ""} tone={line?.[1] ?? "muted"} />
          </ScreenMain>
        </Frame>
      );
      break;
    }
    case "done":
      screen = (
        <Frame screen="done" onBack={() => go(steps[steps.length - 1]!)} primary={big(t("quib.onboarding.done.start"), () => void finish())}>
          <ScreenMain>
            <div className="ob-done">
              <span className="ob-done-check" aria-hidden="true">
                <Icon name="check" size={32} strokeWidth={2.6} />
              </span>
              <h1 className="ob-done-title">{t("quib.onboarding.done.title")}</h1>
              <p className="ob-sub">{t("quib.onboarding.done.anywhere")}</p>
            </div>
          </ScreenMain>
        </Frame>
      );
      break;
    default: {
      const names = new Intl.DisplayNames([currentLanguage()], { type: "language" });
      const nameOf = (code: string) => {
        try {
          return names.of(code) ?? code;
        } catch {
          return code;
        }
      };
      let language = new Intl.ListFormat(currentLanguage(), { type: "conjunction" }).format(onboarding.languages.map(nameOf));
      if (onboarding.languages.some((l) => l === "zh" || l === "yue"))
        language += `・${SCRIPT_NATIVE[onboarding.script]}（${t(`onboarding.welcome.chinese.${onboarding.script}`)}）`;
      screen = (
        <Frame screen="welcome" primary={big(t("quib.onboarding.welcome.start"), () => go("consent"))}>
          <div className="ob-welcome">
            <div className="ob-product">
              <span className="brand-mark ob-mark" aria-hidden="true" /> Quibquibquib
            </div>
            <h1 className="ob-welcome-title">{t("quib.onboarding.welcome.title")}</h1>
            <p className="ob-sub">{t("quib.onboarding.welcome.sub")}</p>
            <div className="ob-language-box">
              <span>
                <Trans i18nKey="quib.onboarding.welcome.language" values={{ language }} components={{ b: <b /> }} />
              </span>
              <button type="button" className="link-button underline" onClick={() => go("language")}>
                {t("quib.onboarding.welcome.change")}
              </button>
            </div>
          </div>
        </Frame>
      );
    }
  }
  return (
    <div className="first-run" data-step={step}>
      {screen}
    </div>
  );
}

function KeyboardPicture({ held, label }: { held: boolean; label: string }) {
  const upper = ["Shift", "Z", "X", "C", "V", "B", "N", "M", ",", ".", "Shift"];
  return (
    // A keyboard is the same in every language: never drawn mirrored.
    <div className="ob-keyboard" role="img" aria-label={label} dir="ltr">
      <div className="ob-kb-row faded">
        {upper.map((k, i) => (
          <span key={i} className={`ob-kb-key${k === "Shift" ? " shift" : ""}`}>
            {k}
          </span>
        ))}
      </div>
      <div className="ob-kb-row">
        <span className="ob-kb-key w64">Ctrl</span>
        <span className="ob-kb-key w52">Fn</span>
        <span className="ob-kb-key w52">⊞</span>
        <span className="ob-kb-key w60">Alt</span>
        <span className="ob-kb-key space" />
        <span className={`ob-kb-key ralt${held ? " held" : ""}`}>Alt</span>
        <span className="ob-kb-key w64">Ctrl</span>
        <span className="ob-kb-key w52">
          <Icon name="triangleStart" size={14} />
        </span>
        <span className="ob-kb-key w52">
          <Icon name="triangleEnd" size={14} />
        </span>
      </div>
    </div>
  );
}
