// A setting row with a slider: every movement reports the new number (the
// setting is written on every movement, not on release); the track is
// filled up to the value, the value shown in a fixed-width cell. A disabled
// slider's row is drawn dimmed, as every disabled row is.
import type { ReactNode } from "react";

import { ResetButton } from "./ResetButton";
import { SettingRow } from "./SettingRow";

export function SliderRow({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  disabled = false,
  label,
  description,
  showValue = true,
  formatValue = (v: number) => v.toFixed(2),
  onReset,
  isResetting = false,
  resetLabel,
  grouped,
}: {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description?: ReactNode;
  showValue?: boolean;
  formatValue?: (value: number) => string;
  onReset?: () => void;
  isResetting?: boolean;
  resetLabel?: string;
  grouped?: boolean;
}) {
  const fill = max > min ? Math.min(100, Math.max(0, ((value - min) / (max - min)) * 100)) : 0;
  return (
    <SettingRow title={label} description={description} grouped={grouped} disabled={disabled}>
      <div className={`slider${disabled ? " disabled" : ""}`}>
        <input
          type="range"
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          aria-label={label}
          style={{ ["--fill" as string]: `${fill}%` }}
          onChange={(e) => onChange(Number.parseFloat(e.target.value))}
        />
        {showValue ? <span className="slider-value">{formatValue(value)}</span> : null}
        {onReset ? <ResetButton onClick={onReset} disabled={disabled || isResetting} label={resetLabel ?? label} /> : null}
      </div>
    </SettingRow>
  );
}
