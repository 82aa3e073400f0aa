// Whole dictations through the coordinator, the actions and the task, with
// recording fakes for every neighbour.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "support/threads.hpp"
#include "utils/in_flight.hpp"

using namespace velto::actions;
using namespace velto::actions::testing;
using velto::log::Capture;
using velto::log::Level;

namespace {
const std::string kStarted = "event:recording-state-event {\"phase\":\"started\"}";

void write_hook(const fs::path& data_dir, const std::string& script) {
  fs::create_directories(data_dir / "hooks");
  auto p = data_dir / "hooks" / "transcription";
  std::ofstream(p) << script;
  ::chmod(p.c_str(), 0755);
}
}  // namespace

TEST(Dictation, AToggledDictationIsDeliveredSavedAndReported) {
  World w("typed");
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"hello world"});
  EXPECT_NE(w.j.with_prefix("event:transcription-complete-event")[0].find(
                R"({"outcome":"typed","audio_seconds":1.0,"wait_seconds":)"),
            std::string::npos);
  EXPECT_EQ(w.phases("started"), 1);
  EXPECT_EQ(w.phases("stopped"), 1);
  auto history = w.j.with_prefix("history:");
  ASSERT_EQ(history.size(), 1u);
  const auto wav = w.out->recordings_dir() / history[0].substr(8);
  EXPECT_TRUE(fs::exists(wav));
  // The recording holds the user's words: private file, private folder.
  EXPECT_EQ(static_cast<unsigned>(fs::status(wav).permissions()) & 0777, 0600u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(w.out->recordings_dir()).permissions()) & 0777, 0700u);
  EXPECT_TRUE(w.j.has("unload?:transcription session"));
}

TEST(Dictation, RecordingFilesAreNeverOverwritten) {
  World w("wavnames");
  // A file of the same name exists already: the recording gets a suffix.
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  fs::create_directories(w.out->recordings_dir());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
  const auto taken = w.out->recordings_dir() / ("velto-" + std::to_string(secs) + ".wav");
  std::ofstream(taken) << "someone else's";
  w.start(clock);
  for (int i = 0; i < 2; ++i) {
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == i + 1; }));
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.completes() == i + 1; }));
    ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
  }
  EXPECT_EQ(w.j.with_prefix("history:"),
            (std::vector<std::string>{"history:velto-" + std::to_string(secs) + "-1.wav",
                                      "history:velto-" + std::to_string(secs) + "-2.wav"}));
  std::ifstream in(taken);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "someone else's");
}

TEST(Dictation, NoModelSelectedRefusesTheStart) {
  World w("nomodel");
  w.settings.selected_model = "";
  w.tx->loaded = false;
  Capture cap;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.j.has("notice:NoModelSelected"); }));
  EXPECT_TRUE(w.j.has("overlay-notice:NoModelSelected"));
  EXPECT_TRUE(cap.contains(Level::Warn, "Not starting recording: no model is selected"));
  // The coordinator stays idle and the next press tries again.
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.j.count_prefix("notice:NoModelSelected") == 2; }));
  EXPECT_EQ(w.j.count_prefix("event:recording-state-event"), 0);
  EXPECT_EQ(w.j.count_prefix("record:"), 0);
  EXPECT_EQ(w.j.count_prefix("tray:"), 0);
}

TEST(Dictation, AnUnresolvableModelRaisesTheLoadFailure) {
  World w("badmodel");
  w.tx->loaded = false;
  w.tx->path = std::unexpected(std::string("Model not found: m"));
  Capture cap;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.j.count_prefix("notice:ModelLoadFailed") == 1; }));
  EXPECT_TRUE(w.j.has("notice:ModelLoadFailed Model m cannot be loaded: Model not found: m"));
  EXPECT_TRUE(cap.contains(Level::Warn, "Not starting recording: no model can transcribe it (Model not found: m)"));
  EXPECT_EQ(w.j.count_prefix("event:recording-state-event"), 0);
}

