// An orderly end keeps what the program has begun, tried on the built
// `velto` from outside: a private desktop with the accessibility bus and a
// tray watcher, the pulse fixture's pipe source as the microphone, the
// loopback cloud service as its cloud (its tidy is the dictations' AI
// cleanup), and a user who joined the improvement programme.
//
// - Dictations ended through the tray's Quit or SIGTERM right after their
//   stop, one ended while its AI cleanup waits for the service, and one
//   ended by SIGHUP (a desktop session's end) while the engine is held (its
//   workers stopped), past the end's bound: each is in the history after the next start with its text and its
//   cleanup request (the one given up marked as a cleanup that failed), the
//   one kept before it was transcribed transcribed again at that start, none
//   taken as a recording without an entry, and each dictation cleaned up
//   before its end has its improvement sample.
// - A consent change whose sending the service holds, then Quit: the choice
//   is kept, the end waits its bound and the log names what it left.
// - A cancel while the engine is held: the worker the cancel kills is
//   logged as ended on purpose, not as an error.
//
// VELTO_END_ROUNDS=<n> runs every way of ending (Quit and SIGTERM at 0, 5,
// 10, 50 and 150 ms after the stop, during the cleanup and during the
// transcription) n times each, for a measurement; without it a few ways run
// once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "quib_cloud/config.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/dictation_home.hpp"
#include "shell/process_tree.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";

void progress(const std::string& step) { std::fprintf(stderr, "-- %s\n", step.c_str()); }

// What the program keeps of a user who agreed to the terms and joined the
// improvement programme.
constexpr const char* kJoinedStore =
    R"({"consent_terms": "2026-12-06", "consent_improve": "2026-12-06", "consent_at": 1, "consent_synced": true})";

enum class End { Quit, Terminate, HangUp };

enum class When {
  AfterStop,            // a while after the stop
  DuringCleanup,        // the service holds the tidy; the end comes then
  DuringTranscription,  // the engine's workers are stopped before the stop
};

struct Round {
  End end = End::Quit;
  When when = When::AfterStop;
  int after_stop_ms = 0;
};

std::string describe(const Round& r) {
  std::string how = r.end == End::Quit ? "Quit" : r.end == End::Terminate ? "SIGTERM" : "SIGHUP";
  switch (r.when) {
    case When::AfterStop: return how + " " + std::to_string(r.after_stop_ms) + " ms after the stop";
    case When::DuringCleanup: return how + " during the AI cleanup";
    case When::DuringTranscription: return how + " during the transcription";
  }
  return how;
}

// The engine's workers stopped (SIGSTOP) while this lives, then let go on.
class HeldEngine {
 public:
  explicit HeldEngine(std::vector<pid_t> workers) : workers_(std::move(workers)) {
    for (pid_t p : workers_) ::kill(p, SIGSTOP);
  }
  ~HeldEngine() {
    for (pid_t p : workers_) ::kill(p, SIGCONT);
  }
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;

 private:
  std::vector<pid_t> workers_;
};

// A query of the test's own; it waits up to 10 s for a write of the program.
std::string sqlite(const fs::path& db, const std::string& sql) {
  return pt::run("sqlite3 -cmd '.timeout 10000' -separator '|' '" + db.string() + "' \"" + sql + "\" 2>&1");
}

class OrderlyEndEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::accessible_desktop(home_.path());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    settings::update([](settings::AppSettings& s) {
      s.start_hidden = true;
      s.overlay_style = OverlayStyle::Minimal;
      s.post_process_provider_id = "quibquibquib";
      // The text goes to the clipboard: the test needs no window to type into.
      s.paste_method = PasteMethod::None;
      s.clipboard_handling = ClipboardHandling::CopyToClipboard;
      // Every dictation of the test stays in the history.
      s.history_limit = 1000;
    });
    std::ofstream(data() / "quib_cloud.json", std::ios::binary) << kJoinedStore;
    service_ = test::CloudService::start();
    ASSERT_TRUE(service_);
    service_->set_tidy([](const std::string& text) { return "Tidied: " + text; });
    ::setenv(quib_cloud::kServiceOriginVariable, service_->base_url().c_str(), 1);
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
    mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
    const auto speech = pt::make_speech(home_.path().string(), kSentence, 16000);
    sentence_ = pt::in_silence(speech.pipe_48k_stereo, 0.5, 0.5);
  }

  void TearDown() override {
    service_->release();
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) {
      // Each run's errors and what its dictations and its end took.
      std::istringstream log(this->log());
      for (std::string line; std::getline(log, line);)
        for (const char* what : {"ERROR", "WARN", "work in flight", "TranscribeAction::stop called",
                                 "Recording stopped and samples", "Transcription completed in", "ending",
                                 "to be transcribed again", "Shortcuts initialized"})
          if (line.find(what) != std::string::npos) {
            std::fprintf(stderr, "velto.log: %s\n", line.c_str());
            break;
          }
    }
    mic_.reset();
    ::unsetenv(quib_cloud::kServiceOriginVariable);
    watcher_.reset();
    desktop_.reset();
  }

  fs::path data() const { return test::program_data_dir(home_.path()); }
  fs::path db() const { return data() / "history.db"; }
  // Everything the program logged in this test, its earlier runs included.
  std::string log() const { return earlier_logs_ + test::program_log(home_.path()); }
  std::size_t log_count(const std::string& what) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // Rows of the history without their text yet.
  std::string untranscribed_rows() const {
    if (!fs::exists(db())) return "0";
    std::string n = sqlite(db(), "SELECT COUNT(*) FROM transcription_history WHERE transcription_text = ''");
    while (!n.empty() && n.back() == '\n') n.pop_back();
    return n;
  }

  // Started and ready for a dictation (its shortcuts set up), its tray item
  // shown, and done with what the start transcribes again (a dictation an
  // earlier end kept before it was transcribed, with its cleanup). Each run
  // logs afresh (the earlier runs' lines are kept here), so that the log's
  // own size cap never hides a line.
  void start_velto() {
    earlier_logs_ += test::program_log(home_.path());
    std::error_code ec;
    fs::remove_all(data() / "logs", ec);
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(test::eventually(
        [&] { return test::log_count(home_.path(), "Shortcuts initialized successfully") > 0; }, 90s))
        << "the program did not start:\n" << log();
    ASSERT_TRUE(watcher_->wait_for_item(60s)) << "no tray item";
    ASSERT_TRUE(test::eventually([&] { return untranscribed_rows() == "0"; }, 180s, 250ms))
        << "the start did not transcribe again what an earlier end kept: " << untranscribed_rows();
  }

  // Ends the program as `how` says (a signal to the program alone, as the
  // test's own) and waits until it has ended on its own: status 0.
  void end_velto(End how) {
    if (how == End::Quit) {
      ASSERT_TRUE(watcher_->quit(20s)) << "the tray's Quit was not taken";
    } else {
      ASSERT_EQ(::kill(velto_, how == End::Terminate ? SIGTERM : SIGHUP), 0);
    }
    ASSERT_TRUE(test::eventually([&] { return test::process_gone(velto_); }, 30s)) << "the program did not end";
    EXPECT_EQ(desktop_->stop(velto_), 0) << "the program did not end in order";
    velto_ = -1;
  }

  // What the service was asked, in order.
  std::string requests() const {
    std::string out;
    for (const auto& r : service_->sequence()) out += r + "; ";
    return out;
  }

  // The sentence spoken between two forwarded toggles: a dictation with AI
  // cleanup, stopped. With `hold_engine`, the engine's workers are stopped
  // before the stop, and `held` keeps them so.
  void speak_one_dictation(bool hold_engine = false, std::unique_ptr<HeldEngine>* held = nullptr) {
    const auto velto = test::kVeltoBinary.string();
    ASSERT_EQ(desktop_->run({velto, "--toggle-post-process"}, 20s).exit_code, 0);
    // Recording (the speech begins after half a second of quiet).
    ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 60s)) << "no dictation in the tray";
    mic_->say(sentence_);
    ASSERT_TRUE(mic_->wait_said(60s));
    if (hold_engine) {
      // The model is loaded while the user speaks.
      std::vector<pid_t> workers;
      ASSERT_TRUE(test::eventually(
          [&] { return !(workers = test::descendants_with_arg(velto_, "--transcribe-worker")).empty(); }, 60s))
          << "no engine worker";
      *held = std::make_unique<HeldEngine>(std::move(workers));
    }
    ASSERT_EQ(desktop_->run({velto, "--toggle-post-process"}, 20s).exit_code, 0);
  }

  std::size_t queued_samples() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(data() / "improve_queue", ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == ".json";
    return n;
  }

  // A first dictation that runs to its end, as a user's first does: the
  // program registers with the service and settles its data protection key
  // (the desktop's keyring declines to keep one here, which takes a while),
  // so that the rounds meet a program past its first set-up.
  void first_dictation() {
    progress("a first dictation, to its end");
    ASSERT_NO_FATAL_FAILURE(start_velto());
    ASSERT_NO_FATAL_FAILURE(speak_one_dictation());
    ASSERT_TRUE(watcher_->wait_for_entry("Cancel", false, 120s)) << "the dictation did not end";
    ASSERT_TRUE(test::eventually([&] { return queued_samples() == 1; }, 60s)) << "no improvement sample";
    ASSERT_NO_FATAL_FAILURE(end_velto(End::Quit));
  }

  // One dictation with AI cleanup, ended as `round` says.
  void dictate_and_end(const Round& round) {
    progress(describe(round));
    ASSERT_NO_FATAL_FAILURE(start_velto());
    const bool during_cleanup = round.when == When::DuringCleanup;
    if (during_cleanup) service_->script("POST", "/v1/tidy", test::Reply::hold_head());
    const std::size_t stops = log_count("TranscribeAction::stop called");
    std::unique_ptr<HeldEngine> held;
    ASSERT_NO_FATAL_FAILURE(speak_one_dictation(round.when == When::DuringTranscription, &held));
    if (during_cleanup) {
      ASSERT_TRUE(service_->wait_held(1, 60s)) << "the cleanup was not asked for: " << requests();
    } else if (round.when == When::DuringTranscription) {
      ASSERT_TRUE(test::eventually([&] { return log_count("TranscribeAction::stop called") > stops; }, 30s));
    } else if (round.after_stop_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(round.after_stop_ms));
    }
    ASSERT_NO_FATAL_FAILURE(end_velto(round.end));
    held.reset();
    if (during_cleanup) {
      // The held reply goes; holds work again once the service listens anew.
      service_->release();
      service_->clear_script();
      service_->stop();
      ASSERT_TRUE(service_->restart());
    }
  }

  test::TempDir home_{"orderly-end-e2e"};
  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<test::CloudService> service_;
  std::unique_ptr<pt::LiveMicrophone> mic_;
  std::vector<std::int16_t> sentence_;
  std::string earlier_logs_;
  int velto_ = -1;
};

