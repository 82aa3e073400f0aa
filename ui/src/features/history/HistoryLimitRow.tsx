// "History Limit": how many dictations the history keeps under "Keep
// latest". The number is written when the field is left (or on Enter), not
// per keystroke: typing "30" over "50" must never first keep only 3. What is
// not a whole number of 0 or more is ignored and the field shows the stored
// value again; larger numbers are held to the field's maximum. The field
// shows the number in the page's digits and takes those or 0-9. A smaller
// limit under "Keep latest" deletes older dictations at once, so it is
// confirmed first. The question comes up when the field is left: with Enter
// or a press on nothing that takes the focus, no control has it then, and
// the focus comes back to the field once the question is answered.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { SettingRow } from "../../components/settings/SettingRow";
import { TextField } from "../../components/settings/TextField";
import { latinDigits, numberFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { useSettings } from "../../stores/settings";
import "./historyLimit.css";

export const HISTORY_LIMIT_MAX = 10_000;
const DEFAULT_LIMIT = 5;

/** The limit a typed text asks for (in the digits of `locale` or 0-9): a whole number of 0 or more, held to the maximum; else null. */
export function parseHistoryLimit(text: string, locale = "en"): number | null {
  const digits = latinDigits(text.trim(), locale);
  if (!/^\d+$/.test(digits)) return null;
  return Math.min(Number.parseInt(digits, 10), HISTORY_LIMIT_MAX);
}

export function HistoryLimitRow() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const stored = settings?.history_limit ?? DEFAULT_LIMIT;
  const locale = currentLanguage();
  const shown = (limit: number) => numberFormat(locale, { useGrouping: false }).format(limit);
  const [draft, setDraft] = useState(shown(stored));
  const [pending, setPending] = useState<number | null>(null);
  const editing = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const refocus = useRef(false);
  const busy = isUpdating("history_limit");

  useEffect(() => {
    if (!editing.current) setDraft(shown(stored));
  }, [stored, locale]);

  // After the question closed (and the field is enabled again once the new
  // limit is written), unless the focus went on to another control.
  useEffect(() => {
    if (pending !== null) {
      refocus.current = true;
      return;
    }
    if (!refocus.current || busy) return;
    refocus.current = false;
    if (!document.activeElement || document.activeElement === document.body) field.current?.focus();
  }, [pending, busy]);

  const commit = () => {
    editing.current = false;
    const limit = parseHistoryLimit(draft, locale);
    if (limit === null || limit === stored) {
      setDraft(shown(stored));
      return;
    }
    setDraft(shown(limit));
    if (limit < stored && (settings?.recording_retention_period ?? "never") === "preserve_limit") {
      setPending(limit);
      return;
    }
    void updateSetting("history_limit", limit);
  };

  const title = t("settings.debug.historyLimit.title");
  return (
    <SettingRow title={title} description={t("settings.debug.historyLimit.description")}>
      <div className="history-limit">
        <TextField
          ref={field}
          type="text"
          inputMode="numeric"
          className="history-limit-field"
          aria-label={title}
          value={draft}
          disabled={busy}
          onChange={(e) => {
            editing.current = true;
            setDraft(e.target.value);
          }}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") e.currentTarget.blur();
          }}
        />
        <span className="history-limit-unit">{t("settings.debug.historyLimit.entries")}</span>
      </div>
      <Dialog
        open={pending !== null}
        onOpenChange={(open) => {
          if (!open) {
            setPending(null);
            setDraft(shown(stored));
          }
        }}
        title={t("settings.debug.historyLimit.confirmTitle")}
        closeLabel={t("common.close")}
        footer={
          <>
            <Button
              variant="outline"
              onClick={() => {
                setPending(null);
                setDraft(shown(stored));
              }}
            >
              {t("common.cancel")}
            </Button>
            <Button
              variant="danger"
              onClick={() => {
                if (pending !== null) void updateSetting("history_limit", pending);
                setPending(null);
              }}
            >
              {t("settings.debug.historyLimit.confirmButton", { count: pending ?? 0 })}
            </Button>
          </>
        }
      >
        {t("settings.debug.historyLimit.confirmReduce", { limit: pending ?? 0 })}
      </Dialog>
    </SettingRow>
  );
}
