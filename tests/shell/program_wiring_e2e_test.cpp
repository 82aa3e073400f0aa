// What the built `velto` does with what its set-up hands its parts, seen
// from outside on a private desktop (Xvfb, openbox, private D-Bus and
// accessibility bus, the pulse fixture's live microphone): the settings
// file, the log, the history read with sqlite3, and the pages read and
// pressed through the accessibility bus. Nothing inside the program is set
// up by the test.
//
//   - Spoken languages come from the program's one list of system
//     languages and from the languages the model catalog knows.
//   - An always-on microphone that does not open at start shows its notice;
//     the account menu's "Usage" shows this week's activity.
//   - A dictation longer than the long-form threshold, with the language on
//     auto, is chunked while it is spoken: the language plan is made from
//     the first chunk, and the log says how many chunks were decoded while
//     recording.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"

// The screen capture's X11 headers define None, a name of the settings too.
#undef None

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

// Seconds since midnight of the first log line holding `what` at or after
// `from`; the line's offset in `log`, npos when there is none.
std::pair<int, std::size_t> log_time(const std::string& log, const std::string& what, std::size_t from = 0) {
  const std::size_t at = log.find(what, from);
  if (at == std::string::npos) return {-1, at};
  const std::size_t line = log.rfind('\n', at);
  static const std::regex stamp(R"(\]\[(\d\d):(\d\d):(\d\d)\])");
  std::smatch m;
  const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
  if (!std::regex_search(head, m, stamp)) return {-1, at};
  return {std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]), at};
}

void write_store(const std::string& settings_json) {
  fs::create_directories(settings::store_path().parent_path());
  std::ofstream(settings::store_path()) << R"({"settings": )" << settings_json << "}";
}

}  // namespace

TEST(ProgramWiringEndToEnd, SpokenLanguagesComeFromTheSystemListAndTheCatalog) {
  struct Case {
    const char* name;
    const char* store;  // null: the first start
    std::vector<std::pair<std::string, std::string>> env;
    const char* logged;  // the log's "System languages: " list
    std::vector<std::pair<std::string, std::string>> stored;
  };
  const Case cases[] = {
      {"an unknown code in an onboarded store",
       R"({"selected_model": "velto-en-us", "onboarding_completed": true, "app_language": "qq-ZZ",
           "selected_language": "auto", "spoken_languages": []})",
       {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "C"}},
       "[]",
       {{"spoken_languages", R"(["en"])"}}},
      {"LANGUAGE with a locale in force",
       nullptr,
       {{"LANGUAGE", "zh_TW"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}},
       R"(["zh-TW"])",
       {{"app_language", R"("zh-TW")"}, {"chinese_script", R"("traditional_tw")"}}},
      {"LANGUAGE under the C locale",
       nullptr,
       {{"LANGUAGE", "zh_TW"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "C"}},
       "[]",
       {{"app_language", R"("en")"}, {"chinese_script", R"("as_transcribed")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home("languages-e2e");
    auto desktop = test::DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error();
    (*desktop)->apply_to_environment();
    test::use_private_home(home.path());
    if (c.store) write_store(c.store);
    const int velto = (*desktop)->spawn({test::kVeltoBinary.string()}, c.env);
    ASSERT_GT(velto, 0);
    ASSERT_TRUE(test::eventually(
        [&] { return test::program_log(home.path()).find("System languages: ") != std::string::npos; }, 90s));
    const std::string log = test::program_log(home.path());
    EXPECT_NE(log.find(std::string("System languages: ") + c.logged + "\n"), std::string::npos) << log;
    for (const auto& [name, value] : c.stored)
      EXPECT_TRUE(test::eventually([&] { return test::stored_setting(name) == value; }, 30s))
          << name << " is " << test::stored_setting(name);
    (*desktop)->stop(velto, 10s);
  }
}

TEST(ProgramWiringEndToEnd, AMicrophoneThatFailsAtStartShowsItsNoticeAndUsageShowsTheWeek) {
  test::TempDir home("microphone-usage-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  settings::update([](settings::AppSettings& s) { s.always_on_microphone = true; });
  // A sound server that is not there: the microphone cannot open.
  const int velto = (*desktop)->spawn({test::kVeltoBinary.string()},
                                      {{"PULSE_SERVER", "unix:" + (home.path() / "no-such-server").string()}});
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::program_log(home.path()).find("Failed to open the always-on microphone at start-up") !=
               std::string::npos;
      },
      90s))
      << test::program_log(home.path());
  // The main window's footer counts the notice; pressed, it lists it.
  const test::AccessibleApp app(**desktop, velto);
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "1 error"); }, 60s, 250ms)) << app.texts();
  std::string texts;
  EXPECT_TRUE(test::eventually(
      [&] {
        texts = app.texts();
        return texts.find("No Microphone Found") != std::string::npos ||
               texts.find("Failed to Start Recording") != std::string::npos;
      },
      20s, 250ms))
      << texts;

  // The account menu's "Usage": the settings dialog at its Usage tab, whose
  // group holds this week's activity: its summary, then its hour cells.
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Usage"}}, 20s), "");
  EXPECT_TRUE(test::eventually([&] { return app.count("page tab", "Usage") == 1; }, 20s, 250ms)) << app.texts();
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::string all = app.texts();
        const auto group = all.find("\nUsage\nNo dictation yet this week.\n");
        return group != std::string::npos && all.find(": 0 words\n", group) != std::string::npos;
      },
      20s, 250ms))
      << app.texts();
  const std::string main = test::window_id(**desktop, "main");
  ASSERT_FALSE(main.empty());
  test::save_window_artefact(**desktop, main, "settings-usage-real.png");
  (*desktop)->stop(velto, 10s);
}

