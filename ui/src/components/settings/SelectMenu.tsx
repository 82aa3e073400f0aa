// A select menu: a button showing the chosen option's label (or a
// placeholder) and a chevron, and a list that opens under (or above) it.
// A press outside closes the list; Escape closes it without letting the key
// reach outer handlers (an enclosing dialog stays open) and gives the focus
// back to the button.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export type SelectOption = { value: string; label: ReactNode; description?: ReactNode; disabled?: boolean };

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
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const listId = useId();
  const selected = options.find((o) => o.value === selectedValue);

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

  const toggle = () => {
    if (disabled) return;
    if (!open) onOpen?.();
    setOpen(!open);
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
          setOpen(false);
          button.current?.focus();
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
        onClick={toggle}
      >
        <span className={`select-value${selected ? "" : " placeholder"}`} dir="auto">
          {selected ? selected.label : (placeholder ?? t("common.selectOption"))}
        </span>
        <svg className={`select-chevron${open ? " open" : ""}`} viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
          <path d="M4 6l4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
      {open ? (
        <div id={listId} role="listbox" className={["select-list", placement, menuClassName].filter(Boolean).join(" ")}>
          {options.length === 0 ? (
            <div className="select-empty">{t("common.noOptionsFound")}</div>
          ) : (
            options.map((o) => {
              const isSelected = o.value === selectedValue;
              return (
                <button
                  key={o.value}
                  type="button"
                  role="option"
                  aria-selected={isSelected}
                  aria-disabled={o.disabled || undefined}
                  disabled={o.disabled}
                  className={`select-option${isSelected ? " selected" : ""}`}
                  onClick={() => {
                    if (o.disabled) return;
                    onSelect(o.value);
                    setOpen(false);
                  }}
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
