// A tooltip for any anchor: shown after 380 ms of hover (at once when
// another closed less than 600 ms ago, and at once on keyboard focus);
// hidden on leaving, on losing the focus, on a press, on Escape and on any
// scroll. Placed above the anchor unless fewer than 8 px would remain (or
// below when asked and it fits), 8 px away, centred and kept 8 px inside the
// window, at most 248 px wide.
import { cloneElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { createPortal } from "react-dom";

import "../styles/settings.css";

const SHOW_DELAY_MS = 380;
const GRACE_MS = 600;
const GAP = 8;
const EDGE = 8;
const ARROW_EDGE = 12;

let lastClosed = 0;

type Position = { left: number; top: number; arrow: number; below: boolean };

export function Tooltip({
  title,
  text,
  children,
  side = "above",
}: {
  title?: ReactNode;
  text?: ReactNode;
  children: ReactElement<Record<string, unknown>>;
  side?: "above" | "below";
}) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<Position | null>(null);
  const anchor = useRef<HTMLElement | null>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const id = useId();
  const empty = !title && !text;

  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const show = (now: boolean) => {
    if (empty) return;
    clear();
    if (now || Date.now() - lastClosed < GRACE_MS) setOpen(true);
    else timer.current = setTimeout(() => setOpen(true), SHOW_DELAY_MS);
  };
  const hide = () => {
    clear();
    setOpen((was) => {
      if (was) lastClosed = Date.now();
      return false;
    });
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") hide();
    };
    const onScroll = () => hide();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open]);

  useEffect(() => clear, []);

  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) {
      setPos(null);
      return;
    }
    const a = anchor.current.getBoundingClientRect();
    const w = tip.current.offsetWidth;
    const h = tip.current.offsetHeight;
    const fitsAbove = a.top - GAP - h >= EDGE;
    const fitsBelow = a.bottom + GAP + h <= window.innerHeight - EDGE;
    const below = side === "below" ? fitsBelow || !fitsAbove : !fitsAbove;
    const centre = a.left + a.width / 2;
    const left = Math.min(Math.max(EDGE, centre - w / 2), window.innerWidth - EDGE - w);
    const arrow = Math.min(Math.max(ARROW_EDGE, centre - left), w - ARROW_EDGE);
    setPos({ left, top: below ? a.bottom + GAP : a.top - GAP - h, arrow, below });
  }, [open, side]);

  const child = children;
  const props = child.props as Record<string, ((e: unknown) => void) | undefined>;
  const chain = (name: string, own: (e: unknown) => void) => (e: unknown) => {
    props[name]?.(e);
    own(e);
  };
  const anchored = cloneElement(child, {
    ref: (el: HTMLElement | null) => {
      anchor.current = el;
    },
    onMouseEnter: chain("onMouseEnter", () => show(false)),
    onMouseLeave: chain("onMouseLeave", hide),
    onFocus: chain("onFocus", (e) => {
      const target = (e as { currentTarget?: Element }).currentTarget;
      if (target && (target as HTMLElement).matches?.(":focus-visible")) show(true);
    }),
    onBlur: chain("onBlur", hide),
    onMouseDown: chain("onMouseDown", hide),
    "aria-describedby": open ? id : undefined,
  });

  return (
    <>
      {anchored}
      {open
        ? createPortal(
            <div
              ref={tip}
              id={id}
              role="tooltip"
              className={`tooltip${pos?.below ? " below" : ""}`}
              style={pos ? { left: pos.left, top: pos.top, ["--arrow" as string]: `${pos.arrow}px` } : { visibility: "hidden", left: 0, top: 0 }}
            >
              {title ? <div className="tooltip-title">{title}</div> : null}
              {text ? <div className="tooltip-text">{text}</div> : null}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