std::vector<Round> rounds() {
  const char* n = std::getenv("VELTO_END_ROUNDS");
  if (n == nullptr || std::atoi(n) <= 0)
    return {{End::Quit, When::AfterStop, 0},
            {End::Terminate, When::AfterStop, 50},
            {End::Quit, When::DuringCleanup},
            {End::HangUp, When::DuringTranscription}};
  std::vector<Round> out;
  for (int i = 0; i < std::atoi(n); ++i)
    for (End end : {End::Quit, End::Terminate}) {
      for (int ms : {0, 5, 10, 50, 150}) out.push_back({end, When::AfterStop, ms});
      out.push_back({end, When::DuringCleanup});
      out.push_back({end, When::DuringTranscription});
    }
  return out;
}

}  // namespace

TEST_F(OrderlyEndEndToEnd, EveryDictationEndedInOrderIsKeptWithItsTextAndSample) {
  ASSERT_NO_FATAL_FAILURE(first_dictation());
  std::vector<Round> all = rounds();
  for (const Round& r : all) ASSERT_NO_FATAL_FAILURE(dictate_and_end(r));

  progress("the next start");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  // The first dictation's entry, then one for each round.
  all.insert(all.begin(), Round{});
  // A dictation whose end came before it was transcribed (a very busy
  // machine: the end waits 5 s at most) is kept with its cleanup request,
  // and this start transcribes and cleans it up again: every entry has its
  // text once that is done.
  std::vector<std::string> lines;
  std::string rows;
  const bool all_there = test::eventually(
      [&] {
        rows = sqlite(db(),
                      "SELECT id, post_process_requested, post_processed_text IS NULL, transcription_text "
                      "FROM transcription_history ORDER BY id");
        lines.clear();
        std::istringstream in(rows);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines.size() == all.size() &&
               std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.ends_with("|"); });
      },
      120s, 500ms);
  ASSERT_TRUE(all_there) << rows << "\n" << log();
  // Cleaned up, or not: a cleanup the end gave up (the service held it, or
  // a busy machine left it no time) is marked as not done and logged.
  std::size_t cleaned = 0, given_up = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE((i == 0 ? std::string("the first dictation") : describe(all[i])) + ": " + lines[i]);
    std::vector<std::string> f;
    std::istringstream cells(lines[i]);
    for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[1], "1") << "the cleanup request is kept";
    if (all[i].when == When::DuringCleanup) {
      EXPECT_EQ(f[2], "1") << "a cleanup given up is marked as not done";
    }
    (f[2] == "0" ? cleaned : given_up) += 1;
    EXPECT_LE(test::word_error_rate(kSentence, f[3]), 0.5);
  }
  EXPECT_EQ(log_count("The program is ending before the dictation's AI cleanup answered"), given_up);
  EXPECT_EQ(log_count("without a history entry to the history, to be transcribed again"), 0u)
      << "a dictation lost its entry at an end";
  // Each dictation cleaned up before the end has its improvement sample; one
  // the end kept before it was transcribed is cleaned up by this start and
  // has none.
  const std::size_t kept_untranscribed = log_count("was stored; it is kept beside its recording, to be transcribed again");
  EXPECT_GE(kept_untranscribed, static_cast<std::size_t>(std::count_if(
                                    all.begin(), all.end(), [](const Round& r) { return r.when == When::DuringTranscription; })))
      << "a dictation whose transcription outlasts the end is kept to be transcribed again";
  EXPECT_EQ(log_count("with the entry kept beside it, to transcribe it again"), kept_untranscribed);
  EXPECT_EQ(queued_samples() + kept_untranscribed, cleaned);
  std::fprintf(stderr, "-- of %zu dictations ended: %zu cleanups given up, %zu ended before they were transcribed\n",
               all.size() - 1, given_up, kept_untranscribed);
}