TEST(Dictation, ARefusedMicrophoneGivesItsNotice) {
  struct Row {
    RecorderErrorKind kind;
    std::string notice;
  };
  for (const auto& row : {Row{RecorderErrorKind::DeviceUnavailable, "NoMicrophone"},
                          Row{RecorderErrorKind::PermissionDenied, "MicPermissionDenied"},
                          Row{RecorderErrorKind::Other, "RecordingFailed"}}) {
    World w("mic" + row.notice);
    w.rec->refuse = RecorderError{row.kind, "no device"};
    w.start();
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.j.has("notice:" + row.notice + " no device"); }));
    EXPECT_TRUE(w.j.has("cancel_stream") || !w.tx->streaming);
    EXPECT_TRUE(w.j.has("tray:idle"));
    EXPECT_EQ(w.phases("started"), 0);
  }
}

TEST(Dictation, SilentAndEmptyRecordingsEndWithTheirOutcomes) {
  struct Row {
    bool silent;
    std::string outcome;
  };
  for (const auto& row : {Row{true, "silent"}, Row{false, "empty"}}) {
    SCOPED_TRACE(row.outcome);
    World w("nothing" + row.outcome);
    w.rec->samples.clear();
    w.rec->silent = row.silent;
    Capture cap;
    w.start();
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
    EXPECT_NE(w.j.with_prefix("event:transcription-complete-event")[0].find(
                  R"({"outcome":")" + row.outcome + R"(","audio_seconds":0.0,"wait_seconds":)"),
              std::string::npos);
    EXPECT_EQ(w.j.has("notice:MicrophoneSilent"), row.silent);
    EXPECT_EQ(cap.contains(Level::Warn, "The microphone sent only digital silence; nothing was transcribed"), row.silent);
    EXPECT_EQ(w.j.count_prefix("transcribe:"), 0);
    EXPECT_EQ(w.j.count_prefix("history:"), 0);
    EXPECT_TRUE(!fs::exists(w.out->recordings_dir()) || fs::is_empty(w.out->recordings_dir()));
  }
}

TEST(Dictation, CancelWhileRecordingGivesTheCancelledPhaseAndNoCompletion) {
  World w("cancel");
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  Capture cap;
  // What "--cancel" reaches: the cancel entry of the action table.
  action_map()->find("cancel")->start("cancel", "CLI");
  ASSERT_TRUE(eventually([&] { return w.phases("cancelled") == 1; }));
  EXPECT_TRUE(w.j.has("cancel_recording"));
  EXPECT_TRUE(w.j.has("overlay-hide"));
  EXPECT_TRUE(cap.contains(Level::Info, "Operation cancellation completed - returned to idle state"));
  EXPECT_EQ(w.completes(), 0);
  EXPECT_EQ(w.j.count_prefix("transcribe:"), 0);
  // Idle again: the next toggle starts a new recording.
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("started") == 2; }));
}

TEST(Dictation, CancelAfterTheReadinessStepRestoresTheMute) {
  World w("mute");
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.rec->first->signal();
  ASSERT_TRUE(eventually([&] { return w.j.has("mute"); }));
  EXPECT_TRUE(w.j.has("sound:start"));
  w.d->cancel_current_operation();
  EXPECT_TRUE(eventually([&] { return w.j.has("unmute"); }));
}

