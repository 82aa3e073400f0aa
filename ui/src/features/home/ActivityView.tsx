// The activity view: this week's dictated characters hour by hour, under
// the "This week" pill. The home page shows it for the days it reloads; the
// settings dialog's Usage tab shows it for the days the cloud data cache
// holds (a copy younger than its freshness limit is reused).
import "../../styles/home.css";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";

import type { StatsDay } from "../../lib/bindings/records";
import { dateFormat, numberFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { useCloudSlot } from "../../stores/cloud";
import { dayNumber, localToday, shade, week, type Week } from "./stats";

// The long weekday name of index w (0 = Sunday), from a fixed Sunday.
function weekdayName(w: number, locale: string): string {
  return dateFormat(locale, { weekday: "long", timeZone: "UTC" }).format(Date.UTC(2026, 10, 22 + w));
}

function hourText(h: number, locale: string): string {
  return dateFormat(locale, { hour: "numeric", timeZone: "UTC" }).format(Date.UTC(2026, 0, 1, h));
}

// False until the frame after the one that first drew the view.
function useAfterFirstFrame(): boolean {
  const [after, setAfter] = useState(false);
  useEffect(() => {
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setAfter(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return after;
}

function WeekView({ model }: { model: Week }) {
  const { t } = useTranslation();
  // The cells' hover texts (a translated sentence for each of 168 hours)
  // come with the next frame, so that the page's first frame is drawn
  // sooner.
  const titled = useAfterFirstFrame();
  const locale = currentLanguage();
  const grouping = numberFormat(locale);
  let summary = t("quib.home.week.none");
  if (model.busiest) {
    // The part of the day names its hours on that very day (the small hours
    // of a Thursday, never the night that follows it), with the weekday in
    // the form the language puts there ("am Donnerstagabend", "в среду утром").
    const { weekday, period } = model.busiest;
    const when = t("quib.home.week.when", {
      period: t(`quib.home.period.${period}`, { day: t(`quib.home.weekday.${weekday}`) }),
    });
    summary = t("quib.home.week.busiest", { when });
    if (model.usualWeekday !== null) summary += t("quib.home.week.usual", { day: weekdayName(model.usualWeekday, locale) });
  }
  const dayLabel = (day: string) =>
    dateFormat(locale, { weekday: "short", day: "numeric", timeZone: "UTC" }).format(dayNumber(day) * 86_400_000);
  const dateLabel = (day: string) =>
    dateFormat(locale, { month: "long", day: "numeric", timeZone: "UTC" }).format(dayNumber(day) * 86_400_000);
  // The hours' names, once for the whole grid.
  const hours = Array.from({ length: 24 }, (_, h) => hourText(h, locale));
  return (
    <div className="home-week">
      <p className="home-week-summary">{summary}</p>
      <div className="home-grid" role="grid">
        {model.rows.map((row) => {
          const date = dateLabel(row.day);
          return (
            <div key={row.day} className="home-grid-row" role="row" data-day={row.day}>
              <span className="home-grid-label">{dayLabel(row.day)}</span>
              {row.hours.map((v, h) =>
                row.future ? (
                  <span key={h} className="home-cell future" role="gridcell" />
                ) : (
                  <span
                    key={h}
                    role="gridcell"
                    className={`home-cell level-${shade(v, model.maxHour)}`}
                    data-level={shade(v, model.maxHour)}
                    title={
                      titled ? t("quib.home.week.tooltip", { date, hour: hours[h], chars: grouping.format(v), count: v }) : undefined
                    }
                  />
                ),
              )}
            </div>
          );
        })}
        <div className="home-grid-row axis">
          <span />
          {Array.from({ length: 24 }, (_, h) => (
            <span key={h} className="home-axis">
              {h % 6 === 0 ? hours[h] : ""}
            </span>
          ))}
        </div>
      </div>
      <div className="home-week-foot">
        <span>{t("quib.home.week.explain")}</span>
        <span className="home-legend">
          {grouping.format(0)}
          {[1, 2, 3, 4].map((l) => (
            <span key={l} className={`home-cell swatch level-${l}`} />
          ))}
          {t("quib.home.week.max", { chars: grouping.format(model.maxHour), count: model.maxHour })}
        </span>
      </div>
    </div>
  );
}

export function ActivityView({ days, today }: { days: readonly StatsDay[]; today: string }) {
  const { t } = useTranslation();
  const model = useMemo(() => week(days, today), [days, today]);
  return (
    <div className="home-activity-view">
      <div className="home-tabs">
        <span className="home-tab selected">{t("quib.home.tabs.week")}</span>
      </div>
      <WeekView model={model} />
    </div>
  );
}

/** The Usage tab's content: the activity view of the cached days and today's local date. */
export function UsageView() {
  const days = useCloudSlot("days");
  return <ActivityView days={days ?? []} today={localToday()} />;
}
