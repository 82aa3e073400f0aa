// The home dashboard: what the user has dictated, the time that saved
// against typing, the speed, active days and streaks, this week's hours,
// and the dictation shortcuts. The days reload at every mount, every focus
// of the window and after every dictation; the first mount after the page
// started takes the load the page started early, when there is one.
import "../../styles/home.css";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";

import { numberFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { listen } from "../../lib/ipc";
import { takeEarlyDays, useCloud, useCloudSlot } from "../../stores/cloud";
import { ActivityView } from "./ActivityView";
import { ShortcutsCard } from "./ShortcutsCard";
import { durationParts, localToday, type Part, summarize, TYPING_PER_MINUTE, unitsText } from "./stats";

function Stat({ parts, label, hint }: { parts: Part[]; label: string; hint?: string }) {
  const value = parts.map((p) => `${p.value} ${p.unit}`).join(" ");
  return (
    <div className="home-card home-stat" role="group" aria-label={`${label}: ${value}`}>
      <div className="home-stat-value">
        {parts.map((p, i) => (
          <span key={i} className="home-stat-part">
            <span className="home-number">{p.value}</span>
            <span className="home-unit">{p.unit}</span>
          </span>
        ))}
      </div>
      <div className="home-label">
        {label}
        {hint ? (
          <span className="home-info" title={hint} aria-label={hint} role="img">
            i
          </span>
        ) : null}
      </div>
    </div>
  );
}

export function HomePage() {
  const { t } = useTranslation();
  const [today, setToday] = useState(localToday);
  const days = useCloudSlot("days", false);

  useEffect(() => {
    const refresh = () => {
      setToday(localToday());
      void useCloud.getState().load("days", true);
    };
    if (takeEarlyDays() === null) refresh();
    window.addEventListener("focus", refresh);
    const pending = listen("quib-dictation-result", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      void pending.then((off) => off()).catch(() => undefined);
    };
  }, []);

  const list = days ?? [];
  const summary = useMemo(() => summarize(list, today), [list, today]);
  const locale = currentLanguage();
  const units = { h: t("quib.home.unit.hour"), min: t("quib.home.unit.minute"), s: t("quib.home.unit.second") };
  const grouping = numberFormat(locale);

  return (
    <div className="home-page" data-count={summary.count}>
      <div className="home-main">
        <h1 className="home-title">{t("quib.home.title")}</h1>
        {summary.count === 0 ? <p className="home-empty">{t("quib.home.empty")}</p> : null}
        <div className="home-stats">
          <Stat parts={[{ value: unitsText(summary.chars, locale), unit: t("quib.home.unit.chars", { count: summary.chars }) }]} label={t("quib.home.chars")} />
          <Stat
            parts={durationParts(summary.savedMs, locale, units)}
            label={t("quib.home.saved")}
            hint={t("quib.home.savedHint", { speed: TYPING_PER_MINUTE, count: TYPING_PER_MINUTE })}
          />
          <Stat parts={[{ value: grouping.format(summary.charsPerMin), unit: t("quib.home.unit.perMin") }]} label={t("quib.home.speed")} />
          <Stat parts={durationParts(summary.ms, locale, units)} label={t("quib.home.duration")} />
        </div>
        <div className="home-card home-activity">
          <div className="home-days">
            {(
              [
                ["activeDays", summary.activeDays],
                ["currentStreak", summary.currentStreak],
                ["longestStreak", summary.longestStreak],
              ] as const
            ).map(([key, value]) => (
              <div key={key} className="home-day-column" data-stat={key}>
                <div>
                  <span className="home-number">{grouping.format(value)}</span>
                  <span className="home-unit">{t("quib.home.unit.day", { count: value })}</span>
                </div>
                <div className="home-label">{t(`quib.home.${key}`)}</div>
              </div>
            ))}
          </div>
          <ActivityView days={list} today={today} />
        </div>
      </div>
      <aside className="home-side">
        <ShortcutsCard />
      </aside>
    </div>
  );
}