// A stop or cancel that lands between the readiness step's counter check and
// its mute: the output ends unmuted either way.
TEST(Dictation, AStopOrCancelInsideTheReadinessStepNeverLeavesTheOutputMuted) {
  for (bool cancel : {false, true}) {
    World w(cancel ? "mutegap-cancel" : "mutegap-stop");
    w.start();
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    std::thread ender;
    std::atomic<bool> fired{false};
    w.rec->after_counter_read = [&] {
      // Only the read that guards the mute (after the start sound).
      if (!w.j.has("sound:start") || fired.exchange(true)) return;
      ender = std::thread([&] {
        if (cancel)
          w.d->cancel_current_operation();
        else
          w.toggle();
      });
      // Give the ender the chance to run through its unmute, if nothing holds it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!w.j.has("unmute") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    w.rec->first->signal();
    ASSERT_TRUE(eventually([&] { return w.j.has("unmute") && w.j.has("mute"); }));
    ASSERT_TRUE(fired.load());
    ender.join();
    w.rec->after_counter_read = nullptr;
    const auto lines = w.j.with_prefix("");
    std::vector<std::string> mutes;
    for (const auto& l : lines)
      if (l == "mute" || l == "unmute") mutes.push_back(l);
    ASSERT_FALSE(mutes.empty());
    EXPECT_EQ(mutes.back(), "unmute") << ::testing::PrintToString(mutes);
    if (!cancel) {
      ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
    }
  }
}

TEST(Dictation, StoppingBeforeTheMicrophoneIsReadyNeverMutes) {
  World w("notready");
  Capture cap;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  auto first = w.rec->first;
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  first->signal();
  ASSERT_TRUE(eventually([&] { return cap.contains("Microphone became ready for an inactive recording"); }));
  EXPECT_FALSE(w.j.has("mute"));
  EXPECT_FALSE(w.j.has("sound:start"));
}

TEST(Dictation, DuringAHungTranscriptionTheCoordinatorStaysBusy) {
  World w("hung");
  w.tx->hang = true;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.tx->in_flight == 1; }));
  // A press while busy is remembered, not started.
  Capture cap;
  w.toggle();
  ASSERT_TRUE(eventually([&] { return cap.contains("Remembering press for 'transcribe': pipeline busy"); }));
  EXPECT_EQ(w.phases("started"), 1);
  EXPECT_EQ(w.j.count_prefix("record:"), 1);
  w.tx->release();
  // The pipeline finishes; the remembered press starts the next recording.
  ASSERT_TRUE(eventually([&] { return w.phases("started") == 2; }));
  // The first dictation's delivery may still be finishing on its own thread.
  EXPECT_TRUE(eventually([&] { return w.completes() == 1; }));
}

// Until its file is written the recording's samples exist only in the
// program: the file comes first, so that a program ended while the
// dictation is transcribed keeps it.
TEST(Dictation, TheRecordingIsOnTheDiskBeforeItIsTranscribed) {
  World w("wavfirst");
  w.tx->hang = true;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.tx->in_flight == 1; }));
  const auto lines = w.j.lines();
  const auto first = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  ASSERT_NE(first("wav:"), lines.end());
  EXPECT_LT(first("wav:"), first("transcribe:"));
  const fs::path wav = w.out->recordings_dir() / first("wav:")->substr(4);
  EXPECT_GT(fs::file_size(wav), 0u);
  w.tx->release();
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  EXPECT_EQ(w.j.with_prefix("history:"), std::vector<std::string>{"history:" + wav.filename().string()});
}

TEST(Dictation, CancelDuringAHungTranscriptionEndsWithoutAnEvent) {
  World w("hungcancel");
  w.tx->hang = true;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.tx->in_flight == 1; }));
  w.d->cancel_current_operation();
  ASSERT_TRUE(eventually([&] { return w.phases("cancelled") == 1; }));
  ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
  EXPECT_EQ(w.completes(), 0);
  EXPECT_TRUE(w.out->pasted_texts().empty());
  // The pipeline-finished notice arrives and the coordinator is idle again.
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("started") == 2; }));
}

TEST(Dictation, DeliveriesAreSerialisedInOrder) {
  World w("serial");
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> n{0};
  w.out->on_paste = [&](const std::string&) {
    if (n++ == 0) opened.wait_for(std::chrono::seconds(10));
  };
  w.start();
  for (int i = 0; i < 2; ++i) {
    w.tx->result = TranscribedText{"text " + std::to_string(i), std::nullopt, std::nullopt};
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == i + 1; }));
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.j.count_prefix("dictation-result") == i + 1; }));
  }
  // The first paste is held; the second waits for it (at most one paste at a
  // time, checked below, is what proves it cannot overtake).
  ASSERT_TRUE(eventually([&] { return n.load() >= 1; }));
  EXPECT_TRUE(w.out->pasted_texts().empty());
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return w.out->pasted_texts().size() == 2; }));
  EXPECT_EQ(w.out->pasted_texts(), (std::vector<std::string>{"text 0", "text 1"}));
  EXPECT_EQ(w.out->max_pasting.load(), 1);
}

TEST(Dictation, TheHookRewritesTheDeliveredText) {
  World w("hook");
  write_hook(w.dir.path(), "#!/bin/sh\nexec tr a-z A-Z\n");
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"HELLO WORLD"});
}