// The consent's sending is held by the service (it never answers): the
// command has stored the choice and waits for the network when the user
// quits, or the session sends SIGTERM. The end does not wait for the
// network: nothing is left in flight, the choice is on the disk, and the
// next start sends it.
TEST_F(OrderlyEndEndToEnd, AConsentChangeThenAnEndKeepsTheChoiceWithoutWaitingForTheNetwork) {
  settings::update([](settings::AppSettings& s) { s.start_hidden = false; });
  std::ofstream(data() / "quib_cloud.json", std::ios::binary)
      << R"({"consent_terms": "2026-12-06", "consent_improve": null, "consent_at": 1, "consent_synced": true})";
  struct Change {
    End end;
    const char* button;                 // the programme's switch
    const char* confirm;                // and its confirmation
    std::optional<std::string> improve;  // the choice kept
  };
  const Change changes[] = {{End::Quit, "Join the Improvement Program", "Join", "2026-12-06"},
                            {End::Terminate, "Join the Improvement Program", "Leave", std::nullopt}};
  for (const Change& c : changes) {
    progress(std::string(c.confirm) + ", then " + (c.end == End::Quit ? "Quit" : "SIGTERM"));
    ASSERT_NO_FATAL_FAILURE(start_velto());
    // The page also asks for the account's status after the change, which
    // sends a pending consent as well: every sending is held.
    service_->script("POST", "/v1/consent", test::Reply::hold_head(), 2);
    const test::AccessibleApp app(*desktop_, velto_);
    ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"},
                                 {"menu item", "Settings"},
                                 {"page tab", "Improvement Program"},
                                 {"", c.button},
                                 {"push button", c.confirm}},
                                60s),
              "");
    ASSERT_TRUE(service_->wait_held(1, 30s)) << "the consent was not sent: " << requests();
    const std::size_t lines_before = log().size();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(end_velto(c.end));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::fprintf(stderr, "-- the end took %lld ms with the consent's sending held\n",
                 static_cast<long long>(took.count()));
    const std::string this_run = log().substr(lines_before);
    EXPECT_EQ(this_run.find("The program ends before this work in flight was done"), std::string::npos) << this_run;
    EXPECT_EQ(this_run.find("the command quib_consent_set"), std::string::npos)
        << "the end waited for the network:\n" << this_run;
    const auto store = json::Value::parse(test::read_file(data() / "quib_cloud.json"));
    ASSERT_TRUE(store);
    const json::Value* improve = store->find("consent_improve");
    ASSERT_TRUE(improve);
    if (c.improve) {
      ASSERT_TRUE(improve->as_string()) << "the user's choice to join was lost";
      EXPECT_EQ(*improve->as_string(), *c.improve);
    } else {
      EXPECT_TRUE(improve->is_null()) << "the user's choice to leave was lost";
    }
    service_->release();
    service_->clear_script();
    service_->stop();
    ASSERT_TRUE(service_->restart());
  }
  // The next start sends the choice that was cut short.
  const std::size_t sent_before = service_->sequence().size();
  ASSERT_NO_FATAL_FAILURE(start_velto());
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto all = service_->sequence();
        return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(sent_before, all.size())), all.end(),
                           [](const std::string& r) { return r.find("/v1/consent") != std::string::npos; });
      },
      60s))
      << "the consent was not sent at the next start: " << requests();
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto store = json::Value::parse(test::read_file(data() / "quib_cloud.json"));
        const json::Value* synced = store ? store->find("consent_synced") : nullptr;
        return synced && synced->as_bool() && *synced->as_bool();
      },
      60s))
      << test::read_file(data() / "quib_cloud.json");
}

