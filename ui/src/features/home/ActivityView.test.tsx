// The week summary's busiest stretch as the activity view shows it, in
// every language: each quarter of the day is named as those hours of that
// same day. The quarter after midnight is the small hours of the day, never
// the night that follows it ("Donnerstagnacht", "Thursday night"), and the
// weekday takes the case and preposition its language needs there.
import { render } from "@testing-library/react";
import { afterAll, describe, expect, it } from "vitest";

import { changeLanguage } from "../../lib/i18n";
import { SUPPORTED_CODES } from "../../locales";
import { ActivityView } from "./ActivityView";
import { dayNumber, dayString } from "./stats";

// The week of Sunday 2026-12-13 to Saturday 2026-12-19 (today), with all
// its dictation in one quarter of one day.
const SUNDAY = "2026-12-13";
const TODAY = "2026-12-19";
const WEDNESDAY = 3;

function summary(weekday: number, period: number): string {
  const hours = Array.from({ length: 24 }, (_, h) => (Math.floor(h / 6) === period ? 10 : 0));
  const day = dayString(dayNumber(SUNDAY) + weekday);
  const { container, unmount } = render(<ActivityView days={[{ day, ms: 60_000, chars: 60, count: 1, hours }]} today={TODAY} />);
  const text = container.querySelector(".home-week-summary")?.textContent ?? "";
  unmount();
  return text;
}

afterAll(async () => {
  await changeLanguage("en");
});

