// A binding drawn as a row of key caps, one raised key per part, named as
// the user knows the keys ("右 Alt", "Ctrl", "⊞"). The row is one image for
// assistive technology, labelled "Ctrl + Shift + A"; the single caps are
// hidden from it. Caps can show as pressed (held), as partial (a dashed
// outline) and can lift under the pointer when the row sits in a button.
import type { CSSProperties } from "react";

import { keycapLabel, keycapNames } from "../lib/keys";

const CJK = /[\p{Script=Han}\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}]/u;

export function Keycaps({
  binding,
  size = "sm",
  pressed = false,
  partial = false,
  lift = false,
  style,
}: {
  binding: string;
  size?: "sm" | "screen" | "line";
  pressed?: boolean;
  partial?: boolean;
  lift?: boolean;
  style?: CSSProperties;
}) {
  const names = keycapNames(binding);
  const state = pressed ? " pressed" : partial ? " partial" : "";
  return (
    // A chord is pressed in its order in every language: drawn left to right.
    <span role="img" aria-label={keycapLabel(binding)} className={`keycaps size-${size}${lift ? " lift" : ""}`} style={style} dir="ltr">
      {names.map((name, i) => (
        <kbd key={`${i}:${name}`} aria-hidden="true" className={`keycap${state}${CJK.test(name) ? " cjk" : ""}`}>
          {name}
        </kbd>
      ))}
    </span>
  );
}