// The user cancels a dictation in the tray's menu and the session ends the
// program the moment the click is answered (a logout right after the
// click): the cancel is acted on before the end, so the speech thrown away
// is never stored, counted, sampled or kept, whatever signal follows.
TEST_F(OrderlyEndEndToEnd, ATrayCancelAnsweredBeforeAnEndIsNeverKept) {
  const char* n = std::getenv("VELTO_CANCEL_END_ROUNDS");
  const int rounds = n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1;
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
  int ended = 0;
  for (int i = 0; i < rounds; ++i)
    for (const auto& [sig, name] : signals) {
      progress(std::string("Cancel in the tray, then ") + name + " at its answer");
      ASSERT_NO_FATAL_FAILURE(start_velto());
      ASSERT_EQ(desktop_->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
      ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 60s)) << "no dictation in the tray";
      mic_->say(sentence_);
      ASSERT_TRUE(mic_->wait_said(60s));
      ASSERT_TRUE(watcher_->choose("Cancel", 20s)) << "the tray's Cancel was not answered";
      ASSERT_EQ(::kill(velto_, sig), 0);
      ASSERT_TRUE(test::eventually([&] { return test::process_gone(velto_); }, 30s)) << "the program did not end";
      EXPECT_EQ(desktop_->stop(velto_), 0) << "the program did not end in order";
      velto_ = -1;
      ++ended;
    }
  progress("the next start");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const std::string text = log();
  EXPECT_EQ(log_count("Operation cancellation completed - returned to idle state"), static_cast<std::size_t>(ended))
      << text;
  EXPECT_EQ(log_count("The program is ending: the recording"), 0u) << "a cancelled recording was kept:\n" << text;
  std::string rows = sqlite(db(), "SELECT COUNT(*) FROM transcription_history");
  while (!rows.empty() && rows.back() == '\n') rows.pop_back();
  EXPECT_EQ(rows, "0") << "a cancelled dictation is stored";
  std::error_code ec;
  for (fs::directory_iterator it(data() / "recordings", ec), end; !ec && it != end; it.increment(ec))
    ADD_FAILURE() << "left in recordings/: " << it->path().filename().string();
  EXPECT_EQ(queued_samples(), 0u) << "a cancelled dictation has an improvement sample";
  // Nothing was ever counted on this machine.
  const std::string stats = fs::exists(data() / "quib_stats.json") ? test::read_file(data() / "quib_stats.json") : "";
  EXPECT_EQ(stats.find("\"count\":"), std::string::npos) << "a cancelled dictation was counted: " << stats;
}