TEST(Dictation, ATranscriptionErrorRaisesItsNoticeAndSavesAnEmptyEntry) {
  World w("txfail");
  w.tx->result = std::unexpected(TranscribeError{false, "the transcription engine has stopped"});
  Capture cap;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  EXPECT_TRUE(w.j.has("notice:TranscriptionFailed the transcription engine has stopped"));
  EXPECT_TRUE(cap.contains(Level::Error, "Transcription failed: the transcription engine has stopped"));
  ASSERT_EQ(w.out->history.size(), 1u);
  EXPECT_EQ(w.out->history[0].transcription_text, "");
  EXPECT_NE(w.j.with_prefix("event:transcription-complete-event")[0].find(R"("outcome":"failed")"), std::string::npos);
}

TEST(Dictation, TheActionTableHasItsFourEntries) {
  World w("table");
  w.start();
  auto map = action_map();
  ASSERT_TRUE(map);
  for (auto id : {"transcribe", "transcribe_with_post_process", "cancel", "test"}) EXPECT_TRUE(map->find(id)) << id;
  EXPECT_FALSE(map->find("paste"));
  Capture cap;
  map->find("test")->start("test", "ctrl+t");
  EXPECT_TRUE(cap.contains(Level::Info, "Shortcut ID 'test': Started - ctrl+t (App: Velto)"));
  map->find("cancel")->stop("cancel", "esc");  // does nothing
}

TEST(Dictation, CompletionPayload) {
  EXPECT_EQ(transcription_complete_payload(TranscriptionOutcome::Typed, 24000, 0.25),
            R"({"outcome":"typed","audio_seconds":1.5,"wait_seconds":0.25})");
  EXPECT_EQ(transcription_complete_payload(TranscriptionOutcome::Empty, 0, 0),
            R"({"outcome":"empty","audio_seconds":0.0,"wait_seconds":0.0})");
  // One sample: a value the JSON reader accepts, read back exactly.
  const auto one = transcription_complete_payload(TranscriptionOutcome::Typed, 1, 1e-7);
  auto parsed = velto::json::Value::parse(one);
  ASSERT_TRUE(parsed) << one;
  EXPECT_EQ(one.find("e-05"), std::string::npos) << one;
  EXPECT_DOUBLE_EQ(parsed->find("audio_seconds")->as_number()->as_f64(), 1.0 / 16000.0);
  EXPECT_DOUBLE_EQ(parsed->find("wait_seconds")->as_number()->as_f64(), 1e-7);
}

// A dictation that cannot be kept (its recording or its entry cannot be
// written, the disk being full) is still delivered; once it is, a notice
// says it is not in the history and why, in place of a post-processing
// warning. A recording that did not reach the disk whole is not left behind.
TEST(Dictation, ADictationThatCannotBeKeptIsDeliveredAndSaysItWasNotSaved) {
  struct Row {
    const char* name;
    bool wav_fails, save_fails, ai_fails;
    const char* log;
    const char* why;
    bool recording_kept;
  };
  const Row rows[] = {
      {"the recording cannot be written", true, false, false, "Failed to save WAV file: No space left on device",
       "No space left on device", false},
      {"the entry cannot be stored", false, true, false, "Failed to save history entry: database or disk is full",
       "database or disk is full", true},
      {"neither, and post-processing failed", true, false, true, "Failed to save WAV file: No space left on device",
       "No space left on device", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w(std::string("notsaved") + (row.wav_fails ? "w" : "") + (row.save_fails ? "s" : "") +
            (row.ai_fails ? "a" : ""));
    w.out->wav_fails = row.wav_fails;
    w.out->save_fails = row.save_fails;
    w.out->ai_fails = row.ai_fails;
    Capture cap;
    w.start();
    const std::string binding = row.ai_fails ? "transcribe_with_post_process" : "transcribe";
    w.toggle(binding);
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    w.toggle(binding);
    ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
    EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"hello world"});
    EXPECT_EQ(w.j.count_prefix("history:"), 0);
    EXPECT_TRUE(cap.contains(Level::Error, row.log));
    const auto lines = w.j.lines();
    const auto paste = std::find(lines.begin(), lines.end(), "paste");
    const auto notice = std::find(lines.begin(), lines.end(),
                                  std::string("notice:NotSaved This dictation was not saved to the history: ") + row.why);
    ASSERT_NE(notice, lines.end());
    EXPECT_LT(paste, notice) << "the notice comes once the text is delivered";
    EXPECT_EQ(w.j.count_prefix("notice:"), 1) << "in place of any other notice";
    std::size_t files = 0;
    for (const auto& f : fs::directory_iterator(w.out->recordings_dir())) files += f.is_regular_file();
    EXPECT_EQ(files, row.recording_kept ? 1u : 0u);
  }
}

