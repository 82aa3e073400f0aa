// A setting row whose control is a switch: an accessible checkbox drawn as a
// 44 x 24 px switch. While its key is being written the switch cannot be
// used and a spinner turns over it.
import type { ReactNode } from "react";

import { SettingRow, Spinner } from "./SettingRow";

export function Switch({
  checked,
  onChange,
  disabled = false,
  label,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <label className={`switch${disabled ? " disabled" : ""}`}>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        aria-checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="switch-track" aria-hidden="true">
        <span className="switch-thumb" />
      </span>
    </label>
  );
}

export function ToggleRow({
  checked,
  onChange,
  disabled = false,
  isUpdating = false,
  label,
  description,
  grouped,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description?: ReactNode;
  grouped?: boolean;
}) {
  return (
    <SettingRow title={label} description={description} grouped={grouped}>
      <div className="control-with-spinner">
        <Switch checked={checked} onChange={onChange} disabled={disabled || isUpdating} label={label} />
        {isUpdating ? <Spinner /> : null}
      </div>
    </SettingRow>
  );
}
