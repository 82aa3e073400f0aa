// The word list as a grid with a filter (all, learned, added by the user),
// selection with a two-step delete, and a menu per word to edit or delete it.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { Tooltip } from "../../components/Tooltip";
import { useDismiss } from "../../components/useDismiss";
import { cleanWord, WORD_LIMIT } from "../../lib/words";
import { notify } from "../../stores/notices";

type Filter = "all" | "auto" | "manual";

function Glyph({ name }: { name: "sparkle" | "pen" }) {
  return <Icon name={name} size={13} strokeWidth={1.6} className="word-glyph" />;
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
      {/* While words are selected in a narrow column, the filter's counted
          segments show their icon and count only (the label stays their
          name and tooltip), so that the selection bar fits beside it. */}
      <div className={`word-grid-bar${anySelected ? " selecting" : ""}`}>
        <div className="segmented" role="group">
          {(
            [
              ["all", t("quib.customWords.filter.all"), null, null],
              ["auto", t("quib.customWords.filter.auto", { count: autoCount }), "sparkle", autoCount],
              ["manual", t("quib.customWords.filter.manual", { count: words.length - autoCount }), "pen", words.length - autoCount],
            ] as const
          ).map(([value, label, icon, count]) => (
            <button
              key={value}
              type="button"
              className={`segment${filter === value ? " active" : ""}`}
              aria-pressed={filter === value}
              aria-label={label}
              title={count === null ? undefined : label}
              onClick={() => setFilter(value)}
            >
              {icon ? <Glyph name={icon} /> : null}
              <span className={count === null ? undefined : "segment-label"}>{label}</span>
              {count === null ? null : (
                <span className="segment-count" aria-hidden="true">
                  {count}
                </span>
              )}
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
                      <Glyph name="sparkle" />
                    </span>
                  </Tooltip>
                ) : (
                  <span className="word-kind">
                    <Glyph name="pen" />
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
                    <Icon name="more" size={14} />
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
                    {on ? <Icon name="check" size={11} strokeWidth={3} /> : null}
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
