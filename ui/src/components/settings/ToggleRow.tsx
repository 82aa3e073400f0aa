// A setting row whose control is a switch; disabled while the setting is
// written, with a small spinner over the switch meanwhile.
import { useId, type ReactNode } from "react";

import { SettingRow } from "./SettingRow";
import { Switch } from "./Switch";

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
  const id = useId();
  return (
    <SettingRow title={label} description={description} grouped={grouped} labelFor={id}>
      <span className="toggle-control">
        <Switch id={id} checked={checked} onChange={onChange} disabled={disabled || isUpdating} label={label} />
        {isUpdating ? <span className="spinner spinner-small toggle-spinner" aria-hidden="true" /> : null}
      </span>
    </SettingRow>
  );
}
