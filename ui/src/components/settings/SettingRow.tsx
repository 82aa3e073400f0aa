// The row every setting uses: a title with its description inline under it,
// and the control at the trailing edge (horizontal) or under the text
// (stacked).
import { useContext, type ReactNode } from "react";

import { InSettingsGroup } from "./SettingsGroup";

export type SettingRowProps = {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  /** Default: whether the row is inside a `SettingsGroup`. */
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  /** Dims the title and description; the control keeps its own disabled flag. */
  disabled?: boolean;
  /** The control takes the remaining width. */
  grow?: boolean;
  /** The id of the control the title labels. */
  labelFor?: string;
  className?: string;
};

export function SettingRow({
  title,
  description,
  children,
  grouped,
  layout = "horizontal",
  disabled = false,
  grow = false,
  labelFor,
  className,
}: SettingRowProps) {
  const inGroup = useContext(InSettingsGroup);
  const classes = ["setting-row", (grouped ?? inGroup) ? "grouped" : "alone", layout, disabled ? "dimmed" : "", className];
  return (
    <div className={classes.filter(Boolean).join(" ")}>
      <div className="setting-row-text">
        {labelFor ? (
          <label className="setting-row-title" htmlFor={labelFor}>
            {title}
          </label>
        ) : (
          <div className="setting-row-title">{title}</div>
        )}
        {description ? <div className="setting-row-description">{description}</div> : null}
      </div>
      <div className={`setting-row-control${grow ? " grow" : ""}`}>{children}</div>
    </div>
  );
}
