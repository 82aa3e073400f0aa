// The row every setting uses: a title with its description, and the control
// at the trailing edge (horizontal) or under the text (stacked).
import "../../styles/settings.css";
import type { ReactNode } from "react";

export type SettingRowProps = {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  grow?: boolean;
  labelFor?: string;
};

export function SettingRow({
  title,
  description,
  children,
  grouped = false,
  layout = "horizontal",
  disabled = false,
  grow = false,
  labelFor,
}: SettingRowProps) {
  const classes = ["setting-row", `setting-row-${layout}`, grouped ? "grouped" : "alone", disabled ? "disabled" : "", grow ? "grow" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes}>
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
      <div className="setting-row-control">{children}</div>
    </div>
  );
}
