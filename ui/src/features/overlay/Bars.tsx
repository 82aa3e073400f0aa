// The overlay's base bars: recording (dot, meter, counter, cancel),
// working (spinner, label, cancel) and notice (glyph and title).
import { type RefObject, useEffect, useImperativeHandle, useRef } from "react";

import type { NoticeLevel } from "../../lib/bindings/records";
import { currentLanguage } from "../../lib/i18n";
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

/** The ready dot's ring: one pulse every 1.9 s, spread over its first 70 %. */
export const RING_PERIOD_MS = 1900;
export const RING_STEPS = 10;
const RING_SHARE = 0.7;
/** The live text's caret: shown for the first half of every 1.05 s, hidden for the second. */
export const CARET_PERIOD_MS = 1050;
/** How late a stepped drawing's own timer steps it when no level arrives to do so. */
const STEP_FALLBACK_MS = 48;

/**
 * The step at `elapsed` ms into a cycle of `period` ms whose first `share`
 * is split into `steps` equal steps: 0 to steps - 1, then `steps` for the
 * rest of the cycle.
 */
export function cycleStep(elapsed: number, period: number, steps: number, share = 1): number {
  const phase = ((elapsed % period) + period) % period;
  return Math.min(steps, Math.floor(phase / ((period * share) / steps)));
}

/** The ring's step at `elapsed` ms into the pulse: 0 to 10, 10 while it is away. */
export function ringStep(elapsed: number): number {
  return cycleStep(elapsed, RING_PERIOD_MS, RING_STEPS, RING_SHARE);
}

/** A bar's height as drawn: whole device pixels, so that a change the screen cannot show draws nothing. */
export function drawnHeight(level: number, pixelRatio: number): number {
  const ratio = pixelRatio > 0 ? pixelRatio : 1;
  return Math.round(barHeight(level) * ratio) / ratio;
}

const pixelRatio = () => (typeof window !== "undefined" && window.devicePixelRatio) || 1;

/**
 * A drawing that repeats in steps (the ready dot's ring, the live text's
 * caret), drawn by a script instead of a style-sheet animation, which would
 * make the engine redraw it on every frame. The steps are taken when the
 * levels arrive (`tick`), so that they are drawn in the same frame as the
 * bars; a timer takes them only while no level comes. `draw` is called
 * only when the step changes.
 */
export class SteppedDrawing {
  private start = 0;
  private shown = -1;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly period: number,
    private readonly steps: number,
    private readonly share: number,
    private readonly draw: (step: number) => void,
  ) {}

  begin() {
    this.start = performance.now();
    this.shown = -1;
    this.tick();
  }

  /** Draws the step due now and arms the timer for the one after it. */
  tick() {
    const elapsed = performance.now() - this.start;
    const step = cycleStep(elapsed, this.period, this.steps, this.share);
    if (step !== this.shown) {
      this.shown = step;
      this.draw(step);
    }
    const stepMs = (this.period * this.share) / this.steps;
    const inPeriod = ((elapsed % this.period) + this.period) % this.period;
    const nextAt = step < this.steps ? (step + 1) * stepMs : this.period;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.tick(), nextAt - inPeriod + STEP_FALLBACK_MS);
  }

  end() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

/**
 * The ready dot's ring, drawn in steps: it spreads from 0 to 7 px while
 * fading out over the first 70 % of each 1.9 s cycle, in ten steps (the
 * style sheet draws the ring from `--ring`, the spread share), then stays
 * away until the next cycle.
 */
function ringOf(dot: HTMLElement): SteppedDrawing {
  return new SteppedDrawing(RING_PERIOD_MS, RING_STEPS, RING_SHARE, (step) =>
    dot.style.setProperty("--ring", String(step / RING_STEPS)),
  );
}

/**
 * The live text's caret, blinking: visible in step 0, hidden in step 1
 * (`data-off`, which the style sheet hides).
 */
export function caretBlinkOf(caret: HTMLElement): SteppedDrawing {
  return new SteppedDrawing(CARET_PERIOD_MS, 2, 1, (step) => caret.toggleAttribute("data-off", step === 1));
}

/**
 * The recording dot and its level meter. Armed, the bars breathe in the
 * style sheet's rhythm; ready, each bar's height follows its level: set
 * when the meter renders, then written by `meter.show` for every new level,
 * and only where the drawn height changed, so that a quiet microphone costs
 * no drawing at all; the dot's ring steps along with the levels.
 */
function DotAndMeter({ ready, levels, meter }: { ready: boolean; levels: readonly number[]; meter: RefObject<MeterHandle | null> }) {
  const dot = useRef<HTMLSpanElement>(null);
  const ring = useRef<SteppedDrawing | null>(null);
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const drawn = useRef<number[]>([]);
  useEffect(() => {
    const el = dot.current;
    if (!ready || !el) return;
    const r = ringOf(el);
    ring.current = r;
    r.begin();
    return () => {
      r.end();
      el.style.removeProperty("--ring");
      ring.current = null;
    };
  }, [ready]);
  useImperativeHandle(
    meter,
    () => ({
      show(next) {
        if (!ready) return;
        const ratio = pixelRatio();
        for (let i = 0; i < BARS; i++) {
          const bar = bars.current[i];
          const height = drawnHeight(next[i] ?? 0, ratio);
          if (bar && drawn.current[i] !== height) {
            drawn.current[i] = height;
            bar.style.height = `${height}px`;
          }
        }
        ring.current?.tick();
      },
    }),
    [ready],
  );
  const state = ready ? "ready" : "arming";
  const ratio = pixelRatio();
  if (ready) drawn.current = Array.from({ length: BARS }, (_, i) => drawnHeight(levels[i] ?? 0, ratio));
  return (
    <>
      <div className="ov-left">
        <span ref={dot} className={`ov-dot ov-dot-${state}`} />
      </div>
      <div className={`ov-meter ov-meter-${state}`} role="presentation">
        {Array.from({ length: BARS }, (_, i) => (
          <span
            key={i}
            ref={(e) => {
              bars.current[i] = e;
            }}
            className="ov-meter-bar"
            style={ready ? { height: `${drawn.current[i]}px` } : undefined}
          />
        ))}
      </div>
    </>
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
      <DotAndMeter ready={ready} levels={levels} meter={meter} />
      <div className="ov-right">
        {showCounter ? <span className="ov-counter">{formatCounter(seconds, currentLanguage())}</span> : null}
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