TEST(Dictation, PostProcessingThatFailsDeliversTheTranscriptionAndWarnsAfterThePaste) {
  struct Row {
    std::optional<NoticeCode> pending;
    std::string notice;
  };
  for (const auto& row : {Row{std::nullopt, "PostProcessFailed"}, Row{NoticeCode::AiUnavailable, "AiUnavailable"},
                          Row{NoticeCode::AiIncomplete, "AiIncomplete"}}) {
    SCOPED_TRACE(row.notice);
    World w("aifail" + row.notice);
    w.out->ai_fails = true;
    w.out->pending_ai_notice = row.pending;
    w.start();
    w.toggle("transcribe_with_post_process");
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    w.toggle("transcribe_with_post_process");
    ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
    EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"hello world"});
    EXPECT_TRUE(w.j.has("notice:" + row.notice));
    EXPECT_TRUE(w.j.has("overlay:processing"));
    EXPECT_NE(w.j.with_prefix("event:transcription-complete-event")[0].find(R"("outcome":"typed")"), std::string::npos);
  }
}

TEST(Dictation, PostProcessedTextIsDeliveredAndSaved) {
  World w("aiok");
  w.start();
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"Polished: hello world"});
  ASSERT_EQ(w.out->history.size(), 1u);
  EXPECT_EQ(w.out->history[0].transcription_text, "hello world");
  EXPECT_EQ(w.out->history[0].post_processed_text, std::optional<std::string>("Polished: hello world"));
}

