// A titled group of setting rows: a small bold heading with a rule under it,
// the description under the heading, then the rows with no gaps of their own.
// Rows inside a group have no border of their own unless they say otherwise.
import { createContext, type ReactNode } from "react";

export const InSettingsGroup = createContext(false);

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
        <header className="settings-group-head">
          <h3 className="settings-group-title">{title}</h3>
          {description ? <p className="settings-group-description">{description}</p> : null}
        </header>
      ) : null}
      <div className="settings-group-rows">
        <InSettingsGroup.Provider value={true}>{children}</InSettingsGroup.Provider>
      </div>
    </section>
  );
}