// A desktop follows its SIGTERM with SIGKILL a few seconds later, and a user
// at a terminal presses Ctrl+C again rather than wait: an end cut short
// either way keeps what an end that runs to its bound keeps. With the engine
// held, the dictation's entry is beside its recording from the moment the
// end begins; a SIGKILL then, or a second SIGTERM that ends the program at
// once, leaves it, and the next start stores the dictation with its cleanup
// request and transcribes it again.
TEST_F(OrderlyEndEndToEnd, AnEndCutShortKeepsWhatAnEndAtItsBoundKeeps) {
  enum class Cut { Kill, SecondSignal };
  for (Cut cut : {Cut::Kill, Cut::SecondSignal}) {
    progress(cut == Cut::Kill ? "SIGTERM, then SIGKILL 1.5 s into the end" : "SIGTERM, then a second SIGTERM");
    ASSERT_NO_FATAL_FAILURE(start_velto());
    const std::size_t stops = log_count("TranscribeAction::stop called");
    std::unique_ptr<HeldEngine> held;
    ASSERT_NO_FATAL_FAILURE(speak_one_dictation(true, &held));
    ASSERT_TRUE(test::eventually([&] { return log_count("TranscribeAction::stop called") > stops; }, 30s));
    const std::size_t kept_before = log_count("is kept beside its recording until its entry is stored");
    const auto end_began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(velto_, SIGTERM), 0);
    // The end keeps the entry as soon as the recording is on the disk, long
    // before its bound.
    ASSERT_TRUE(test::eventually(
        [&] { return log_count("is kept beside its recording until its entry is stored") > kept_before; }, 30s))
        << "the end kept nothing beside the recording:\n" << log();
    std::vector<fs::path> kept;
    std::error_code ec;
    for (fs::directory_iterator it(data() / "recordings", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".wav.entry.json")) kept.push_back(it->path());
    ASSERT_EQ(kept.size(), 1u) << "no entry kept beside the recording";
    const auto entry = json::Value::parse(test::read_file(kept.front()));
    ASSERT_TRUE(entry) << test::read_file(kept.front());
    const json::Value* requested = entry->find("post_process_requested");
    ASSERT_TRUE(requested && requested->as_bool() && *requested->as_bool()) << test::read_file(kept.front());
    const auto cut_at = std::chrono::steady_clock::now();
    if (cut == Cut::Kill) {
      std::this_thread::sleep_until(end_began + 1500ms);
      ASSERT_EQ(::kill(velto_, SIGKILL), 0);
    } else {
      ASSERT_EQ(::kill(velto_, SIGTERM), 0);
    }
    ASSERT_TRUE(test::eventually([&] { return test::process_gone(velto_); }, 30s)) << "the program did not end";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut_at);
    const int status = desktop_->stop(velto_);
    velto_ = -1;
    held.reset();
    if (cut == Cut::SecondSignal) {
      std::fprintf(stderr, "-- the second SIGTERM ended the program %lld ms after it came\n",
                   static_cast<long long>(took.count()));
      EXPECT_EQ(status, 128 + SIGTERM);
      EXPECT_EQ(log_count("A second signal (15) came while the program ended; it ends at once"), 1u) << log();
    }
    EXPECT_TRUE(fs::exists(kept.front())) << "the kept entry went with the end cut short";
  }
  progress("the next start");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  std::string rows;
  ASSERT_TRUE(test::eventually(
      [&] {
        rows = sqlite(db(), "SELECT post_process_requested, transcription_text FROM transcription_history ORDER BY id");
        std::istringstream in(rows);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
          if (!line.starts_with("1|") || line.size() <= 2) return false;
          ++n;
        }
        return n == 2;
      },
      120s, 500ms))
      << rows << "\n" << log();
  EXPECT_EQ(log_count("with the entry kept beside it, to transcribe it again"), 2u) << log();
  EXPECT_EQ(log_count("without a history entry to the history, to be transcribed again"), 0u)
      << "a dictation lost its entry at an end cut short";
}

// The user cancels while the engine works on the dictation (its workers held
// here, so the run is certainly under way): the program kills the worker,
// and its death record is information, not an error.
TEST_F(OrderlyEndEndToEnd, AWorkerACancelEndsIsNoError) {
  ASSERT_NO_FATAL_FAILURE(start_velto());
  std::unique_ptr<HeldEngine> held;
  ASSERT_NO_FATAL_FAILURE(speak_one_dictation(true, &held));
  ASSERT_TRUE(test::eventually([&] { return log_count("TranscribeAction::stop called") > 0; }, 30s));
  ASSERT_EQ(desktop_->run({test::kVeltoBinary.string(), "--cancel"}, 20s).exit_code, 0);
  std::string death;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
          if (line.find("Transcription worker (pid ") != std::string::npos &&
              line.find(") died: signal: 9") != std::string::npos)
            death = line;
        return !death.empty();
      },
      30s))
      << "the cancel did not end the worker";
  EXPECT_NE(death.find("][INFO] Transcription worker"), std::string::npos) << death;
  held.reset();
  ASSERT_NO_FATAL_FAILURE(end_velto(End::Quit));
  EXPECT_EQ(log_count("][ERROR]"), 0u) << log();
}
