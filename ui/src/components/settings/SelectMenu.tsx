// A select menu: a button with the chosen option's label (else the
// placeholder) that opens a list of options. A press outside closes it;
// Escape closes it without reaching outer handlers and gives the focus back
// to the button.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

export type SelectOption = { value: string; label: string; description?: string; disabled?: boolean };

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
  options: SelectOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onOpen?: () => void;
  placement?: "below" | "above";
  tone?: "brand" | "neutral";
  menuClassName?: string;
  label?: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const selected = options.find((o) => o.value === selectedValue);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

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
        aria-label={label}
        onClick={toggle}
      >
        <span className="select-value">{selected ? selected.label : (placeholder ?? t("common.selectOption"))}</span>
        <svg className={`select-chevron${open ? " open" : ""}`} viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
          <path d="M4 6l4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" />
        </svg>
      </button>
      {open ? (
        <ul role="listbox" className={["select-options", `place-${placement}`, menuClassName].filter(Boolean).join(" ")}>
          {options.length === 0 ? <li className="select-empty">{t("common.noOptionsFound")}</li> : null}
          {options.map((o) => (
            <li key={o.value}>
              <button
                type="button"
                role="option"
                aria-selected={o.value === selectedValue}
                disabled={o.disabled}
                className={`select-option${o.value === selectedValue ? " selected" : ""}`}
                onClick={() => {
                  onSelect(o.value);
                  setOpen(false);
                }}
              >
                <span className="select-option-text">
                  <span className="select-option-label">{o.label}</span>
                  {o.description ? <span className="select-option-description">{o.description}</span> : null}
                </span>
                {o.value === selectedValue ? (
                  <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
                    <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="1.8" />
                  </svg>
                ) : null}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
