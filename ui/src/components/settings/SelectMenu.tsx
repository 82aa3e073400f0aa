// A select menu: a button showing the chosen option's label (or a
// placeholder) and a chevron, and a list that opens under (or above) it.
// A press outside closes the list; Escape closes it without letting the key
// reach outer handlers (an enclosing dialog stays open) and gives the focus
// back to the button.
//
// Keyboard: ArrowDown or ArrowUp on the button opens the list (as Enter and
// Space do); the open list takes the focus with the chosen option active,
// ArrowUp and ArrowDown move over the enabled options (stopping at the
// ends), Home and End jump, a typed letter moves to the next option whose
// label starts with it, Enter and Space choose, Tab closes and moves on.
//
// The list opens above the button when there is no room for it below inside
// the scrolling box that holds the menu (or the window) and more room above.
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { moveActive, nextByLetter } from "../../lib/menuKeys";

export type SelectOption = { value: string; label: ReactNode; description?: ReactNode; disabled?: boolean };

// The part of the window the list may use: the window, narrowed by every
// ancestor that clips its content.
function visibleBox(el: HTMLElement): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (/(auto|scroll|hidden|clip)/.test(style.overflowY)) {
      const r = p.getBoundingClientRect();
      top = Math.max(top, r.top);
      bottom = Math.min(bottom, r.bottom);
    }
  }
  return { top, bottom };
}

/** Where the list goes: the asked side, unless it does not fit there and the other side has more room. */
export function listPlacement(asked: "below" | "above", listHeight: number, room: { above: number; below: number }): "below" | "above" {
  const fits = (side: "below" | "above") => listHeight <= room[side];
  if (fits(asked)) return asked;
  const other = asked === "below" ? "above" : "below";
  return fits(other) || room[other] > room[asked] ? other : asked;
}

export function SelectMenu({
  options,
  selectedValue,
  onSelect,
  placeholder,
  disabled = false,
  onOpen,
  placement = "below",
  tone = "brand",
  menuClassName,
  label,
}: {
  options: readonly SelectOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onOpen?: () => void;
  placement?: "below" | "above";
  tone?: "brand" | "neutral";
  menuClassName?: string;
  /** The accessible name of the button (the row's title). */
  label?: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [side, setSide] = useState(placement);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const selected = options.find((o) => o.value === selectedValue);
  const enabled = options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // Opening: the side with room, the focus on the list, the active option in view.
  useLayoutEffect(() => {
    if (!open || !list.current || !button.current) return;
    const box = visibleBox(root.current ?? button.current);
    const r = button.current.getBoundingClientRect();
    setSide(listPlacement(placement, list.current.offsetHeight + 4, { above: r.top - box.top, below: box.bottom - r.bottom }));
    list.current.focus({ preventScroll: true });
    // Only when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useEffect(() => {
    if (!open) return;
    (list.current?.querySelector(`[data-index="${active}"]`) as HTMLElement | null)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, side]);

  const show = () => {
    if (disabled) return;
    onOpen?.();
    const at = options.findIndex((o) => o.value === selectedValue && !o.disabled);
    setActive(at >= 0 ? at : (enabled[0] ?? 0));
    setSide(placement);
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const choose = (index: number) => {
    const o = options[index];
    if (!o || o.disabled) return;
    onSelect(o.value);
    close(true);
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      show();
    }
  };
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = Math.max(0, enabled.indexOf(active));
    const moved = moveActive(e.key, at, enabled.length);
    if (moved !== null) {
      e.preventDefault();
      setActive(enabled[moved]!);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose(active);
    } else if (e.key === "Tab") {
      // The focus goes back to the button, and Tab moves on from there.
      close(true);
    } else if (e.key.length === 1 && /\p{L}|\p{N}/u.test(e.key) && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const names = enabled.map((i) => list.current?.querySelector(`[data-index="${i}"] .select-option-label`)?.textContent?.trim() ?? "");
      const next = nextByLetter(names, at, e.key);
      if (next !== null) setActive(enabled[next]!);
    }
  };

  return (
    <div
      ref={root}
      className={`select-menu tone-${tone}${disabled ? " disabled" : ""}`}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open && !disabled) {
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          e.preventDefault();
          close(true);
        }
      }}
    >
      <button
        ref={button}
        type="button"
        className="select-button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={label}
        onClick={() => (open ? close(true) : show())}
        onKeyDown={onButtonKey}
      >
        <span className={`select-value${selected ? "" : " placeholder"}`} dir="auto">
          {selected ? selected.label : (placeholder ?? t("common.selectOption"))}
        </span>
        <svg className={`select-chevron${open ? " open" : ""}`} viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
          <path d="M4 6l4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
      {open ? (
        <div
          ref={list}
          id={listId}
          role="listbox"
          tabIndex={-1}
          aria-label={label}
          aria-activedescendant={options.length > 0 ? `${listId}-${active}` : undefined}
          className={["select-list", side, menuClassName].filter(Boolean).join(" ")}
          onKeyDown={onListKey}
        >
          {options.length === 0 ? (
            <div className="select-empty">{t("common.noOptionsFound")}</div>
          ) : (
            options.map((o, i) => {
              const isSelected = o.value === selectedValue;
              return (
                <button
                  key={o.value}
                  id={`${listId}-${i}`}
                  data-index={i}
                  type="button"
                  role="option"
                  tabIndex={-1}
                  aria-selected={isSelected}
                  aria-disabled={o.disabled || undefined}
                  disabled={o.disabled}
                  className={`select-option${isSelected ? " selected" : ""}${i === active ? " active" : ""}`}
                  onMouseMove={() => !o.disabled && i !== active && setActive(i)}
                  onClick={() => choose(i)}
                >
                  <span className="select-option-text">
                    <span className="select-option-label" dir="auto">{o.label}</span>
                    {o.description ? <span className="select-option-description">{o.description}</span> : null}
                  </span>
                  {isSelected ? (
                    <svg className="select-check" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                      <path d="M3 8.5l3.2 3L13 5" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
                    </svg>
                  ) : null}
                </button>
              );
            })
          )}
        </div>
      ) : null}
    </div>
  );
}
