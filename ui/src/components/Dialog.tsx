// The shared modal dialog: a backdrop over the window that centres a panel
// with a header (title, description, close button), a scrolling body and an
// optional footer. While open it keeps the focus inside the panel, closes on
// Escape and on a press on the backdrop (when dismissible), and blocks the
// page's scrolling; closing gives the focus back.
//
// The keys work wherever the focus is: when it has fallen out of the panel
// (a focused button that became disabled or went away leaves it on the
// page's body), Escape still closes the dialog and Tab brings the focus back
// into it. Of dialogs open over each other, the last one opened takes them.
import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

export type DialogProps = {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  onOpenChange: (open: boolean) => void;
  description?: ReactNode;
  footer?: ReactNode;
  closeLabel?: string;
  dismissible?: boolean;
  closeOnBackdrop?: boolean;
  showCloseButton?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  panelClassName?: string;
  contentClassName?: string;
  contentFades?: boolean;
};

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// What can take the focus: drawn (not under `display: none`, not hidden or
// collapsed), enabled (also through a disabled fieldset), and not inside a
// part taken out of the page's interaction (`inert`, `aria-hidden`), such as
// the invisible copies that views lay out to measure.
function canTakeFocus(el: HTMLElement): boolean {
  if (el.matches(":disabled") || el.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  if (el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility === "visible";
}

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(canTakeFocus);
}

// The panels of the open dialogs, the one opened last at the end.
const openPanels: HTMLElement[] = [];

// Tab and Shift+Tab inside `panel`: the next (previous) focusable element,
// wrapping at both ends; the panel itself when it holds none. An element
// that does not take the focus is passed over for the one after it, so a
// key press always moves the focus when anything else can have it.
function cycleFocus(panel: HTMLElement, backwards: boolean): void {
  const items = focusables(panel);
  const at = items.indexOf(document.activeElement as HTMLElement);
  const step = backwards ? -1 : 1;
  let next = at === -1 ? (backwards ? items.length - 1 : 0) : at + step;
  for (let tried = 0; tried < items.length; tried++, next += step) {
    const item = items[(next + items.length) % items.length]!;
    if (item === document.activeElement) return;
    item.focus();
    if (document.activeElement === item) return;
  }
  if (!panel.contains(document.activeElement)) panel.focus();
}

export function Dialog({
  open,
  title,
  children,
  onOpenChange,
  description,
  footer,
  closeLabel = "Close",
  dismissible = true,
  closeOnBackdrop = true,
  showCloseButton = true,
  initialFocus,
  panelClassName,
  contentClassName,
  contentFades = true,
}: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  const latest = useRef({ dismissible, onOpenChange });
  latest.current = { dismissible, onOpenChange };

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const frame = requestAnimationFrame(() => (initialFocus?.current ?? panel.current)?.focus());
    return () => {
      cancelAnimationFrame(frame);
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, [open, initialFocus]);

  // Keys pressed while the focus is outside the panel (on the body, most
  // often); those inside reach the panel's own handler.
  useEffect(() => {
    const own = panel.current;
    if (!open || !own) return;
    openPanels.push(own);
    const onKey = (e: KeyboardEvent) => {
      if (openPanels[openPanels.length - 1] !== own || own.contains(e.target as Node)) return;
      if (e.key === "Escape" && latest.current.dismissible) {
        e.preventDefault();
        latest.current.onOpenChange(false);
      } else if (e.key === "Tab") {
        e.preventDefault();
        cycleFocus(own, e.shiftKey);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openPanels.splice(openPanels.indexOf(own), 1);
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    // Keys of a dialog opened from inside this one reach this handler too
    // (through the component tree): they belong to that dialog.
    if (!panel.current?.contains(e.target as Node)) return;
    if (e.key === "Escape" && dismissible) {
      e.stopPropagation();
      onOpenChange(false);
      return;
    }
    if (e.key !== "Tab" || !panel.current) return;
    e.preventDefault();
    cycleFocus(panel.current, e.shiftKey);
  };

  return createPortal(
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && dismissible && closeOnBackdrop) onOpenChange(false);
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        className={["dialog-panel", panelClassName].filter(Boolean).join(" ")}
        onKeyDown={onKeyDown}
      >
        <div className="dialog-header">
          <div>
            <h2 id={titleId} className="dialog-title">
              {title}
            </h2>
            {description ? (
              <p id={descriptionId} className="dialog-description">
                {description}
              </p>
            ) : null}
          </div>
          {dismissible && showCloseButton ? (
            <button type="button" className="dialog-close" aria-label={closeLabel} onClick={() => onOpenChange(false)}>
              <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                <path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
              </svg>
            </button>
          ) : null}
        </div>
        <div className={["dialog-body", contentFades ? "dialog-body-fades" : "", contentClassName].filter(Boolean).join(" ")}>
          {children}
        </div>
        {footer ? <div className="dialog-footer">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
