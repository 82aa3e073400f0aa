// A tooltip for any anchor: shown after 380 ms of hover (at once when
// another closed less than 600 ms ago, and at once on keyboard focus);
// hidden on leaving, on losing the focus, on a press, on Escape and on any
// scroll. Placed above the anchor unless fewer than 8 px would remain (or
// below when asked and it fits), 8 px away, centred and kept 8 px inside the
// window, at most 248 px wide. Asked to stand beside the anchor (`end`: a
// row in a column of rows, which a tip above or below would cover), it
// goes on the anchor's end side (its start side where the window has no
// room there), centred on it vertically.
import { cloneElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode, type Ref } from "react";
import { createPortal } from "react-dom";

import "../styles/settings.css";

const SHOW_DELAY_MS = 380;
const GRACE_MS = 600;
const GAP = 8;
const EDGE = 8;
const ARROW_EDGE = 12;

let lastClosed = 0;

// Where the tip stands from its anchor.
type Placement = "above" | "below" | "left" | "right";
type Position = { left: number; top: number; arrow: number; placement: Placement };

export function Tooltip({
  title,
  text,
  children,
  side = "above",
}: {
  title?: ReactNode;
  text?: ReactNode;
  children: ReactElement<Record<string, unknown>>;
  side?: "above" | "below" | "end";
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

  // A tip that loses its text while shown (its anchor opened a menu, say) goes.
  useEffect(() => {
    if (empty) hide();
  }, [empty]);

  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) {
      setPos(null);
      return;
    }
    const a = anchor.current.getBoundingClientRect();
    const w = tip.current.offsetWidth;
    const h = tip.current.offsetHeight;
    if (side === "end") {
      const rtl = getComputedStyle(anchor.current).direction === "rtl";
      const right = a.right + GAP;
      const left = a.left - GAP - w;
      const fitsRight = right + w <= window.innerWidth - EDGE;
      const fitsLeft = left >= EDGE;
      const onRight = rtl ? !fitsLeft && fitsRight : fitsRight || !fitsLeft;
      const middle = a.top + a.height / 2;
      const top = Math.min(Math.max(EDGE, middle - h / 2), window.innerHeight - EDGE - h);
      const arrow = Math.min(Math.max(ARROW_EDGE, middle - top), h - ARROW_EDGE);
      setPos({ left: onRight ? right : left, top, arrow, placement: onRight ? "right" : "left" });
      return;
    }
    const fitsAbove = a.top - GAP - h >= EDGE;
    const fitsBelow = a.bottom + GAP + h <= window.innerHeight - EDGE;
    const below = side === "below" ? fitsBelow || !fitsAbove : !fitsAbove;
    const centre = a.left + a.width / 2;
    const left = Math.min(Math.max(EDGE, centre - w / 2), window.innerWidth - EDGE - w);
    const arrow = Math.min(Math.max(ARROW_EDGE, centre - left), w - ARROW_EDGE);
    setPos({ left, top: below ? a.bottom + GAP : a.top - GAP - h, arrow, placement: below ? "below" : "above" });
  }, [open, side]);

  const child = children;
  const props = child.props as Record<string, ((e: unknown) => void) | undefined>;
  const chain = (name: string, own: (e: unknown) => void) => (e: unknown) => {
    props[name]?.(e);
    own(e);
  };
  // The anchor's own ref (a view that focuses it) keeps working.
  const ownRef = (child.props as { ref?: Ref<HTMLElement | null> }).ref;
  const anchored = cloneElement(child, {
    ref: (el: HTMLElement | null) => {
      anchor.current = el;
      if (typeof ownRef === "function") ownRef(el);
      else if (ownRef) ownRef.current = el;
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
              className={`tooltip${pos && pos.placement !== "above" ? ` ${pos.placement}` : ""}`}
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