TEST(Dictation, CancelDuringPostProcessingEndsQuicklyWithoutPasteOrHistory) {
  World w("aicancel");
  std::promise<void> gate;
  w.out->post_process_gate = gate.get_future().share();
  Capture cap;
  w.start();
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.out->post_processing == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  w.d->cancel_current_operation();
  ASSERT_TRUE(eventually([&] { return cap.contains("Transcription operation cancelled during output handling"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return w.j.has("unload?:cancellation"); }));
  gate.set_value();
  ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
  EXPECT_TRUE(w.out->pasted_texts().empty());
  EXPECT_EQ(w.j.count_prefix("history:"), 0);
  EXPECT_EQ(w.completes(), 0);
  EXPECT_TRUE(fs::is_empty(w.out->recordings_dir())) << "the cancelled dictation's recording stays";
  EXPECT_TRUE(cap.contains(Level::Info, "Removed the recording velto-"));
}

namespace {
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}
std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

// The cancel itself removes the recording of a dictation it ends, while the
// transcription is still under way; the next start would otherwise find it
// without an entry and transcribe it.
TEST(Dictation, ACancelDuringTheTranscriptionRemovesItsRecording) {
  World w("txcancel");
  w.tx->hang = true;
  w.start();
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle();
  ASSERT_TRUE(eventually([&] { return w.tx->in_flight.load() == 1; }));
  ASSERT_EQ(files_in(w.out->recordings_dir()).size(), 1u);
  w.d->cancel_current_operation();
  ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
  EXPECT_TRUE(files_in(w.out->recordings_dir()).empty());
  EXPECT_EQ(w.j.count_prefix("history:"), 0);
  EXPECT_EQ(w.completes(), 0);
}

// A recorder stop held up (the capture engine waiting on a microphone that
// stopped delivering) does not keep the samples from the disk: what was
// recorded so far is written while the stop waits, and the whole recording
// replaces it once the stop returns. A cancel meanwhile removes it; a stop
// that then fails (gives no samples) leaves the dictation the samples
// written.
TEST(Dictation, ASlowStopWritesTheSamplesSoFarAndTheWholeRecordingAfter) {
  enum class End { Stopped, Cancelled, StopFailed };
  struct Row {
    End end;
    const char* name;
    const char* file;        // what the recording's file holds at the end
    const char* transcribed;  // the samples transcribed
  };
  for (const Row& row : {Row{End::Stopped, "stopped", "RIFF16000", "transcribe:16000"},
                         Row{End::Cancelled, "cancelled during the stop", "", ""},
                         Row{End::StopFailed, "a stop that gave nothing", "RIFF8000", "transcribe:8000"}}) {
    SCOPED_TRACE(row.name);
    World w(std::string("slowstop") + std::to_string(static_cast<int>(row.end)));
    std::promise<void> stop;
    w.rec->stop_gate = stop.get_future().share();
    if (row.end == End::StopFailed) w.rec->samples.clear();
    Capture cap;
    w.start();
    w.toggle();
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    w.toggle();
    ASSERT_TRUE(eventually([&] { return cap.contains(Level::Info, "before the recorder's stop ended"); }));
    ASSERT_TRUE(w.rec->stopping.load());
    auto early = files_in(w.out->recordings_dir());
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(content_of(early[0]), "RIFF8000");
    if (row.end == End::Cancelled) {
      w.d->cancel_current_operation();
      EXPECT_TRUE(eventually([&] { return files_in(w.out->recordings_dir()).empty(); }))
          << "the recording of the cancelled dictation was not removed during the stop";
    }
    stop.set_value();
    ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
    const auto left = files_in(w.out->recordings_dir());
    if (row.end == End::Cancelled) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(w.j.count_prefix("history:"), 0);
      EXPECT_EQ(w.j.count_prefix("transcribe:"), 0);
      EXPECT_EQ(w.completes(), 0);
      continue;
    }
    ASSERT_EQ(left, early) << "one file, the one written first";
    EXPECT_EQ(content_of(left[0]), row.file);
    EXPECT_EQ(w.j.with_prefix("transcribe:"), std::vector<std::string>{row.transcribed});
    EXPECT_EQ(w.j.with_prefix("history:"), std::vector<std::string>{"history:" + left[0].filename().string()});
    EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"hello world"});
  }
}

TEST(Dictation, ABurstOfDictationsKeepsItsThreadsBoundedAndDeliversEveryText) {
  World w("burst");
  w.tx->hang = true;  // every task holds its thread until released
  w.start();
  const auto before = velto::test::thread_count();
  std::size_t most = before;
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) {
    w.d->start("transcribe", false);
    auto first = w.rec->first;
    w.d->stop("transcribe", false);
    first->close();  // as the recorder does when its recording ends
    most = std::max(most, velto::test::thread_count());
  }
  // The dictation's own worker threads, whatever the number of dictations.
  const std::size_t own = 1 + 2 + Dictation::kTaskWorkers + 1 + Dictation::kStageWorkers + 1;
  EXPECT_LE(most, before + own);
  w.tx->release();
  ASSERT_TRUE(eventually([&] { return w.completes() == kBurst; }, std::chrono::seconds(120)));
  ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
  // Every dictation was delivered, one after another.
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>(kBurst, "hello world"));
  EXPECT_EQ(w.j.count_prefix("event:transcription-complete-event {\"outcome\":\"typed\""), kBurst);
}