// Per language: the busiest stretch on Wednesday 00:00-05:59, 06:00-11:59,
// 12:00-17:59 and 18:00-23:59; then the sentence that follows it (the day
// dictated on most).
const SENTENCES: [string, [string, string, string, string], string][] = [
  [
    "en",
    [
      "Your busiest stretch this week was in the early hours of Wednesday. ",
      "Your busiest stretch this week was on Wednesday morning. ",
      "Your busiest stretch this week was on Wednesday afternoon. ",
      "Your busiest stretch this week was on Wednesday evening. ",
    ],
    "You usually dictate the most on Wednesdays.",
  ],
  [
    "zh",
    ["你本周听写最多的时段是星期三凌晨。", "你本周听写最多的时段是星期三上午。", "你本周听写最多的时段是星期三下午。", "你本周听写最多的时段是星期三晚上。"],
    "你通常在星期三听写得最多。",
  ],
  [
    "zh-TW",
    ["你本週最常聽寫的時段是星期三凌晨。", "你本週最常聽寫的時段是星期三上午。", "你本週最常聽寫的時段是星期三下午。", "你本週最常聽寫的時段是星期三晚上。"],
    "你通常在星期三聽寫得最多。",
  ],
  [
    "es",
    [
      "Esta semana dictaste más el miércoles de madrugada. ",
      "Esta semana dictaste más el miércoles por la mañana. ",
      "Esta semana dictaste más el miércoles por la tarde. ",
      "Esta semana dictaste más el miércoles por la noche. ",
    ],
    "Normalmente, el día que más dictas es el miércoles.",
  ],
  [
    "fr",
    [
      "Cette semaine, vous avez le plus dicté mercredi entre minuit et six heures. ",
      "Cette semaine, vous avez le plus dicté mercredi matin. ",
      "Cette semaine, vous avez le plus dicté mercredi après-midi. ",
      "Cette semaine, vous avez le plus dicté mercredi soir. ",
    ],
    "En général, c’est le mercredi que vous dictez le plus.",
  ],
  [
    "de",
    [
      "Am meisten hast du diese Woche am Mittwoch in den frühen Morgenstunden diktiert. ",
      "Am meisten hast du diese Woche am Mittwochvormittag diktiert. ",
      "Am meisten hast du diese Woche am Mittwochnachmittag diktiert. ",
      "Am meisten hast du diese Woche am Mittwochabend diktiert. ",
    ],
    "Meist ist der Mittwoch dein aktivster Tag.",
  ],
  [
    "ja",
    [
      "今週いちばん多く音声入力したのは水曜日の未明でした。",
      "今週いちばん多く音声入力したのは水曜日の午前でした。",
      "今週いちばん多く音声入力したのは水曜日の午後でした。",
      "今週いちばん多く音声入力したのは水曜日の夜でした。",
    ],
    "いつもは水曜日にいちばん多く音声入力しています。",
  ],
  [
    "ko",
    [
      "이번 주에는 수요일 새벽에 가장 많이 받아썼습니다. ",
      "이번 주에는 수요일 오전에 가장 많이 받아썼습니다. ",
      "이번 주에는 수요일 오후에 가장 많이 받아썼습니다. ",
      "이번 주에는 수요일 저녁에 가장 많이 받아썼습니다. ",
    ],
    "평소에는 수요일에 가장 많이 받아씁니다.",
  ],
  [
    "vi",
    [
      "Tuần này bạn đọc chính tả nhiều nhất vào rạng sáng Thứ Tư. ",
      "Tuần này bạn đọc chính tả nhiều nhất vào sáng Thứ Tư. ",
      "Tuần này bạn đọc chính tả nhiều nhất vào chiều Thứ Tư. ",
      "Tuần này bạn đọc chính tả nhiều nhất vào tối Thứ Tư. ",
    ],
    "Bạn thường đọc chính tả nhiều nhất vào Thứ Tư.",
  ],
  [
    "pl",
    [
      "W tym tygodniu najwięcej dyktowano w środę między północą a szóstą rano. ",
      "W tym tygodniu najwięcej dyktowano w środę przed południem. ",
      "W tym tygodniu najwięcej dyktowano w środę po południu. ",
      "W tym tygodniu najwięcej dyktowano w środę wieczorem. ",
    ],
    "Twój najbardziej aktywny dzień to zwykle środa.",
  ],
  [
    "it",
    [
      "Questa settimana hai dettato di più nelle prime ore di mercoledì. ",
      "Questa settimana hai dettato di più mercoledì mattina. ",
      "Questa settimana hai dettato di più mercoledì pomeriggio. ",
      "Questa settimana hai dettato di più mercoledì sera. ",
    ],
    "Di solito il tuo giorno più attivo è mercoledì.",
  ],
  [
    "ru",
    [
      "На этой неделе вы больше всего диктовали в среду с полуночи до шести утра. ",
      "На этой неделе вы больше всего диктовали в среду утром. ",
      "На этой неделе вы больше всего диктовали в среду днём. ",
      "На этой неделе вы больше всего диктовали в среду вечером. ",
    ],
    "Ваш самый активный день обычно — среда.",
  ],
  [
    "uk",
    [
      "Цього тижня ви найбільше диктували в середу з опівночі до шостої ранку. ",
      "Цього тижня ви найбільше диктували в середу вранці. ",
      "Цього тижня ви найбільше диктували в середу вдень. ",
      "Цього тижня ви найбільше диктували в середу увечері. ",
    ],
    "Ваш найактивніший день зазвичай — середа.",
  ],
  [
    "pt",
    [
      "Seu período de mais ditado nesta semana foi na quarta-feira de madrugada. ",
      "Seu período de mais ditado nesta semana foi na quarta-feira de manhã. ",
      "Seu período de mais ditado nesta semana foi na quarta-feira à tarde. ",
      "Seu período de mais ditado nesta semana foi na quarta-feira à noite. ",
    ],
    "Seu dia mais ativo costuma ser quarta-feira.",
  ],
  [
    "cs",
    [
      "Tento týden jste nejvíc diktovali ve středu mezi půlnocí a šestou ráno. ",
      "Tento týden jste nejvíc diktovali ve středu dopoledne. ",
      "Tento týden jste nejvíc diktovali ve středu odpoledne. ",
      "Tento týden jste nejvíc diktovali ve středu večer. ",
    ],
    "Váš nejaktivnější den je obvykle středa.",
  ],
  [
    "tr",
    [
      "Bu hafta en çok Çarşamba günü gece yarısı ile sabah altı arasında dikte ettiniz. ",
      "Bu hafta en çok Çarşamba sabahı dikte ettiniz. ",
      "Bu hafta en çok Çarşamba öğleden sonra dikte ettiniz. ",
      "Bu hafta en çok Çarşamba akşamı dikte ettiniz. ",
    ],
    "Genellikle en çok Çarşamba günleri dikte ediyorsunuz.",
  ],
  [
    "ar",
    [
      "كانت ذروة إملائك هذا الأسبوع في الساعات الأولى من يوم الأربعاء. ",
      "كانت ذروة إملائك هذا الأسبوع صباح يوم الأربعاء. ",
      "كانت ذروة إملائك هذا الأسبوع بعد ظهر يوم الأربعاء. ",
      "كانت ذروة إملائك هذا الأسبوع مساء يوم الأربعاء. ",
    ],
    "عادةً ما تُملي أكثر ما تُملي يوم الأربعاء.",
  ],
  [
    "he",
    [
      "הזמן העמוס ביותר שלך השבוע היה יום רביעי בין חצות לשש בבוקר. ",
      "הזמן העמוס ביותר שלך השבוע היה יום רביעי בבוקר. ",
      "הזמן העמוס ביותר שלך השבוע היה יום רביעי אחר הצהריים. ",
      "הזמן העמוס ביותר שלך השבוע היה יום רביעי בערב. ",
    ],
    "בדרך כלל הכי הרבה הכתבות הן ביום רביעי.",
  ],
  [
    "sv",
    [
      "Den här veckan dikterade du mest natten till onsdag. ",
      "Den här veckan dikterade du mest onsdag förmiddag. ",
      "Den här veckan dikterade du mest onsdag eftermiddag. ",
      "Den här veckan dikterade du mest onsdag kväll. ",
    ],
    "Din mest aktiva dag brukar vara onsdag.",
  ],
  [
    "bg",
    [
      "Най-активното ви време тази седмица беше в сряда между полунощ и шест сутринта. ",
      "Най-активното ви време тази седмица беше в сряда сутринта. ",
      "Най-активното ви време тази седмица беше в сряда следобед. ",
      "Най-активното ви време тази седмица беше в сряда вечерта. ",
    ],
    "Най-активният ви ден обикновено е сряда.",
  ],
  [
    "nl",
    [
      "Deze week dicteerde je het meest op woensdag tussen middernacht en zes uur ’s ochtends. ",
      "Deze week dicteerde je het meest op woensdagochtend. ",
      "Deze week dicteerde je het meest op woensdagmiddag. ",
      "Deze week dicteerde je het meest op woensdagavond. ",
    ],
    "Meestal dicteer je het meest op woensdag.",
  ],
  [
    "ne",
    [
      "यो हप्ता तपाईंले सबैभन्दा बढी बुधबार मध्यरातदेखि बिहान छ बजेसम्म बोलेर लेखाउनुभयो। ",
      "यो हप्ता तपाईंले सबैभन्दा बढी बुधबार बिहान बोलेर लेखाउनुभयो। ",
      "यो हप्ता तपाईंले सबैभन्दा बढी बुधबार दिउँसो बोलेर लेखाउनुभयो। ",
      "यो हप्ता तपाईंले सबैभन्दा बढी बुधबार बेलुका बोलेर लेखाउनुभयो। ",
    ],
    "तपाईं प्रायः बुधबार सबैभन्दा बढी बोलेर लेखाउनुहुन्छ।",
  ],
  [
    "hi",
    [
      "इस हफ़्ते आपने सबसे ज़्यादा बुधवार तड़के बोलकर लिखा। ",
      "इस हफ़्ते आपने सबसे ज़्यादा बुधवार सुबह बोलकर लिखा। ",
      "इस हफ़्ते आपने सबसे ज़्यादा बुधवार दोपहर बोलकर लिखा। ",
      "इस हफ़्ते आपने सबसे ज़्यादा बुधवार शाम बोलकर लिखा। ",
    ],
    "आप आम तौर पर बुधवार को सबसे ज़्यादा बोलकर लिखते हैं।",
  ],
  [
    "da",
    [
      "I denne uge dikterede du mest natten til onsdag. ",
      "I denne uge dikterede du mest onsdag formiddag. ",
      "I denne uge dikterede du mest onsdag eftermiddag. ",
      "I denne uge dikterede du mest onsdag aften. ",
    ],
    "Din mest aktive dag er normalt onsdag.",
  ],
  [
    "ca",
    [
      "Aquesta setmana has dictat més dimecres de matinada. ",
      "Aquesta setmana has dictat més dimecres al matí. ",
      "Aquesta setmana has dictat més dimecres a la tarda. ",
      "Aquesta setmana has dictat més dimecres al vespre. ",
    ],
    "Normalment, el dia que dictes més és el dimecres.",
  ],
  [
    "id",
    [
      "Waktu tersibuk Anda minggu ini adalah Rabu dini hari. ",
      "Waktu tersibuk Anda minggu ini adalah Rabu pagi. ",
      "Waktu tersibuk Anda minggu ini adalah Rabu siang. ",
      "Waktu tersibuk Anda minggu ini adalah Rabu malam. ",
    ],
    "Anda biasanya paling banyak mendikte pada hari Rabu.",
  ],
  [
    "th",
    [
      "สัปดาห์นี้คุณพูดให้พิมพ์มากที่สุดในช่วงเที่ยงคืนถึงหกโมงเช้าของวันพุธ ",
      "สัปดาห์นี้คุณพูดให้พิมพ์มากที่สุดในช่วงเช้าของวันพุธ ",
      "สัปดาห์นี้คุณพูดให้พิมพ์มากที่สุดในช่วงบ่ายของวันพุธ ",
      "สัปดาห์นี้คุณพูดให้พิมพ์มากที่สุดในช่วงค่ำของวันพุธ ",
    ],
    "ปกติคุณพูดให้พิมพ์มากที่สุดในวันพุธ",
  ],
];

