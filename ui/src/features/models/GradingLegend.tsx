// "How models are graded": a popover with the accuracy bands of the grade
// letters and the speed bands of the meter. A press outside or Escape closes it.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { useDismiss } from "../../components/useDismiss";
import { SPEED_LIMITS, shortNumber } from "../../lib/models/format";
import { GRADE_LIMITS, type Tier } from "../../lib/models/grading";

export function GradingLegend({ tier }: { tier: Tier }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useDismiss(open, box, () => setOpen(false));

  // Accuracy bands from the grade limits: A under 5 %, then each band up to the next limit, F from 30 %.
  const limits = GRADE_LIMITS.map((g) => g.limit);
  const bands: { letter: string; text: string }[] = [
    { letter: "A", text: t("modelTable.rubric.under", { max: shortNumber(limits[0]!) }) },
    ...GRADE_LIMITS.slice(1).map((g, i) => ({
      letter: g.letter,
      text: t("modelTable.rubric.between", { min: shortNumber(limits[i]!), max: shortNumber(g.limit) }),
    })),
    { letter: "F", text: t("modelTable.rubric.over", { min: shortNumber(limits[limits.length - 1]!) }) },
  ];
  const speeds = [4, 3, 2, 1].map((level, i) => ({
    level,
    text:
      i === 0
        ? t("modelTable.rubric.underSeconds", { max: shortNumber(SPEED_LIMITS[0]) })
        : t("modelTable.rubric.betweenSeconds", { min: shortNumber(SPEED_LIMITS[i - 1]!), max: shortNumber(SPEED_LIMITS[i]!) }),
  }));

  return (
    <div ref={box} className="legend">
      <button
        type="button"
        className="icon-button round"
        aria-label={t("settings.models.legend.open")}
        title={t("settings.models.legend.open")}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
          <circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
          <path d="M6.2 6.3a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.6M8 11.4v.4" fill="none" stroke="currentColor" strokeWidth="1.3" />
        </svg>
      </button>
      {open ? (
        <div className="legend-popover" role="dialog" aria-label={t("settings.models.legend.open")}>
          <div className="legend-title">{t("modelTable.accuracy")}</div>
          <p className="legend-note">{t("settings.models.legend.accuracyNote")}</p>
          <ul className="legend-bands">
            {bands.map((b) => (
              <li key={b.letter}>
                <span className={`grade grade-${b.letter}`}>{b.letter}</span>
                <span>{b.text}</span>
              </li>
            ))}
          </ul>
          <div className="legend-title">{t("modelTable.speed")}</div>
          <p className="legend-note">{t(`settings.models.legend.speedNote.${tier}`)}</p>
          <ul className="legend-bands">
            {speeds.map((s) => (
              <li key={s.level}>
                <span className="speed-meter" data-level={s.level}>
                  {[1, 2, 3, 4].map((bar) => (
                    <span key={bar} className={`speed-bar${bar <= s.level ? " filled" : ""}`} />
                  ))}
                </span>
                <span>{s.text}</span>
              </li>
            ))}
          </ul>
          <p className="legend-marks">{t("settings.models.legend.marks")}</p>
        </div>
      ) : null}
    </div>
  );
}
