// The recording overlay's card: what the native side announces through the
// overlay events becomes one floating card (recording, working, live text or
// a notice). The card calls only `get_app_settings`, `cancel_operation` and
// `dismiss_overlay_notice`.
import { type MutableRefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { commands, events } from "../../lib/bindings/client";
import type { Notice, StreamWorkKind } from "../../lib/bindings/records";
import { currentLanguage, syncLanguage } from "../../lib/i18n";
import { listen, subscription } from "../../lib/ipc";
import { noticeExplanation, noticeTitle } from "../../lib/notices";
import { isRtl } from "../../locales";
import { caretBlinkOf, type MeterHandle, NoticeBar, RecordingBar, type SteppedDrawing, WorkingBar } from "./Bars";
import { BANDS, noticeWidth, smoothLevels } from "./levels";

export type OverlayMode = "recording" | "streaming" | "transcribing" | "processing" | "notice" | "live_notice";

export const MODEL_LOAD_SLOW_MS = 2000;
export const HIDE_DELAY_MS = 300;
/**
 * The live text is drawn at most once every third level tick (the native
 * side sends a level every 32 ms): ten times a second is faster than it is
 * read, and each drawing of the panel costs a layout and a paint.
 */
export const TEXT_TICK_MS = 96;
/** A level tick draws the waiting text when the last drawing is at least this old (a tick's jitter allowed). */
const TEXT_TICK_DUE_MS = TEXT_TICK_MS - 16;
const REST_W = 172;
const PILL_W = 184;
const WORK_W = 216;
const OPEN_W = 392;

const zeros = (n: number) => new Array<number>(n).fill(0);
const isNoticeState = (m: OverlayMode) => m === "notice" || m === "live_notice";
type StreamText = { committed: string; tentative: string };
const EMPTY_TEXT: StreamText = { committed: "", tentative: "" };

export function OverlayCard() {
  const { t } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [mode, setMode] = useState<OverlayMode>("recording");
  const [ready, setReady] = useState(false);
  const [modelLoading, setModelLoading] = useState(false);
  const [loadingSlow, setLoadingSlow] = useState(false);
  const [keepOpen, setKeepOpen] = useState(false);
  // The levels change up to 31 times a second: they live outside React's
  // state, and each "mic-level" writes the bars' heights straight into the
  // meter (see `Meter`) instead of rendering the card again.
  const smoothed = useRef<number[]>(zeros(BANDS));
  const meter = useRef<MeterHandle>(null);
  const [text, setText] = useState<StreamText>(EMPTY_TEXT);
  const [phase, setPhase] = useState<"listening" | "working">("listening");
  const [workKind, setWorkKind] = useState<StreamWorkKind>("transcribing");
  const [seconds, setSeconds] = useState(0);
  const [sessionKey, setSessionKey] = useState(0);
  const [position, setPosition] = useState<"top" | "bottom">("bottom");
  const [notice, setNotice] = useState<Notice | null>(null);
  const [noticeW, setNoticeW] = useState<number | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const loadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The engine may send a new hypothesis with every block of speech it is
  // fed, up to a hundred a second; each drawn costs a layout and a paint of
  // the panel. The card draws the text at most once every third level tick:
  // the first update at once, a later one with the "mic-level" that comes
  // TEXT_TICK_MS after the last one drawn (so that text and bars change in
  // one frame) or at that time without levels; only the newest waiting
  // update counts.
  const pendingText = useRef<StreamText | null>(null);
  const textTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const textShownAt = useRef(Number.NEGATIVE_INFINITY);
  const measure = useRef<HTMLSpanElement>(null);
  // The live text's caret blink while it shows (stepped with the levels).
  const caretBlink = useRef<SteppedDrawing | null>(null);

  const clearHide = () => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  const clearLoad = () => {
    if (loadTimer.current !== null) clearTimeout(loadTimer.current);
    loadTimer.current = null;
  };
  const dropPendingText = () => {
    if (textTimer.current !== null) clearTimeout(textTimer.current);
    textTimer.current = null;
    pendingText.current = null;
  };
  const drawPendingText = () => {
    const next = pendingText.current;
    dropPendingText();
    if (next === null) return;
    textShownAt.current = Date.now();
    setText(next);
  };
  const takeText = (next: StreamText) => {
    pendingText.current = next;
    const since = Date.now() - textShownAt.current;
    if (since >= TEXT_TICK_MS) drawPendingText();
    else if (textTimer.current === null) textTimer.current = setTimeout(drawPendingText, TEXT_TICK_MS - since);
  };

  // Listening starts in the commit that mounts the card, so that an event
  // right after the page's script has run is not missed.
  useLayoutEffect(() => {
    const offs = [
      listen<Notice>("overlay-notice", ({ payload }) => {
        clearHide();
        setNotice(payload);
      }),
      listen<OverlayMode>("show-overlay", ({ payload }) => void show(payload)),
      listen("hide-overlay", () => {
        setVisible(false);
        setReady(false);
        clearHide();
        hideTimer.current = setTimeout(() => {
          hideTimer.current = null;
          setNotice(null);
          dropPendingText();
          setText(EMPTY_TEXT);
        }, HIDE_DELAY_MS);
      }),
      listen("recording-ready", () => {
        setSeconds(0);
        setReady(true);
      }),
      listen<unknown>("mic-level", ({ payload }) => {
        smoothed.current = smoothLevels(smoothed.current, Array.isArray(payload) ? payload : []);
        meter.current?.show(smoothed.current);
        caretBlink.current?.tick();
        if (Date.now() - textShownAt.current >= TEXT_TICK_DUE_MS) drawPendingText();
      }),
      events.streamTextEvent.listen(({ payload }) => takeText({ committed: payload.committed, tentative: payload.tentative })),
      events.streamPhaseEvent.listen(({ payload }) => {
        setPhase(payload.phase);
        if (payload.kind) setWorkKind(payload.kind);
      }),
      listen<{ event_type?: string }>("model-state-changed", ({ payload }) => {
        const type = payload?.event_type;
        if (type === "loading_started") {
          clearLoad();
          setModelLoading(true);
          setLoadingSlow(false);
          loadTimer.current = setTimeout(() => {
            loadTimer.current = null;
            setLoadingSlow(true);
          }, MODEL_LOAD_SLOW_MS);
        } else if (type === "loading_completed" || type === "loading_failed") {
          clearLoad();
          setModelLoading(false);
          setLoadingSlow(false);
        }
      }),
    ].map(subscription);

    async function show(m: OverlayMode) {
      clearHide();
      if (!isNoticeState(m)) setNotice(null);
      if (m === "recording" || m === "streaming") {
        setReady(false);
        smoothed.current = zeros(BANDS);
        meter.current?.show(smoothed.current);
        dropPendingText();
        setText(EMPTY_TEXT);
      }
      await syncLanguage();
      try {
        const reply = await commands.getAppSettings();
        if (reply.status === "ok") setPosition(reply.data.overlay_position === "top" ? "top" : "bottom");
      } catch {
        // The position stays.
      }
      setMode(m);
      if (m === "streaming") {
        setPhase("listening");
        setWorkKind("transcribing");
        setSeconds(0);
        setKeepOpen(false);
        setSessionKey((k) => k + 1);
      }
      setVisible(true);
    }

    return () => {
      offs.forEach((off) => off());
      clearHide();
      clearLoad();
      dropPendingText();
    };
  }, []);

  // The counter runs while a visible streaming session has a ready microphone.
  useEffect(() => {
    if (mode !== "streaming" || !visible || !ready) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [mode, visible, ready]);

  useEffect(() => {
    if (loadingSlow && mode === "streaming") setKeepOpen(true);
  }, [loadingSlow, mode, sessionKey]);

  const activeNotice = notice && isNoticeState(mode) ? notice : null;
  const title = activeNotice ? noticeTitle(t, activeNotice.code) : "";
  const liveNotice = mode === "live_notice" ? activeNotice : null;

  useLayoutEffect(() => {
    if (measure.current) setNoticeW(noticeWidth(measure.current.getBoundingClientRect().width));
  }, [title, visible]);

  const cancel = useCallback(() => void commands.cancelOperation().catch(() => undefined), []);
  const dismiss = () => {
    if (activeNotice) void commands.dismissOverlayNotice().catch(() => undefined);
  };

  if (!visible && !activeNotice) return null;

  const workLabel = modelLoading ? t("overlay.loadingModel") : t("overlay.transcribing");
  const dir = isRtl(currentLanguage()) ? "rtl" : "ltr";
  const measurer = activeNotice ? (
    <span ref={measure} className="ov-measure" aria-hidden="true">
      {title}
    </span>
  ) : null;
  const stageClass = `ov-stage ov-${position}${visible ? " ov-visible" : ""}`;

  if (mode !== "streaming" && !liveNotice) {
    const working = mode === "transcribing" || mode === "processing";
    const width = activeNotice ? (noticeW ?? REST_W) : working && visible ? WORK_W : REST_W;
    return (
      <div className={stageClass} dir={dir}>
        {measurer}
        <div
          className={`ov-card ov-compact${activeNotice ? " ov-has-notice" : ""}`}
          style={{ width: `${width}px` }}
          data-mode={mode}
          onClick={dismiss}
        >
          {activeNotice ? (
            <NoticeBar level={activeNotice.level} title={title} />
          ) : working ? (
            <WorkingBar label={mode === "processing" ? t("overlay.processing") : workLabel} onCancel={cancel} />
          ) : (
            <RecordingBar ready={ready} levels={smoothed.current} meter={meter} showCounter={false} seconds={seconds} onCancel={cancel} />
          )}
        </div>
      </div>
    );
  }

  const hasText = text.committed !== "" || text.tentative !== "";
  const working = !liveNotice && phase === "working";
  const detail = liveNotice && !hasText ? noticeExplanation(t, liveNotice) : null;
  const loadingLine = !liveNotice && loadingSlow && !working && !hasText;
  const open = liveNotice ? hasText || detail !== null : hasText || loadingLine || (keepOpen && !working);
  const narrowWorking = working && !hasText;
  const width = liveNotice && !open ? (noticeW ?? PILL_W) : open ? OPEN_W : narrowWorking ? WORK_W : PILL_W;
  const caret = !working && !loadingLine && !liveNotice;

  return (
    <div className={stageClass} dir={dir}>
      {measurer}
      <div
        key={sessionKey}
        className={`ov-card ov-live${open ? " ov-open" : ""}${visible ? "" : " ov-leaving"}${liveNotice ? " ov-has-notice" : ""}`}
        style={{ width: `${width}px` }}
        data-mode={mode}
        onClick={dismiss}
      >
        <LiveText open={open} text={text} loadingLine={loadingLine ? t("overlay.loadingModel") : null} detail={detail} caret={caret} top={position === "top"} blink={caretBlink} />
        {liveNotice ? (
          <NoticeBar level={liveNotice.level} title={title} />
        ) : working ? (
          <WorkingBar label={workKind === "polishing" ? t("overlay.processing") : workLabel} onCancel={cancel} />
        ) : (
          <RecordingBar ready={ready} levels={smoothed.current} meter={meter} showCounter={open} seconds={seconds} onCancel={cancel} />
        )}
      </div>
    </div>
  );
}

function LiveText({
  open,
  text,
  loadingLine,
  detail,
  caret,
  top,
  blink,
}: {
  open: boolean;
  text: { committed: string; tentative: string };
  loadingLine: string | null;
  detail: string | null;
  caret: boolean;
  top: boolean;
  blink: MutableRefObject<SteppedDrawing | null>;
}) {
  const viewport = useRef<HTMLDivElement>(null);
  const caretEl = useRef<HTMLSpanElement>(null);
  const stick = useRef(true);
  const [overflowing, setOverflowing] = useState(false);

  useLayoutEffect(() => {
    const v = viewport.current;
    if (!v) return;
    setOverflowing(v.scrollHeight > v.clientHeight + 1);
    if (stick.current) v.scrollTop = v.scrollHeight;
  }, [text.committed, text.tentative, loadingLine, detail]);

  // The caret blinks only while the panel is open: folded, it is not seen.
  useEffect(() => {
    const el = caretEl.current;
    if (!caret || !open || !el) return;
    const b = caretBlinkOf(el);
    blink.current = b;
    b.begin();
    return () => {
      b.end();
      el.removeAttribute("data-off");
      if (blink.current === b) blink.current = null;
    };
  }, [caret, open, blink]);

  return (
    <div className={`ov-panel${open ? " ov-panel-open" : ""}${top && !overflowing ? " ov-no-fade" : ""}`}>
      <div
        ref={viewport}
        className="ov-viewport"
        onScroll={(e) => {
          const v = e.currentTarget;
          stick.current = v.scrollHeight - v.scrollTop - v.clientHeight <= 16;
        }}
      >
        <p className="ov-text">
          {loadingLine !== null ? <span className="ov-loading">{loadingLine}</span> : null}
          {detail !== null ? <span className="ov-detail">{detail}</span> : null}
          {text.committed !== "" ? text.committed + " " : null}
          {text.tentative !== "" ? <span className="ov-tentative">{text.tentative}</span> : null}
          {caret ? <span ref={caretEl} className="ov-caret" /> : null}
        </p>
      </div>
    </div>
  );
}
