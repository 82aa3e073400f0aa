// A titled group of setting rows: a small bold heading with a rule under it,
// the description under the heading, then the rows.
import type { ReactNode } from "react";

export function SettingsGroup({
  title,
  description,
  children,
}: {
  title?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="settings-group">
      {title ? (
        <header className="settings-group-head">
          <h3 className="settings-group-title">{title}</h3>
          {description ? <p className="settings-group-description">{description}</p> : null}
        </header>
      ) : null}
      <div className="settings-group-rows">{children}</div>
    </section>
  );
}
