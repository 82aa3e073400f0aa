// The overlay's base bars: recording (dot, meter, counter, cancel),
// working (spinner, label, cancel) and notice (glyph and title).
import type { NoticeLevel } from "../../lib/bindings/records";
import { barHeight, formatCounter } from "./levels";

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

export function RecordingBar({
  ready,
  levels,
  showCounter,
  seconds,
  onCancel,
}: {
  ready: boolean;
  levels: readonly number[];
  showCounter: boolean;
  seconds: number;
  onCancel: () => void;
}) {
  const state = ready ? "ready" : "arming";
  return (
    <div className="ov-bar ov-recording" data-state={state}>
      <div className="ov-left">
        <span className={`ov-dot ov-dot-${state}`} />
      </div>
      <div className={`ov-meter ov-meter-${state}`} role="presentation">
        {levels.map((level, i) => (
          <span key={i} className="ov-meter-bar" style={ready ? { height: `${barHeight(level)}px` } : undefined} />
        ))}
      </div>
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