// The busiest morning on each day from Sunday to Saturday, where the
// weekday changes its form or its preposition.
const MORNINGS: [string, string[]][] = [
  ["ru", ["в воскресенье утром", "в понедельник утром", "во вторник утром", "в среду утром", "в четверг утром", "в пятницу утром", "в субботу утром"]],
  ["uk", ["в неділю вранці", "в понеділок вранці", "у вівторок вранці", "в середу вранці", "в четвер вранці", "в п’ятницю вранці", "в суботу вранці"]],
  ["pl", ["w niedzielę przed południem", "w poniedziałek przed południem", "we wtorek przed południem", "w środę przed południem", "w czwartek przed południem", "w piątek przed południem", "w sobotę przed południem"]],
  ["cs", ["v neděli dopoledne", "v pondělí dopoledne", "v úterý dopoledne", "ve středu dopoledne", "ve čtvrtek dopoledne", "v pátek dopoledne", "v sobotu dopoledne"]],
  ["bg", ["в неделя сутринта", "в понеделник сутринта", "във вторник сутринта", "в сряда сутринта", "в четвъртък сутринта", "в петък сутринта", "в събота сутринта"]],
  ["pt", ["no domingo de manhã", "na segunda-feira de manhã", "na terça-feira de manhã", "na quarta-feira de manhã", "na quinta-feira de manhã", "na sexta-feira de manhã", "no sábado de manhã"]],
  ["de", ["am Sonntagvormittag", "am Montagvormittag", "am Dienstagvormittag", "am Mittwochvormittag", "am Donnerstagvormittag", "am Freitagvormittag", "am Samstagvormittag"]],
];

// Each case draws the whole week's grid four to seven times, which on a
// loaded machine takes seconds.
describe("the week's busiest stretch", { timeout: 60_000 }, () => {
  it("is written out for every language", () => {
    expect(SENTENCES.map(([code]) => code)).toEqual([...SUPPORTED_CODES]);
  });

  it.each(SENTENCES)("in %s names each quarter of Wednesday as that day's hours", async (code, parts, usual) => {
    await changeLanguage(code);
    const shown = [0, 1, 2, 3].map((period) => summary(WEDNESDAY, period));
    for (const text of shown) expect(text).not.toMatch(/\{\{|\}\}/);
    expect(shown).toEqual(parts.map((part) => part + usual));
  });

  it.each(MORNINGS)("in %s puts each weekday in the form its sentence needs", async (code, mornings) => {
    await changeLanguage(code);
    for (const [weekday, morning] of mornings.entries()) expect(summary(weekday, 1)).toContain(morning);
  });
});
