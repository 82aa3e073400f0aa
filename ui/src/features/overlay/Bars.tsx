// The overlay's base bars: recording (dot, meter, counter, cancel),
// working (spinner, label, cancel) and notice (glyph and title).
import { type RefObject, useEffect, useImperativeHandle, useRef } from "react";

import type { NoticeLevel } from "../../lib/bindings/records";
import { BARS, barHeight, formatCounter } from "./levels";

/** Writes new levels into the meter's bars without rendering them again. */
export type MeterHandle = { show(levels: readonly number[]): void };

function CancelButton({ onCancel }: { onCancel: () => void }) {
  return (
    <button
      type="button"
      className="ov-cancel"
      aria-label="cancel"
      onClick={(e) => {
        e.stopPropagation();
        onCancel();
      }}
    >
      <svg viewBox="0 0 16 16" width="9" height="9" aria-hidden="true">
        <path d="M2 2l12 12M14 2L2 14" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
      </svg>
    </button>
  );
}

const px = (level: number) => `${barHeight(level)}px`;

/** The ready dot's ring: one pulse every 1.9 s, spread over its first 70 %. */
export const RING_PERIOD_MS = 1900;
export const RING_STEPS = 10;

/**
 * The recording dot. Ready, a ring pulses around it: it spreads from 0 to
 * 7 px while fading out over the first 70 % of each 1.9 s cycle, in ten
 * steps set by a timer (the style sheet draws the ring from `--ring`, the
 * spread share), then stays away until the next cycle. A style-sheet
 * animation would make the engine redraw the ring on every frame for the
 * whole recording.
 */
function Dot({ ready }: { ready: boolean }) {
  const dot = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const el = dot.current;
    if (!ready || !el) return;
    const spread = (RING_PERIOD_MS * 0.7) / RING_STEPS;
    let step = 0;
    let timer: ReturnType<typeof setTimeout>;
    const next = () => {
      el.style.setProperty("--ring", String(step / RING_STEPS));
      const wait = step < RING_STEPS ? spread : RING_PERIOD_MS * 0.3;
      step = step < RING_STEPS ? step + 1 : 0;
      timer = setTimeout(next, wait);
    };
    next();
    return () => {
      clearTimeout(timer);
      el.style.removeProperty("--ring");
    };
  }, [ready]);
  return <span ref={dot} className={`ov-dot ov-dot-${ready ? "ready" : "arming"}`} />;
}

/**
 * The nine level bars. Armed, they breathe in the style sheet's rhythm;
 * ready, each bar's height follows its level: set when the meter renders,
 * then written by `meter.show` for every new level, and only where it
 * changed, so that a quiet microphone costs no drawing at all.
 */
function Meter({ ready, levels, meter }: { ready: boolean; levels: readonly number[]; meter: RefObject<MeterHandle | null> }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  useImperativeHandle(
    meter,
    () => ({
      show(next) {
        if (!ready) return;
        for (let i = 0; i < BARS; i++) {
          const bar = bars.current[i];
          const height = px(next[i] ?? 0);
          if (bar && bar.style.height !== height) bar.style.height = height;
        }
      },
    }),
    [ready],
  );
  const state = ready ? "ready" : "arming";
  return (
    <div className={`ov-meter ov-meter-${state}`} role="presentation">
      {Array.from({ length: BARS }, (_, i) => (
        <span
          key={i}
          ref={(e) => {
            bars.current[i] = e;
          }}
          className="ov-meter-bar"
          style={ready ? { height: px(levels[i] ?? 0) } : undefined}
        />
      ))}
    </div>
  );
}

export function RecordingBar({
  ready,
  levels,
  meter,
  showCounter,
  seconds,
  onCancel,
}: {
  ready: boolean;
  levels: readonly number[];
  meter: RefObject<MeterHandle | null>;
  showCounter: boolean;
  seconds: number;
  onCancel: () => void;
}) {
  const state = ready ? "ready" : "arming";
  return (
    <div className="ov-bar ov-recording" data-state={state}>
      <div className="ov-left">
        <Dot ready={ready} />
      </div>
      <Meter ready={ready} levels={levels} meter={meter} />
      <div className="ov-right">
        {showCounter ? <span className="ov-counter">{formatCounter(seconds)}</span> : null}
        <CancelButton onCancel={onCancel} />
      </div>
    </div>
  );
}

export function WorkingBar({ label, onCancel }: { label: string; onCancel: () => void }) {
  return (
    <div className="ov-bar ov-working">
      <div className="ov-left">
        <span className="ov-spinner" />
      </div>
      <span className="ov-work-label">{label}</span>
      <div className="ov-right">
        <CancelButton onCancel={onCancel} />
      </div>
    </div>
  );
}

export function NoticeBar({ level, title }: { level: NoticeLevel; title: string }) {
  return (
    <div className="ov-bar ov-notice" data-level={level}>
      <svg className="ov-notice-glyph" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
        <circle cx="8" cy="8" r="8" fill="currentColor" />
        <path d="M8 4.2v4.6" stroke="var(--color-background)" strokeWidth="1.8" strokeLinecap="round" />
        <circle cx="8" cy="11.6" r="1.05" fill="var(--color-background)" />
      </svg>
      <span className="ov-notice-title">{title}</span>
    </div>
  );
}
