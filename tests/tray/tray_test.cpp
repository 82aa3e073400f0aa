/*
 * Checks the tray's logic without a desktop: which texts a locale gets, how language codes become
 * names, what the menu holds, how notices replace one another, and when changes reach the tray
 * icon. The menu tests follow one path: SnapshotInputs goes through build_snapshot and then
 * build_menu, and outline flattens the result into lines that are compared with a literal list.
 * The controller tests run the same snapshot code behind a fake host, with a plain vector standing
 * in for the main thread's queue. Nothing is applied there until run_main is called, so each test
 * decides when the main thread gets its turn.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "notices/notice_store.hpp"
#include "platform/tray/fake/fake_tray_host.hpp"
#include "tray/iso639_table.hpp"
#include "tray/language_names.hpp"
#include "tray/menu.hpp"
#include "tray/texts.hpp"
#include "tray/tray_state.hpp"

namespace velto::tray {
namespace {

using platform::tray::MenuItem;

TEST(TrayTexts, LocaleLookup) {
  const auto& table = tray_i18n::translations();
  // The count is pinned, so adding or removing a translation has to be matched here.
  ASSERT_EQ(table.size(), 27u);
  for (const auto& [key, t] : table) {
    for (const std::string* s : {&t.ai_incomplete, &t.auto_, &t.cancel, &t.quit, &t.unload_model, &t.settings}) {
      EXPECT_FALSE(s->empty()) << key;
    }
    EXPECT_TRUE(t.secure_input_warning.starts_with("\u26a0 ")) << key;
  }
  // Finds the table key behind a lookup by comparing whole TrayTexts values, since for_locale
  // returns the texts and not the key. Two locales with identical texts would both report the
  // first one; "?" equals no expected key, so a result outside the table fails its case.
  auto key_of = [&](std::optional<std::string_view> locale) {
    TrayTexts t = tray_i18n::for_locale(locale);
    for (const auto& [key, texts] : table) {
      if (texts == t) return key;
    }
    return std::string("?");
  };
  struct Case {
    // Optional, because no locale at all and an empty string are separate cases, though both end
    // at "en".
    std::optional<std::string> locale;
    std::string key;
  };
  // Letter case and "_" or "-" make no difference, a region without texts of its own falls back to
  // its language ("de-AT" to "de"), and an unknown language falls back to English. For Chinese the
  // script outranks the region: "zh-HK" gives "zh-TW", but "zh-Hans-HK" gives "zh". Plain "yue"
  // counts as traditional, and only "yue-Hans" goes to "zh".
  const std::vector<Case> cases = {
      {std::nullopt, "en"}, {"en", "en"},       {"EN", "en"},       {"en_US", "en"},     {"en-GB", "en"},
      {"pt-BR", "pt"},      {"pt_br", "pt"},    {"de-AT", "de"},    {"nb", "en"},        {"fil", "en"},
      {"", "en"},           {"zh", "zh"},       {"zh-CN", "zh"},    {"zh-Hans", "zh"},   {"zh-SG", "zh"},
      {"yue-Hans", "zh"},   {"zh-TW", "zh-TW"}, {"zh_tw", "zh-TW"}, {"ZH-tw", "zh-TW"},  {"zh-Hant", "zh-TW"},
      {"zh-HK", "zh-TW"},   {"zh-MO", "zh-TW"}, {"zh-Hant-HK", "zh-TW"}, {"yue", "zh-TW"}, {"yue-TW", "zh-TW"},
      {"zh-Hans-HK", "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.locale), c.key) << c.locale.value_or("(none)");
  EXPECT_EQ(tray_i18n::for_locale("ja").settings, "設定…");
  EXPECT_EQ(tray_i18n::for_locale("en").check_updates, "Check for Updates...");
  EXPECT_EQ(tray_i18n::for_locale("fr").ai_incomplete, "AI Cleanup Incomplete");
  EXPECT_EQ(tray_i18n::for_locale("zh-TW").post_process_failed, "已貼上，未經後處理");
}

TEST(LanguageNames, DisplayNames) {
  // The region or script is dropped and the rest lower-cased before the lookup, and a code without
  // a name comes back in that form: "Xx-YY" gives "xx". Two- and three-letter codes of one
  // language are separate entries and may differ in name, as "el" (Greek) and "ell" (Modern Greek)
  // do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "English"},  {"EN", "English"},    {"en-US", "English"},   {"zh", "Chinese"},
      {"zh-TW", "Chinese"}, {"zh_Hant", "Chinese"}, {"yue", "Cantonese"}, {"yue-HK", "Cantonese"},
      {"cmn", "Mandarin Chinese"}, {"no", "Norwegian"}, {"NB", "Norwegian"}, {"nb-NO", "Norwegian"},
      {"nn", "Norwegian Nynorsk"}, {"iw", "Hebrew"}, {"jw", "Javanese"}, {"tl", "Filipino"},
      {"tgl", "Tagalog"}, {"ky", "Kirghiz"}, {"ug", "Uighur"}, {"ms", "Malay"}, {"sh", "Serbo-Croatian"},
      {"haw", "Hawaiian"}, {"Xx-YY", "xx"}, {"auto", "auto"}, {"", ""}, {"PT-br", "Portuguese"},
      {"el", "Greek"}, {"ell", "Modern Greek"}, {"pa", "Punjabi"}, {"pan", "Panjabi"}, {"QQQ", "qqq"},
      {"oci", "Occitan"}, {"ori", "Oriya"}, {"ht", "Haitian Creole"}, {"hat", "Haitian"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(language_display_name(code), name) << code;
  // The table: 7,916 three-letter codes from "aaa" to "zzj" (the special
  // codes included, codes assigned since the system's data edition too) and
  // the 184 two-letter codes.
  ASSERT_EQ(iso639::kAlpha3Count, 7916u);
  ASSERT_EQ(iso639::kAlpha1Count, 184u);
  // The first and last entries pin both ends of the table; the last index is the count less one,
  // 7915.
  EXPECT_STREQ(iso639::kByAlpha3[0].code, "aaa");
  EXPECT_STREQ(iso639::kByAlpha3[iso639::kAlpha3Count - 1].code, "zzj");
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
           {"mis", "Uncoded languages"}, {"mul", "Multiple languages"}, {"und", "Undetermined"},
           {"zxx", "No linguistic content"}, {"isv", "Interslavic"}, {"rrm", "Moriori"}, {"vsn", "Vedic Sanskrit"}})
    EXPECT_EQ(language_display_name(code), name) << code;
  std::vector<LabelPair> a = {{"en", "English"}, {"de", "German"}};
  std::vector<LabelPair> b = {{"de", "German"}, {"en", "English"}};
  std::vector<LabelPair> c = {{"en", "english"}, {"de", "German"}};
  // Equality depends on order and on letter case, so a list that was merely reordered or
  // relabelled counts as changed.
  EXPECT_TRUE(label_pairs_equal(a, a));
  EXPECT_FALSE(label_pairs_equal(a, b));
  EXPECT_FALSE(label_pairs_equal(a, c));
}

// "id(label)[flags]" lines of a menu, indented by depth, for table checks.
std::vector<std::string> outline(const std::vector<MenuItem>& items, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (i.kind == MenuItem::Kind::Separator) {
      out.push_back(indent + "---");
      // A separator prints neither id nor label, so an id set on one by mistake would not show up
      // here.
      continue;
    }
    std::string line = indent + i.id + "(" + i.label + ")";
    if (!i.enabled) line += "[disabled]";
    // Only a checked entry is marked; an unchecked one prints exactly like a plain item, so these
    // lines can't tell the two kinds apart.
    if (i.kind == MenuItem::Kind::Check && i.checked) line += "[x]";
    if (i.accelerator) line += "{" + *i.accelerator + "}";
    out.push_back(line);
    for (auto& c : outline(i.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

// The common starting point, which tests copy and alter. "tiny" is flagged false and so must be
// absent from the menu. The labels "Base 2", "base" and "Base" are given out of order to exercise
// the sorting: capitals come before small letters, which yields "Base", "Base 2", "base".
SnapshotInputs inputs() {
  SnapshotInputs in;
  in.selected_model = "small";
  in.app_language = "en";
  in.models = {{{"tiny", "Tiny"}, false}, {{"small", "Base 2"}, true}, {{"b", "base"}, true}, {{"a", "Base"}, true}};
  in.language = SnapshotInputs::LanguageSource{
      {"en", "de", "fr"}, {language_detection::policy::LanguageStatus::Kind::Auto}, {"de"}};
  return in;
}

TEST(TrayMenu, IdleBusyAndNoticeMenus) {
  auto idle = build_snapshot(inputs(), TrayActivity::Idle);
  EXPECT_EQ(idle.icon, "resources/tray_idle.png");
  // The submenu takes its title from the selected model's label, not its id. German is the one
  // spoken language, so it stands directly in the language submenu while English and French move
  // under Other Languages.
  EXPECT_EQ(outline(build_menu(idle.menu, false).menu.items),
            (std::vector<std::string>{
                "version(Quibquibquib v0.3.0)[disabled]", "---", "copy_last_transcript(Copy Last Transcript)", "---",
                "model_submenu(Base 2)", "  model_select:a(Base)", "  model_select:small(Base 2)[x]",
                "  model_select:b(base)", "language_submenu(Language (Auto))", "  language_select:auto(Auto)[x]",
                "  ---", "  language_select:de(German)", "  ---", "  language_others(Other Languages)",
                "    language_select:en(English)", "    language_select:fr(French)",
                "unload_model(Unload Model)[disabled]", "---", "settings(Settings...){Ctrl+,}",
                "check_updates(Check for Updates...)", "---", "quit(Quit){Ctrl+Q}"}));

  auto in = inputs();
  in.top_notice = NoticeCode::PasteFailed;
  in.light_theme = true;
  auto busy = build_snapshot(in, TrayActivity::Recording);
  EXPECT_EQ(busy.icon, "resources/tray_recording_dark.png");
  // Changed after the snapshot was built: the texts are picked in build_menu from the menu data,
  // so the German labels still appear.
  busy.menu.app_language = "de";
  EXPECT_EQ(outline(build_menu(busy.menu, true).menu.items),
            (std::vector<std::string>{"version(Quibquibquib v0.3.0)[disabled]", "---",
                                      "notice(Text konnte nicht eingefügt werden)", "---", "cancel(Abbrechen)", "---",
                                      "copy_last_transcript(Letzte Transkription kopieren)", "---",
                                      "settings(Einstellungen...){Ctrl+,}", "---", "quit(Beenden){Ctrl+Q}"}));
  // The same notice changes the idle icon only; recording and transcribing keep their usual icons.
  // The light theme adds "_dark" in each case.
  EXPECT_EQ(build_snapshot(in, TrayActivity::Idle).icon, "resources/tray_idle_warning_dark.png");
  EXPECT_EQ(build_snapshot(in, TrayActivity::Transcribing).icon, "resources/tray_transcribing_dark.png");
}

TEST(TrayMenu, LanguagePartRules) {
  using Status = language_detection::policy::LanguageStatus;
  // One language and no auto: no submenu.
  EXPECT_FALSE(build_language_menu({{"en"}, Status{Status::Kind::AutoUnavailable, "en"}, {}}));
  // Two languages, auto unavailable: shown, auto disabled.
  auto two = build_language_menu({{"en", "de"}, Status{Status::Kind::AutoUnavailable, "en"}, {}});
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->auto_available);
  // No spoken languages were passed in; the single entry comes from the language held in the
  // status.
  EXPECT_EQ(two->spoken, (std::vector<LabelPair>{{"en", "English"}}));
  // The selected language closes the spoken list; unsupported spoken ones are left out.
  auto sel = build_language_menu({{"en", "de", "fr"}, Status{Status::Kind::Selected, "fr"}, {"ja", "de"}});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->spoken, (std::vector<LabelPair>{{"de", "German"}, {"fr", "French"}}));
  EXPECT_EQ(sel->others, (std::vector<LabelPair>{{"en", "English"}}));
  // No downloaded model: empty submenu labelled "Model", unload disabled.
  SnapshotInputs none;
  none.selected_model = "x";
  auto menu = outline(build_menu(build_snapshot(none, TrayActivity::Idle).menu, false).menu.items);
  // Entries 0 to 3 are the version, a separator, the copy entry and another separator. That the
  // next line is already the unload entry shows both that the model submenu is empty and that
  // there is no language submenu.
  EXPECT_EQ(menu[4], "model_submenu(Model)");
  EXPECT_EQ(menu[5], "unload_model(Unload Model)[disabled]");
}

TEST(NoticeStore, SlotsTopNoticeAndEvents) {
  notices::NoticeStore store;
  std::vector<std::string> events;
  int syncs = 0, overlay = 0;
  // The hooks only record: the first keeps each event's name and JSON payload, the other two count
  // calls.
  store.set_hooks({[&](const ipc::NoticesChanged& p) -> std::expected<void, std::string> {
                     events.push_back(std::string(notices::kNoticesChangedEvent) + " " + ipc::to_json(p));
                     return {};
                   },
                   [&] { ++syncs; }, [&](const notices::Notice&) { ++overlay; }});
  using notices::make_notice;
  // The first and third notices share the Dictation source, and a source holds one notice at a
  // time. Three raises therefore leave two notices, with RecordingFailed in place of PasteFailed.
  store.raise(make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
  store.raise(make_notice(NoticeCode::FileTranscriptionFailed, NoticeSource::File, "bad file"));
  store.raise(make_notice(NoticeCode::RecordingFailed, NoticeSource::Dictation, "no device"));
  auto list = store.active_notices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].code, NoticeCode::RecordingFailed);
  EXPECT_EQ(list[1].code, NoticeCode::FileTranscriptionFailed);
  // Each event carries the whole list as well as the notice just raised; after a dismissal,
  // "raised" is null.
  EXPECT_EQ(events.back(),
            R"(notices-changed {"notices":[{"code":"RecordingFailed","level":"error","source":"dictation","detail":"no device"},)"
            R"({"code":"FileTranscriptionFailed","level":"error","source":"file","detail":"bad file"}],)"
            R"("raised":{"code":"RecordingFailed","level":"error","source":"dictation","detail":"no device"}})");
  EXPECT_EQ(syncs, 3);
  // Dismissing something not there: nothing.
  store.dismiss(NoticeSource::Dictation, NoticeCode::PasteFailed);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(syncs, 3);
  // A warning newer than an error: the error is on top.
  store.raise(make_notice(NoticeCode::PostProcessFailed, NoticeSource::Dictation));
  EXPECT_EQ(store.top_notice()->code, NoticeCode::FileTranscriptionFailed);
  // Without a code, the source's notice is dismissed whatever it is.
  store.dismiss(NoticeSource::File);
  EXPECT_EQ(store.top_notice()->code, NoticeCode::PostProcessFailed);
  EXPECT_EQ(events.back(),
            R"(notices-changed {"notices":[{"code":"PostProcessFailed","level":"warning","source":"dictation","detail":null}],"raised":null})");
  // Only dictation notices reach the overlay.
  store.raise_and_show(make_notice(NoticeCode::ModelLoadFailed, NoticeSource::Model));
  EXPECT_EQ(overlay, 0);
  store.raise_and_show(make_notice(NoticeCode::TranscriptionFailed, NoticeSource::Dictation));
  EXPECT_EQ(overlay, 1);
}

// Drives a TrayController with all its dependencies faked. The callbacks read the fixture's
// members at call time, so a test can change inputs_, missing_ or refuse_post_ between syncs and
// the next call sees it.
class TrayControllerTest : public ::testing::Test {
 protected:
  TrayControllerTest() {
    host_ = std::make_shared<platform::tray::FakeTrayHost>();
    TrayDeps d;
    d.build_snapshot = [this](TrayActivity a) {
      auto in = inputs_;
      return build_snapshot(in, a);
    };
    d.load_icon = [this](const std::string& path) -> std::expected<platform::tray::Image, std::string> {
      // Counted before the failure check, so failed loads are included.
      ++decodes_;
      if (path == missing_) return std::unexpected(std::string("no such file"));
      return platform::tray::Image{1, 1, {0, 0, 0, 255}};
    };
    d.post_to_main = [this](std::function<void()> task) -> std::expected<void, std::string> {
      // A refused task is dropped, not queued, as when the main loop has ended.
      if (refuse_post_) return std::unexpected(std::string("loop gone"));
      queue_.push_back(std::move(task));
      return {};
    };
    tray_ = std::make_unique<TrayController>(std::move(d), host_);
  }
  // Runs what is queued now. The queue is moved out first because a task may post another, and
  // growing the vector during the loop would invalidate its iterators; such a task waits for the
  // next call.
  void run_main() {
    auto q = std::move(queue_);
    queue_.clear();
    for (auto& t : q) t();
  }

  SnapshotInputs inputs_ = inputs();
  std::shared_ptr<platform::tray::FakeTrayHost> host_;
  std::unique_ptr<TrayController> tray_;
  std::vector<std::function<void()>> queue_;
  int decodes_ = 0;
  std::string missing_;
  bool refuse_post_ = false;
};

// The first of ten syncs queues an apply and the other nine find it pending, hence one queued task
// and nine log records. Once that apply has run, a further sync queues a new one, which compares
// with what was last applied and leaves the host alone.
TEST_F(TrayControllerTest, BurstOfSyncsIsOneApply) {
  log::Capture capture;
  for (int i = 0; i < 10; ++i) tray_->sync();
  EXPECT_EQ(queue_.size(), 1u);
  run_main();
  EXPECT_EQ(host_->menu_sets, 1);
  EXPECT_EQ(host_->icon, "resources/tray_idle.png");
  EXPECT_EQ(host_->tooltip, "Quibquibquib v0.3.0");
  EXPECT_EQ(decodes_, 1);
  int pending = 0;
  for (const auto& r : capture.records()) pending += r.message == "tray sync: apply already pending";
  EXPECT_EQ(pending, 9);
  // Nothing changed: no host calls.
  tray_->sync();
  run_main();
  EXPECT_EQ(host_->menu_sets, 1);
  EXPECT_TRUE(capture.contains("tray apply: nothing changed"));
}

TEST_F(TrayControllerTest, ThemeChangeReplacesOnlyTheIcon) {
  tray_->sync();
  run_main();
  inputs_.light_theme = true;
  // Started after the first apply, so the log holds only what the theme change caused.
  log::Capture capture;
  tray_->sync();
  run_main();
  EXPECT_EQ(host_->icon, "resources/tray_idle_dark.png");
  EXPECT_EQ(host_->menu_sets, 1);
  EXPECT_TRUE(capture.contains("tray apply: icon=resources/tray_idle_dark.png menu=unchanged busy=false"));
  // A language chosen in the tray rebuilds the menu even when equal.
  tray_->sync_after_menu();
  run_main();
  EXPECT_EQ(host_->menu_sets, 2);
}

// A failed step must not block later ones: a missing icon still lets the menu through, and a
// refused hand-over must clear the pending mark, or every later sync would wait for an apply that
// never runs.
TEST_F(TrayControllerTest, FailuresAreRetried) {
  missing_ = "resources/tray_recording.png";
  log::Capture capture;
  tray_->sync_after_action(TrayActivity::Recording);
  run_main();
  EXPECT_TRUE(capture.contains("Failed to load tray icon 'resources/tray_recording.png': no such file"));
  EXPECT_TRUE(capture.contains("Tray icon 'resources/tray_recording.png' is not loaded"));
  EXPECT_EQ(host_->menu_sets, 1);  // the menu still updates
  refuse_post_ = true;
  tray_->sync_after_action(TrayActivity::Idle);
  // Reported during the call itself, so no run_main is needed before this check.
  EXPECT_TRUE(capture.contains("Failed to dispatch tray update to the main thread: loop gone"));
  refuse_post_ = false;
  tray_->sync();
  EXPECT_EQ(queue_.size(), 1u);  // the failed hand-over did not leave an apply pending
  run_main();
  EXPECT_EQ(host_->icon, "resources/tray_idle.png");
}

}  // namespace
}  // namespace velto::tray