// The program's orderly end keeps every dictation it has begun: one still
// recording stops and is stored like any other, one whose AI cleanup does
// not answer in the time the end gives it is stored with the text as
// transcribed and its cleanup marked as not done, and one still transcribed
// when the end's bound passes is kept beside its recording with its cleanup
// request, for the next start to transcribe again. From the moment the end
// begins, each one's entry is kept beside its recording as it goes, and the
// copy goes once the entry is stored. None is delivered: the end waits for
// the work, not for the application.
TEST(Dictation, TheProgramsEndKeepsEveryDictationItHasBegun) {
  enum class At { Recording, HungCleanup, HungTranscription };
  for (At at : {At::Recording, At::HungCleanup, At::HungTranscription}) {
    SCOPED_TRACE(static_cast<int>(at));
    World w("end");
    std::promise<void> gate;
    if (at == At::HungCleanup) w.out->post_process_gate = gate.get_future().share();
    w.tx->hang = at == At::HungTranscription;
    Capture cap;
    w.start();
    const std::string binding = at == At::HungCleanup ? "transcribe_with_post_process" : "transcribe";
    w.toggle(binding);
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    if (at != At::Recording) {
      w.toggle(binding);
      ASSERT_TRUE(eventually([&] {
        return at == At::HungCleanup ? w.out->post_processing == 1 : w.tx->in_flight.load() == 1;
      }));
    }

    auto& clock = velto::utils::real_clock();
    const auto now = clock.now();
    const auto deadline = now + std::chrono::milliseconds(at == At::HungTranscription ? 300 : 10000);
    w.d->end_of_program(now + std::chrono::milliseconds(200), deadline);
    const auto left = velto::utils::in_flight::wait_until(clock, deadline);

    EXPECT_TRUE(w.out->pasted_texts().empty()) << "nothing is delivered while the program ends";
    const auto recordings = files_in(w.out->recordings_dir());
    ASSERT_EQ(recordings.size(), 1u) << "the recording stays";
    const std::string file_name = recordings[0].filename().string();
    // Kept beside its recording before the end waited for anything.
    ASSERT_FALSE(w.out->kept_records().empty());
    EXPECT_EQ(w.out->kept_records().front().file_name, file_name);
    EXPECT_EQ(w.out->kept_records().front().post_process_requested, at == At::HungCleanup);
    EXPECT_TRUE(cap.contains(Level::Info, "The program is ending: the dictation recorded in " + file_name +
                                              " is kept beside its recording until its entry is stored"));
    if (at == At::HungTranscription) {
      EXPECT_EQ(left, std::vector<std::string>{"a dictation"});
      EXPECT_EQ(w.j.count_prefix("history:"), 0);
      EXPECT_TRUE(w.out->forgotten_names().empty());
      EXPECT_EQ(w.d->keep_unfinished(), 1u);
      const HistoryRecord last = w.out->kept_records().back();
      EXPECT_EQ(last.file_name, file_name);
      EXPECT_EQ(last.transcription_text, "");
      EXPECT_FALSE(last.post_process_requested);
      EXPECT_TRUE(cap.contains(Level::Warn, "The program ends before the entry of the dictation recorded in " +
                                                file_name +
                                                " was stored; it is kept beside its recording, to be transcribed again"));
      w.tx->release();
    } else {
      EXPECT_TRUE(left.empty());
      ASSERT_EQ(w.out->history.size(), 1u);
      const HistoryRecord& h = w.out->history[0];
      EXPECT_EQ(h.file_name, recordings[0].filename().string());
      EXPECT_EQ(h.transcription_text, "hello world");
      EXPECT_EQ(h.post_process_requested, at == At::HungCleanup);
      EXPECT_FALSE(h.post_processed_text) << "a cleanup that did not answer is marked as not done";
      EXPECT_EQ(cap.contains(Level::Warn,
                             "The program is ending before the dictation's AI cleanup answered; its entry keeps the "
                             "text as transcribed"),
                at == At::HungCleanup);
    }
    gate.set_value();
    ASSERT_TRUE(w.d->wait_quiet(std::chrono::seconds(10)));
    EXPECT_EQ(w.d->keep_unfinished(), 0u) << "every entry is stored now";
    // The copy kept beside the recording has served.
    EXPECT_EQ(w.out->forgotten_names(), std::vector<std::string>{file_name});
    // The last copy kept had what the dictation had by then: its text once
    // it was transcribed.
    if (at == At::HungTranscription) {
      EXPECT_EQ(w.out->kept_records().back().transcription_text, "hello world");
    }
    EXPECT_TRUE(w.out->pasted_texts().empty());
    EXPECT_EQ(files_in(w.out->recordings_dir()).size(), 1u);
    // No recording starts once the program ends (the second end is taken
    // after the press).
    w.toggle(binding);
    std::promise<void> taken;
    w.coord->notify_end([&taken] { taken.set_value(); });
    ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.phases("started"), 1);
  }
}