TEST(ProgramWiringEndToEnd, ALongDictationIsChunkedWhileSpokenWithItsPlanFromTheFirstChunk) {
  test::TempDir home("long-form-e2e");
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::use_dictation_home(home.path());
  // A model that neither streams nor takes long audio by itself, for
  // English and German.
  const fs::path models = test::program_data_dir(home.path()) / "models";
  fs::create_directories(models);
  ASSERT_TRUE(make_model::scripted_model("Chunked Model", R"({"runs": [{"text": "part of {n_samples} samples"}]})",
                                         {"en", "de"}, false)
                  .write_file((models / "chunked-model.gguf").string()));
  settings::update([](settings::AppSettings& s) {
    s.selected_model = "chunked-model";
    s.selected_language = "auto";
    s.long_form_chunking = true;
    s.paste_method = PasteMethod::None;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");
  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());

  // About seventy seconds of speech with pauses: more than the 45 s after
  // which a chunk is cut at the next pause.
  const auto sentence = pt::make_speech(home.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
  std::vector<std::int16_t> speech;
  while (speech.size() < 70u * 48000u * 2u) {
    const auto part = pt::in_silence(sentence.pipe_48k_stereo, 0.5, 2.0);
    speech.insert(speech.end(), part.begin(), part.end());
  }
  const std::size_t ready = test::log_count(home.path(), test::kRecordingReady);
  ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(test::eventually([&] { return test::log_count(home.path(), test::kRecordingReady) > ready; }, 60s));
  mic.say(speech);
  ASSERT_TRUE(mic.wait_said(180s));
  ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(test::eventually(
      [&] { return test::log_count(home.path(), "chunks were decoded while recording") > 0; }, 180s))
      << test::program_log(home.path());

  const std::string log = test::program_log(home.path());
  const auto started = log_time(log, "Live long-form chunking started (model 'chunked-model')");
  ASSERT_NE(started.second, std::string::npos) << log;
  const auto planned = log_time(log, "Transcription language: ", started.second);
  const auto first_chunk = log_time(log, "Decoded long-form chunk 1 ", started.second);
  ASSERT_NE(planned.second, std::string::npos) << log;
  ASSERT_NE(first_chunk.second, std::string::npos) << log;
  // The plan was made when the first chunk was cut, well into the speech,
  // right before that chunk was decoded.
  EXPECT_LT(planned.second, first_chunk.second);
  EXPECT_GE(planned.first - started.first, 40) << log.substr(started.second, first_chunk.second - started.second);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"([1-9]\d* of [2-9]\d* chunks were decoded while recording)"))) << log;
  (*desktop)->stop(velto, 10s);
}
