// A setting row whose control is a switch labelled with the row's title.
// While its key is being written the switch cannot be used and a small
// spinner turns over it.
import { useId, type ReactNode } from "react";

import { SettingRow } from "./SettingRow";
import { Spinner } from "./Spinner";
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
      <div className="control-with-spinner">
        <Switch id={id} checked={checked} onChange={onChange} disabled={disabled || isUpdating} label={label} />
        {isUpdating ? <Spinner /> : null}
      </div>
    </SettingRow>
  );
}
