// The interface's icons: small line drawings on a 24-unit grid, drawn in the
// text colour, bundled with the page so they look the same on every machine
// (no icon depends on an emoji font). Decorative by default; give `label`
// when the icon alone carries a meaning.
import type { CSSProperties } from "react";

// Each icon is one or more path outlines; `solid` icons are filled instead
// of stroked.
const ICONS = {
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  close: ["M6 6l12 12M18 6L6 18"],
  chevronDown: ["M6 9l6 6 6-6"],
  chevronUp: ["M6 15l6-6 6 6"],
  chevronEnd: ["M9 6l6 6-6 6"],
  globe: ["M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0z", "M3.5 9h17M3.5 15h17", "M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z"],
  lock: ["M6 11h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1z", "M8 11V7.5a4 4 0 0 1 8 0V11", "M12 15v2"],
  folder: ["M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"],
  sparkle: ["M11 3l1.8 5.2L18 10l-5.2 1.8L11 17l-1.8-5.2L4 10l5.2-1.8z", "M18.5 15l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"],
  pen: ["M15.5 4.5l4 4L8 20H4v-4z", "M13 7l4 4"],
  upload: ["M12 15V4", "M7.5 8.5L12 4l4.5 4.5", "M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4"],
  board: ["M4 4h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z", "M8.5 20l2-4M15.5 20l-2-4", "M7 8.5h6M7 11.5h4"],
  cap: ["M2.5 9.5L12 5l9.5 4.5L12 14z", "M6.5 11.6V16c0 1.3 2.5 2.8 5.5 2.8s5.5-1.5 5.5-2.8v-4.4", "M21.5 9.5V15"],
  chat: ["M5 4.5h14a2 2 0 0 1 2 2V15a2 2 0 0 1-2 2h-8l-5 4v-4H5a2 2 0 0 1-2-2V6.5a2 2 0 0 1 2-2z", "M8 9.5h8M8 12.5h5"],
  sliders: ["M4 7h9M17 7h3", "M15 5v4", "M4 17h3M11 17h9", "M9 15v4"],
  chart: ["M5 20V11M12 20V5M19 20v-6", "M3 20h18"],
  mail: ["M5 5h14a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z", "M3.5 6.5L12 13l8.5-6.5"],
  book: ["M12 6.5C10.3 5 7.8 4.5 4 4.5v13c3.8 0 6.3.5 8 2 1.7-1.5 4.2-2 8-2v-13c-3.8 0-6.3.5-8 2z", "M12 6.5v13"],
  shield: ["M12 3l7 3v5.5c0 4.4-3 8-7 9.5-4-1.5-7-5.1-7-9.5V6z"],
  info: ["M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0z", "M12 11v5.5", "M12 7.5v.5"],
  document: ["M7 3h7l5 5v12a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z", "M14 3v5h5", "M9.5 13h5M9.5 16.5h5"],
  signOut: ["M9 20H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h3", "M16 16l4-4-4-4", "M20 12H10"],
  signIn: ["M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3", "M10 16l4-4-4-4", "M14 12H4"],
} as const;

// Filled shapes.
const SOLID = {
  more: ["M4 12a1.6 1.6 0 1 0 3.2 0 1.6 1.6 0 1 0-3.2 0zM10.4 12a1.6 1.6 0 1 0 3.2 0 1.6 1.6 0 1 0-3.2 0zM16.8 12a1.6 1.6 0 1 0 3.2 0 1.6 1.6 0 1 0-3.2 0z"],
  triangleStart: ["M16 5.5v13L6.5 12z"],
  triangleEnd: ["M8 5.5v13l9.5-6.5z"],
} as const;

export type IconName = keyof typeof ICONS | keyof typeof SOLID;

export function Icon({
  name,
  size = 16,
  label,
  className,
  strokeWidth = 1.8,
  style,
}: {
  name: IconName;
  size?: number;
  label?: string;
  className?: string;
  strokeWidth?: number;
  style?: CSSProperties;
}) {
  const solid = name in SOLID;
  const paths: readonly string[] = solid ? SOLID[name as keyof typeof SOLID] : ICONS[name as keyof typeof ICONS];
  return (
    <svg
      className={["icon", className].filter(Boolean).join(" ")}
      data-icon={name}
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill={solid ? "currentColor" : "none"}
      stroke={solid ? "none" : "currentColor"}
      strokeWidth={solid ? undefined : strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      style={style}
    >
      {paths.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}
