// The group and the row every settings view is built from. A group has an
// optional small bold heading with a rule under it and its rows follow with
// no gaps of their own; a row pairs a title and an inline description with
// its control, beside the text (horizontal) or under it (stacked).
import { createContext, useContext, type ReactNode } from "react";

// Rows inside a group have no border of their own.
const InGroup = createContext(false);

export function SettingsGroup({
  title,
  description,
  children,
  className,
}: {
  title?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={["settings-group", className].filter(Boolean).join(" ")}>
      {title ? (
        <div className="settings-group-head">
          <h3 className="settings-group-title">{title}</h3>
          {description ? <p className="settings-group-description">{description}</p> : null}
        </div>
      ) : null}
      <div className="settings-group-rows">
        <InGroup.Provider value={true}>{children}</InGroup.Provider>
      </div>
    </section>
  );
}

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
  className,
}: SettingRowProps) {
  const inGroup = useContext(InGroup);
  const classes = ["setting-row", (grouped ?? inGroup) ? "grouped" : "alone", layout, disabled ? "dimmed" : "", className];
  return (
    <div className={classes.filter(Boolean).join(" ")}>
      <div className="setting-row-text">
        <div className="setting-row-title">{title}</div>
        {description ? <div className="setting-row-description">{description}</div> : null}
      </div>
      <div className={`setting-row-control${grow ? " grow" : ""}`}>{children}</div>
    </div>
  );
}

/** A small turning ring: something is being written or loaded. */
export function Spinner({ label }: { label?: string }) {
  return <span className="spinner" role={label ? "status" : undefined} aria-label={label} aria-hidden={label ? undefined : true} />;
}
