// The word list as a grid with a filter (all, learned, added by the user),
// selection with a two-step delete, and a menu per word to edit or delete it.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import { useDismiss } from "../../components/useDismiss";
import { cleanWord, WORD_LIMIT } from "../../lib/words";
import { notify } from "../../stores/notices";

type Filter = "all" | "auto" | "manual";

const SPARKLE = "M8 1.5l1.4 4.1 4.1 1.4-4.1 1.4L8 12.5 6.6 8.4 2.5 7l4.1-1.4zM13 11l.6 1.4 1.4.6-1.4.6L13 15l-.6-1.4-1.4-.6 1.4-.6z";
const PEN = "M10.5 2.5l3 3-8 8H2.5v-3zM9 4l3 3";

function Glyph({ d, label }: { d: string; label?: string }) {
  return (
    <svg className="word-glyph" viewBox="0 0 16 16" width="13" height="13" aria-hidden={label ? undefined : true} aria-label={label} role={label ? "img" : undefined}>
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" />
    </svg>
  );
}

const composing = (e: KeyboardEvent) => e.nativeEvent.isComposing || e.keyCode === 229;

export function WordGrid({
  words,
  learned,
  writing,
  onChange,
}: {
  words: string[];
  learned: Set<string>;
  writing: boolean;
  onChange: (words: string[]) => void;
}) {
  const { t } = useTranslation();
  const [filter, setFilter] = useState<Filter>("all");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const [confirming, setConfirming] = useState(false);
  const menuBox = useRef<HTMLDivElement>(null);

  const isLearned = (w: string) => learned.has(w.toLowerCase());
  const autoCount = words.filter(isLearned).length;
  const filtered = words.filter((w) => (filter === "all" ? true : filter === "auto" ? isLearned(w) : !isLearned(w)));

  // Selections of words that left the list go; an empty selection ends the question.
  useEffect(() => {
    setSelected((old) => {
      const kept = new Set([...old].filter((w) => words.includes(w)));
      return kept.size === old.size ? old : kept;
    });
  }, [words]);
  useEffect(() => {
    if (selected.size === 0) setConfirming(false);
  }, [selected]);

  useDismiss(menu !== null, menuBox, () => setMenu(null), { escape: false });

  const toggle = (w: string) =>
    setSelected((old) => {
      const next = new Set(old);
      if (next.has(w)) next.delete(w);
      else next.add(w);
      return next;
    });

  const deleteSelected = () => {
    if (!confirming) {
      setConfirming(true);
      return;
    }
    onChange(words.filter((w) => !selected.has(w)));
    setSelected(new Set());
    setConfirming(false);
  };

  const commitEdit = () => {
    if (editing === null) return;
    const next = cleanWord(editText);
    if (next === "" || next === editing) {
      setEditing(null);
      return;
    }
    if (next.length > WORD_LIMIT) return;
    if (words.some((w) => w !== editing && w.toLowerCase() === next.toLowerCase())) {
      notify({ title: t("settings.advanced.customWords.duplicate", { word: next }) });
      return;
    }
    onChange(words.map((w) => (w === editing ? next : w)));
    setEditing(null);
  };

  const anySelected = selected.size > 0;

  return (
    <div className="word-grid-frame">
      <div className="word-grid-bar">
        <div className="segmented" role="group">
          {(
            [
              ["all", t("quib.customWords.filter.all"), null],
              ["auto", t("quib.customWords.filter.auto", { count: autoCount }), SPARKLE],
              ["manual", t("quib.customWords.filter.manual", { count: words.length - autoCount }), PEN],
            ] as const
          ).map(([value, label, icon]) => (
            <button
              key={value}
              type="button"
              className={`segment${filter === value ? " active" : ""}`}
              aria-pressed={filter === value}
              onClick={() => setFilter(value)}
            >
              {icon ? <Glyph d={icon} /> : null}
              {label}
            </button>
          ))}
        </div>
        {anySelected ? (
          <div className="selection-bar">
            <span>{t("quib.customWords.selected", { count: selected.size })}</span>
            <Button variant="secondary" size="sm" onClick={() => setSelected((old) => new Set([...old, ...filtered]))}>
              {t("quib.customWords.selectAll")}
            </Button>
            <Button variant="secondary" size="sm" onClick={() => setSelected(new Set())}>
              {t("quib.customWords.clearSelection")}
            </Button>
            <Button variant="danger" size="sm" disabled={writing} onClick={deleteSelected}>
              {confirming ? t("quib.customWords.confirmDelete", { count: selected.size }) : t("quib.customWords.deleteSelected")}
            </Button>
          </div>
        ) : null}
      </div>
      {filtered.length === 0 ? (
        <p className="words-empty">{t("quib.customWords.emptyFilter")}</p>
      ) : (
        <ul className={`word-grid${anySelected ? " selecting" : ""}`}>
          {filtered.map((w) => {
            const on = selected.has(w);
            const auto = isLearned(w);
            return (
              <li key={w} className={`word-cell${on ? " selected" : ""}${menu === w ? " menu-open" : ""}`} data-word={w}>
                {auto ? (
                  <Tooltip text={t("quib.customWords.learnedTooltip")}>
                    <span className="word-kind" tabIndex={-1}>
                      <Glyph d={SPARKLE} />
                    </span>
                  </Tooltip>
                ) : (
                  <span className="word-kind">
                    <Glyph d={PEN} />
                  </span>
                )}
                {editing === w ? (
                  <input
                    className="word-edit"
                    autoFocus
                    maxLength={WORD_LIMIT}
                    value={editText}
                    onChange={(e) => setEditText(e.target.value)}
                    onBlur={commitEdit}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" && !composing(e)) {
                        e.preventDefault();
                        commitEdit();
                      } else if (e.key === "Escape") {
                        e.preventDefault();
                        setEditing(null);
                      }
                    }}
                  />
                ) : (
                  <span className="word-text" title={w} dir="auto">
                    {w}
                  </span>
                )}
                <span className="word-controls">
                  <button
                    type="button"
                    className="word-more"
                    aria-label={t("quib.customWords.more", { word: w })}
                    aria-expanded={menu === w}
                    onClick={() => setMenu(menu === w ? null : w)}
                  >
                    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
                      <circle cx="3.5" cy="8" r="1.2" fill="currentColor" />
                      <circle cx="8" cy="8" r="1.2" fill="currentColor" />
                      <circle cx="12.5" cy="8" r="1.2" fill="currentColor" />
                    </svg>
                  </button>
                  <span
                    role="checkbox"
                    tabIndex={0}
                    aria-checked={on}
                    aria-label={t("quib.customWords.select", { word: w })}
                    className={`word-check${on ? " on" : ""}`}
                    onClick={() => toggle(w)}
                    onKeyDown={(e) => {
                      if (e.key === " " || e.key === "Enter") {
                        e.preventDefault();
                        toggle(w);
                      }
                    }}
                  >
                    {on ? (
                      <svg viewBox="0 0 16 16" width="10" height="10" aria-hidden="true">
                        <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="2" />
                      </svg>
                    ) : null}
                  </span>
                </span>
                {menu === w ? (
                  <div ref={menuBox} className="word-menu" role="menu">
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        setMenu(null);
                        setEditing(w);
                        setEditText(w);
                      }}
                    >
                      {t("quib.customWords.edit")}
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      className="danger"
                      disabled={writing}
                      onClick={() => {
                        setMenu(null);
                        onChange(words.filter((x) => x !== w));
                      }}
                    >
                      {t("quib.customWords.delete")}
                    </button>
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
