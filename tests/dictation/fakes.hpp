/*
 * Stands in for the four collaborators of a Dictation (recorder, transcriber, surface, outlets) so
 * that tests can drive one with no microphone, model or screen. A test adjusts the public fields
 * of the fakes, calls World::start() and then toggle(), polls with eventually() and reads the
 * results from the journal or the fakes' own lists. The dictation works on threads of its own, so
 * shared lists are copied under a lock and gates hold a step at a chosen point. Settings that are
 * plain fields have no lock and belong before the step that reads them. World's destructor opens
 * the blocking points it knows of before the fakes are destroyed.
 */
#pragma once
// Recording fakes of a dictation's neighbours. Every call that matters lands,
// in order, in one shared journal ("overlay:recording", "notice:NoModelSelected",
// "event:recording-state-event {"phase":"started"}", "paste", ...).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/dictation.hpp"

#include "support/temp_dir.hpp"

namespace velto::actions::testing {

namespace fs = std::filesystem;

// Polls `pred` in real time for at most `bound`: a watchdog for threads the
// test does not own.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero bound still tests once.
  return pred();
}

// Readers work on a copy taken under the lock, so one call sees one consistent snapshot while
// other threads keep adding. Two calls in a row may see different journals.
class Journal {
 public:
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Matches the whole line: a notice with a detail or an event with a payload needs its full text
  // here, or with_prefix() instead.
  bool has(const std::string& s) const {
    for (const auto& l : lines())
      if (l == s) return true;
    return false;
  }
  int count_prefix(const std::string& p) const {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, and the comparison adds 0 or
    // 1. The prefix "transcribe:" counts "transcribe:16000" but not "record:transcribe vad=0".
    for (const auto& l : lines()) n += l.rfind(p, 0) == 0;
    return n;
  }
  std::vector<std::string> with_prefix(const std::string& p) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(p, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct FakeRecorder final : Recorder {
  // The parameter has been moved from by the time j is bound, so j must come from jp. That works
  // because jp is declared first and members are initialised in declaration order. The same holds
  // for the other fakes.
  explicit FakeRecorder(std::shared_ptr<Journal> p) : jp(std::move(p)), j(*jp) {}
  std::shared_ptr<Journal> jp;
  Journal& j;
  std::mutex mu;
  bool recording = false;
  std::optional<RecorderError> refuse;
  std::vector<float> samples = std::vector<float>(16000, 0.1f);
  bool silent = false;
  bool return_nothing = false;
  std::shared_ptr<FirstSamplesSignal> first;
  // The counters move only through the advance calls below or a test's own writes; starting,
  // stopping and cancelling leave them alone.
  std::atomic<std::uint64_t> rec_counter{0}, op_counter{0};

  bool is_recording() override {
    std::lock_guard<std::mutex> g(mu);
    return recording;
  }
  std::expected<RecordingAccepted, RecorderError> try_start_recording(std::string_view b, int vad) override {
    // Journaled before the refusal is looked at, so a refused start leaves its line too, although
    // recording and first stay as they were.
    j.add("record:" + std::string(b) + " vad=" + std::to_string(vad));
    std::lock_guard<std::mutex> g(mu);
    if (refuse) return std::unexpected(*refuse);
    recording = true;
    // A fresh signal for each accepted start, shared with the caller. The fake keeps the latest
    // one so that a test, or World's destructor, can act on it.
    first = std::make_shared<FirstSamplesSignal>();
    return RecordingAccepted{first, rec_counter.load()};
  }
  // When set, a stop holds until it is ready (a capture engine waiting on a
  // microphone that stopped delivering); meanwhile samples_so_far() gives
  // `so_far`.
  std::shared_future<void> stop_gate;
  // Shorter than samples (8000 against 16000), so the size in a "transcribe:" line tells which of
  // the two buffers was handed on.
  std::vector<float> so_far = std::vector<float>(8000, 0.1f);
  std::atomic<bool> stopping{false};
  std::optional<std::vector<float>> stop_recording(std::string_view, std::uint64_t op) override {
    // The wait comes before mu is taken; otherwise is_recording() and cancel_recording() would
    // block for as long as the gate is shut.
    if (stop_gate.valid()) {
      stopping = true;
      stop_gate.wait();
      stopping = false;
    }
    std::lock_guard<std::mutex> g(mu);
    recording = false;
    // Compared after the gate, so an operation that was overtaken while the stop was held gets
    // nothing: a stop for operation 3 with the counter now at 4 returns nullopt. The recording has
    // ended by then in either case.
    if (return_nothing || op != op_counter.load()) return std::nullopt;
    return samples;
  }
  std::optional<std::vector<float>> samples_so_far(std::string_view) override {
    // Partial samples exist only while a stop is held at the gate; at other times the caller is
    // told there are none.
    if (!stopping) return std::nullopt;
    return so_far;
  }
  void cancel_recording() override {
    j.add("cancel_recording");
    std::lock_guard<std::mutex> g(mu);
    recording = false;
  }
  std::expected<void, std::string> preload_vad() override { return {}; }
  void apply_mute() override { j.add("mute"); }
  void remove_mute() override { j.add("unmute"); }
  bool digital_silence() override { return silent; }
  // Runs right after the counter was read, before the caller acts on the
  // value (a stop or cancel landing in that gap).
  std::function<void()> after_counter_read;
  std::uint64_t recording_counter() override {
    // Read before the hook runs, so the caller gets the older value: if the counter is 4 and the
    // hook advances it to 5, this returns 4.
    const auto v = rec_counter.load();
    if (after_counter_read) after_counter_read();
    return v;
  }
  void advance_recording_counter() override { ++rec_counter; }
  std::uint64_t operation_counter() override { return op_counter.load(); }
  void advance_operation_counter() override { ++op_counter; }
};

// Answers with a preset result, at once or after a hold. With hang set, a transcription sleeps on
// cv until release() or cancel_running() sets its flag; neither flag is reset, so later calls pass
// straight through the wait.
struct FakeTranscriber final : Transcriber {
  explicit FakeTranscriber(std::shared_ptr<Journal> p) : jp(std::move(p)), j(*jp) {}
  std::shared_ptr<Journal> jp;
  Journal& j;
  bool loaded = true;
  bool streaming = false;
  std::expected<fs::path, std::string> path = fs::path("/models/m.gguf");
  // Copied out for each call, so it serves any number of transcriptions. Put an error here to make
  // them fail without a cancel.
  std::expected<TranscribedText, TranscribeError> result = TranscribedText{"hello world", "en", "model"};
  // When set, transcriptions block until released (or cancelled).
  bool hang = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, cancelled = false;
  std::atomic<int> in_flight{0};

  bool initiate_model_load(bool) override { return false; }
  bool model_loaded() override { return loaded; }
  std::expected<fs::path, std::string> model_path(const std::string&) override { return path; }
  std::string describe_load_failure(const std::string& id, const std::string& e) override {
    return "Model " + id + " cannot be loaded: " + e;
  }
  bool model_supports_streaming(const std::string&) override { return streaming; }
  void start_stream() override { j.add("start_stream"); }
  void cancel_stream() override { j.add("cancel_stream"); }
  bool stream_active() override { return streaming; }
  std::expected<TranscribedText, TranscribeError> transcribe_recording(std::vector<float> s) override {
    j.add("transcribe:" + std::to_string(s.size()));
    ++in_flight;
    // Lowers the count on both ways out, the cancelled return included, which a plain decrement at
    // the end would miss.
    struct Out {
      std::atomic<int>& n;
      ~Out() { --n; }
    } out{in_flight};
    if (hang) {
      std::unique_lock<std::mutex> g(mu);
      // The predicate is tested before sleeping, so a release or cancel that came first is not
      // lost. When both flags are set, the cancel wins.
      cv.wait(g, [&] { return released || cancelled; });
      if (cancelled) return std::unexpected(TranscribeError{true, "transcription was cancelled"});
    }
    return result;
  }
  void maybe_unload_immediately(std::string_view reason) override { j.add("unload?:" + std::string(reason)); }
  void cancel_running() override {
    j.add("cancel_running");
    {
      std::lock_guard<std::mutex> g(mu);
      // Counts only against a transcription that has begun. As the flag stays set, a cancel with
      // nothing running would otherwise fail the next hanging one at once.
      if (in_flight > 0) cancelled = true;
    }
    cv.notify_all();
  }
  void release() {
    {
      // The flag must change under mu: set between the waiter's test and its sleep, it would go
      // unnoticed and the wake-up would be lost.
      std::lock_guard<std::mutex> g(mu);
      released = true;
    }
    cv.notify_all();
  }
};

struct FakeSurface final : Surface {
  explicit FakeSurface(std::shared_ptr<Journal> p) : jp(std::move(p)), j(*jp) {}
  std::shared_ptr<Journal> jp;
  Journal& j;
  // True between showing the recording overlay and hiding it or replacing it with a notice, which
  // is the answer overlay_showing_dictation() gives to the dictation.
  std::atomic<bool> showing{false};
  void overlay_show_recording(std::string_view s) override {
    showing = true;
    j.add("overlay:" + std::string(s));
  }
  void overlay_show_notice(const Notice& n) override {
    showing = false;
    j.add("overlay-notice:" + std::string(notice_code_name(n.code)));
  }
  void overlay_signal_ready() override { j.add("overlay-ready"); }
  void overlay_hide() override {
    showing = false;
    j.add("overlay-hide");
  }
  bool overlay_showing_dictation() override { return showing; }
  // Runs inside tray_sync, after the journal line (a start held there, say).
  std::function<void(TrayState)> on_tray_sync;
  void tray_sync(TrayState s) override {
    // A state other than Idle and Recording is written as "transcribing".
    j.add(std::string("tray:") + (s == TrayState::Idle ? "idle" : s == TrayState::Recording ? "recording" : "transcribing"));
    if (on_tray_sync) on_tray_sync(s);
  }
  void notice_raise(const Notice& n) override {
    j.add("notice:" + std::string(notice_code_name(n.code)) + (n.detail ? " " + *n.detail : ""));
  }
  void notices_dismiss_dictation() override { j.add("notices-dismiss"); }
  std::expected<void, std::string> emit(std::string_view e, const std::string& payload) override {
    // World::phases() and World::completes() match this exact layout, name then one space then
    // payload, so change them together.
    j.add("event:" + std::string(e) + " " + payload);
    return {};
  }
  void play_sound(Sound s, bool) override { j.add(s == Sound::Start ? "sound:start" : "sound:stop"); }
  void set_cancel_shortcut_wanted(bool) override {}
};

struct FakeOutlets final : Outlets {
  // In dir(std::move(dir)) the inner name is the parameter, which hides the member of the same
  // name.
  FakeOutlets(std::shared_ptr<Journal> p, fs::path dir) : jp(std::move(p)), j(*jp), dir(std::move(dir)) {}
  std::shared_ptr<Journal> jp;
  Journal& j;
  fs::path dir;
  std::mutex mu;
  std::vector<std::string> pasted;
  std::vector<HistoryRecord> history;
  // The number of pastes running now and the highest it has been; a maximum of 1 shows that pastes
  // did not overlap.
  std::atomic<int> pasting{0}, max_pasting{0};
  std::function<void(const std::string&)> on_paste;  // runs inside paste()
  bool wav_fails = false;
  bool save_fails = false;  // the history refuses the entry
  bool ai_fails = false;
  // When set, post-processing blocks until released.
  std::shared_future<void> post_process_gate;
  std::atomic<int> post_processing{0};
  std::optional<NoticeCode> pending_ai_notice;
  // When set, post-processing is this (the real step, for instance).
  std::function<PostProcessOutput(const std::string&, bool, const FocusedApp&)> post_process_fn;

  fs::path recordings_dir() override { return dir / "recordings"; }
  std::expected<void, std::string> write_wav(const fs::path& p, std::span<const float> s) override {
    // Fails before the journal line and the file, so a refused write leaves no trace.
    // save_dictation() does the same for save_fails.
    if (wav_fails) return std::unexpected(std::string("No space left on device"));
    j.add("wav:" + p.filename().string());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // A marker and the sample count rather than real audio: 16000 samples give the text
    // "RIFF16000".
    out << "RIFF" << s.size();
    return {};
  }
  std::expected<void, std::string> verify_wav(const fs::path&, std::uint64_t) override { return {}; }
  std::expected<void, std::string> save_dictation(const HistoryRecord& r) override {
    if (save_fails) return std::unexpected(std::string("database or disk is full"));
    j.add("history:" + r.file_name);
    std::lock_guard<std::mutex> g(mu);
    history.push_back(r);
    return {};
  }
  PostProcessOutput post_process(const std::string& text, bool requested, const FocusedApp& app) override {
    // A replacement step bypasses the counter and the gate below, so tests that use it cannot wait
    // on post_processing.
    if (post_process_fn) return post_process_fn(text, requested, app);
    // Counts the calls that got this far and is not lowered again, so a test can wait for a step
    // to reach the gate.
    ++post_processing;
    // The bound lets the thread go on after ten seconds if a failing test leaves the gate shut.
    if (post_process_gate.valid()) post_process_gate.wait_for(std::chrono::seconds(10));
    if (requested && !ai_fails) return PostProcessOutput{"Polished: " + text, "Polished: " + text, "prompt", false};
    // The text passes unchanged. The last field is true only if polishing was requested and
    // ai_fails is set, so an unrequested run does not report a failure.
    return PostProcessOutput{text, std::nullopt, std::nullopt, requested && ai_fails};
  }
  PasteResult paste(const std::string& text) override {
    int now = ++pasting;
    int m = max_pasting.load();
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once this
    // call's count is stored or another thread has stored one at least as high.
    while (now > m && !max_pasting.compare_exchange_weak(m, now)) {
    }
    // Called without mu, so the hook may itself call pasted_texts(); this text is not in that list
    // yet.
    if (on_paste) on_paste(text);
    {
      std::lock_guard<std::mutex> g(mu);
      pasted.push_back(text);
    }
    // Written after the text is stored, so a test that has seen this line finds the text in
    // pasted_texts().
    j.add("paste");
    --pasting;
    return false;
  }
  void record_dictation(std::uint64_t, const std::string&, bool) override { j.add("stats"); }
  void capture_improvement_sample(const ImprovementSample&, const FocusedApp&) override {}
  void emit_dictation_result(const std::string&, const std::string&, bool, bool) override { j.add("dictation-result"); }
  void start_auto_learn(const std::string&) override {}
  void advance_auto_learn_watch() override {}
  // Hands the notice over once: the exchange leaves nullopt behind for the next call.
  std::optional<NoticeCode> take_pending_ai_notice() override { return std::exchange(pending_ai_notice, std::nullopt); }
  std::vector<HistoryRecord> kept;       // keep_unfinished, in order
  std::vector<std::string> forgotten;    // forget_unfinished, in order
  bool keep_unfinished(const HistoryRecord& r) override {
    std::lock_guard<std::mutex> g(mu);
    kept.push_back(r);
    return true;
  }
  void forget_unfinished(const std::string& file_name) override {
    std::lock_guard<std::mutex> g(mu);
    forgotten.push_back(file_name);
  }
  std::vector<HistoryRecord> kept_records() {
    std::lock_guard<std::mutex> g(mu);
    return kept;
  }
  std::vector<std::string> forgotten_names() {
    std::lock_guard<std::mutex> g(mu);
    return forgotten;
  }
  std::vector<std::string> pasted_texts() {
    std::lock_guard<std::mutex> g(mu);
    return pasted;
  }
};

using velto::test::TempDir;

// One wired pipeline: fakes, a Dictation and its coordinator thread.
struct World {
  // Builds the fakes but starts nothing, so a test can still change their fields, the settings or
  // outlets before start().
  explicit World(const std::string& name) : dir(name) {
    settings.selected_model = "m";
    rec = std::make_shared<FakeRecorder>(jp);
    tx = std::make_shared<FakeTranscriber>(jp);
    ui = std::make_shared<FakeSurface>(jp);
    out = std::make_shared<FakeOutlets>(jp, dir.path());
  }
  // Lets every background thread of the dictation end before the fakes go.
  ~World() {
    // These two come before the wait, since a thread blocked on either would keep the dictation
    // from going quiet. The null checks cover a world that was not started or made no recording.
    if (rec && rec->first) rec->first->close();
    if (tx) tx->release();
    if (d) d->wait_quiet(std::chrono::seconds(10));
  }
  void start(std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr()) {
    d = Dictation::create({
        .settings =
            [this] {
              // Settings are fetched through this call rather than handed over once, so a test
              // that changes them after start() must hold settings_mu.
              std::lock_guard<std::mutex> g(settings_mu);
              return settings;
            },
        .recorder = rec,
        .transcriber = tx,
        .surface = ui,
        .outlets = outlets ? outlets : std::shared_ptr<Outlets>(out),
        .data_dir = [p = dir.path()] { return std::optional<fs::path>(p); },
        .clock = std::move(clock),
    });
    coord.emplace(start_dictation(d));
  }
  void toggle(const std::string& binding = "transcribe") {
    // A press with Toggle activation: one call begins a dictation and the next ends it, with no
    // release in between.
    coord->send_input(binding, "CLI", true, transcription_coordinator::Activation::Toggle, {}, true);
  }
  int phases(const std::string& phase) const {
    auto l = j.lines();
    // Compares whole lines, so an event whose payload held any further field would not be counted.
    return static_cast<int>(std::count(l.begin(), l.end(), "event:recording-state-event {\"phase\":\"" + phase + "\"}"));
  }
  int completes() const { return j.count_prefix("event:transcription-complete-event"); }

  // Members are destroyed in reverse order, so the folder goes last, after the fakes that write
  // into it, and coord goes first. jp must also stay ahead of j, which refers into it.
  TempDir dir;
  std::shared_ptr<Journal> jp = std::make_shared<Journal>();
  Journal& j = *jp;
  std::mutex settings_mu;
  DictationSettings settings;
  std::shared_ptr<FakeRecorder> rec;
  std::shared_ptr<FakeTranscriber> tx;
  std::shared_ptr<FakeSurface> ui;
  std::shared_ptr<FakeOutlets> out;
  std::shared_ptr<Outlets> outlets;  // used instead of `out` when set
  std::shared_ptr<Dictation> d;
  std::optional<transcription_coordinator::TranscriptionCoordinator> coord;
};

}  // namespace velto::actions::testing
