// Live streaming against the scripted streaming engine in a real worker
// process, through the engine supervisor's stream API.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "live_hooks.hpp"
#include "live_streaming/live.hpp"
#include "logging/log.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace ls = velto::live_streaming;
namespace es = velto::engine_supervisor;
using namespace velto::actions;
using namespace velto::actions::testing;
using velto::log::Capture;
using velto::log::Level;

namespace {

// Two of the three scripted feeds carry text and a changed flag; the third only advances
// input_received_ms, so three blocks of audio give two text events. Each feed step is 100 ms,
// which is 1600 samples at 16 kHz. The batch run has a text of its own, so a test can tell from
// the words alone whether the stream or the batch run produced a result.
const char* kScript = R"({"capabilities":{"supports_streaming":true},"runs":[{"text":"batch text"}],
 "stream":{"feeds":[
   {"update":{"result_changed":true,"revision":1,"input_received_ms":100,"buffered_ms":100,"tentative_changed":true},
    "text":{"full":"hel","committed":"","tentative":"hel"}},
   {"update":{"result_changed":true,"revision":2,"input_received_ms":200,"audio_committed_ms":200,"committed_changed":true},
    "text":{"full":"hello wor","committed":"hello","tentative":" wor"}},
   {"update":{"revision":2,"input_received_ms":300,"audio_committed_ms":200}}],
  "finalize":{"update":{"is_final":true,"revision":3,"input_received_ms":300,"audio_committed_ms":300},
              "text":{"full":"hello world","committed":"hello world","tentative":""}}}})";

// The final text is three spaces rather than empty, so the fallback to batch has to treat
// whitespace as no text.
const char* kBlankScript = R"({"capabilities":{"supports_streaming":true},"runs":[{"text":"batch text"}],
 "stream":{"feeds":[{"update":{"revision":1},"text":{"full":"","committed":"","tentative":"  "}}],
  "finalize":{"update":{"is_final":true},"text":{"full":"   ","committed":"","tentative":""}}}})";

// The stream can report events while the test thread polls, so both sides take the lock. snapshot
// returns a copy, which the caller can compare without holding it.
struct Events {
  std::mutex mu;
  std::vector<std::string> all;
  // Name and payload are joined by one space, giving lines such as stream-text-event
  // {"committed":"","tentative":"hel"}.
  void add(std::string_view e, const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    all.push_back(std::string(e) + " " + p);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return all;
  }
};

// A real engine thread with the scripted model loaded.
struct Engine {
  // A failed write or load is recorded with EXPECT, since the fatal ASSERT forms cannot be used in
  // a constructor. Construction then carries on, and the test fails at a later step as well.
  explicit Engine(const std::string& name, const char* script) : dir(name) {
    model = dir.path() / "model.gguf";
    EXPECT_TRUE(velto::make_model::scripted_model("Scripted streaming engine", script).write_file(model.string()));
    es::SupervisorConfig cfg;
    // The worker is started from the build tree, so dictation-worker must be built before these
    // tests run.
    cfg.worker.executable = std::string(VELTO_BINARY_DIR) + "/dictation-worker";
    // Ownership moves into a shared_ptr because the stream engine and LiveTranscriber both keep
    // the supervisor.
    supervisor = std::shared_ptr<es::EngineSupervisor>(es::EngineSupervisor::spawn_engine_thread(cfg).release());
    es::ModelRequest r;
    r.path = model.string();
    auto loaded = supervisor->request_load(r);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
  }
  // The emit hook keeps a reference to events, so events must outlive the streamer and its worker.
  // A null lost drops the reports of a lost model.
  std::shared_ptr<ls::LiveStreamer> streamer(Events& events, std::vector<std::string>* lost = nullptr) {
    ls::LiveHooks h = quiet_live_hooks("scripted", [&events](std::string_view e, const std::string& p) {
      events.add(e, p);
    });
    h.model_lost = [lost](const std::string& id, const std::string& why) {
      if (lost) lost->push_back(id + ": " + why);
    };
    return ls::LiveStreamer::create(ls::supervisor_stream_engine(supervisor), h);
  }
  // Declared first: model is a path inside it, and members are destroyed in reverse order, so this
  // supervisor reference goes before the directory does.
  TempDir dir;
  fs::path model;
  std::shared_ptr<es::EngineSupervisor> supervisor;
};

// The transcription manager as the dictation sees it: the live stream's
// result, or a batch run through the engine when there is none.
struct LiveTranscriber final : Transcriber {
  LiveTranscriber(std::shared_ptr<Journal> p, std::shared_ptr<ls::LiveStreamer> live,
                  std::shared_ptr<es::EngineSupervisor> sup)
      : jp(std::move(p)), j(*jp), live(std::move(live)), sup(std::move(sup)) {}
  // Must stay declared before j. Members are initialised in declaration order, and j binds to *jp
  // because the parameter p has already been moved from.
  std::shared_ptr<Journal> jp;
  Journal& j;
  std::shared_ptr<ls::LiveStreamer> live;
  std::shared_ptr<es::EngineSupervisor> sup;
  // Engine has loaded the model before the dictation starts, so there is no load to begin.
  bool initiate_model_load(bool) override { return false; }
  bool model_loaded() override { return sup->loaded_info().has_value(); }
  std::expected<fs::path, std::string> model_path(const std::string&) override { return fs::path("m"); }
  std::string describe_load_failure(const std::string&, const std::string& e) override { return e; }
  bool model_supports_streaming(const std::string&) override { return true; }
  void start_stream() override { live->start_stream(); }
  void cancel_stream() override { live->cancel_stream(); }
  // True only once the stream has really begun, not from the call to start_stream; the tests wait
  // for this before they push audio.
  bool stream_active() override { return live->stream_began(); }
  // Raw stream text is returned as it is, a failed stream becomes an error with its cancelled flag
  // kept, and no reply or any other kind goes to batch. finish takes only the sample count, so the
  // samples are still whole for the batch run. The journal line records which path gave the text.
  std::expected<TranscribedText, TranscribeError> transcribe_recording(std::vector<float> samples) override {
    auto reply = live->finish(samples.size());
    if (reply && reply->kind == ls::LiveReply::Kind::Raw) {
      j.add("live-result");
      return TranscribedText{reply->raw.text, reply->raw.language, std::nullopt};
    }
    if (reply && reply->kind == ls::LiveReply::Kind::Failed)
      return std::unexpected(TranscribeError{reply->failure.cancelled, reply->failure.text});
    j.add("batch");
    auto t = sup->request_transcribe(sup->cancel_epoch(), std::move(samples), {});
    if (!t) return std::unexpected(TranscribeError{t.error().cancelled, t.error().text});
    return TranscribedText{t->text, std::nullopt, std::nullopt};
  }
  void maybe_unload_immediately(std::string_view) override {}
  void cancel_running() override { sup->cancel_running(); }
};

}  // namespace

TEST(LiveStreaming, CommittedAndTentativeTextArrivesWhileRecording) {
  Engine engine("live-text", kScript);
  Events events;
  Capture cap;
  auto live = engine.streamer(events);
  live->start_stream();
  ASSERT_TRUE(eventually([&] { return live->stream_began(); }));
  std::vector<float> block(1600, 0.01f);
  for (int i = 0; i < 3; ++i) live->feed().push_samples(block.data(), block.size());
  // Waits for two events, not three, because the third update changes no text.
  ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 2; }));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{
                                   R"(stream-text-event {"committed":"","tentative":"hel"})",
                                   R"(stream-text-event {"committed":"hello","tentative":" wor"})"}));
  // The count matches what was fed: 3 blocks of 1600 samples.
  auto reply = live->finish(4800);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, ls::LiveReply::Kind::Raw);
  EXPECT_EQ(reply->raw.text, "hello world");
  EXPECT_TRUE(live->wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(live->stream_began());
  EXPECT_TRUE(cap.contains(Level::Info, "Live streaming transcription started (model 'scripted', backend 'CPU')"));
  bool finalized = false;
  // The elapsed time in the message varies, so only its start and its counts are compared: 3
  // blocks fed, 2 events, and the 11 characters of "hello world".
  for (const auto& r : cap.records())
    finalized = finalized || (r.message.rfind("Live preview finalized in ", 0) == 0 &&
                              r.message.find("3 frames fed, 2 updates emitted, 11 chars") != std::string::npos);
  EXPECT_TRUE(finalized);
  // A second start while idle works; a start while one runs is refused.
  live->start_stream();
  live->start_stream();
  EXPECT_TRUE(cap.contains(Level::Warn, "start_stream called while a stream worker is already active"));
  // The second stream gets no finish, so the cancel is what lets the worker become idle.
  live->cancel_stream();
  EXPECT_TRUE(live->wait_idle(std::chrono::seconds(10)));
}

TEST(LiveStreaming, ABlankFinalizeFallsBackToBatch) {
  Engine engine("live-blank", kBlankScript);
  Events events;
  Capture cap;
  auto live = engine.streamer(events);
  live->start_stream();
  ASSERT_TRUE(eventually([&] { return live->stream_began(); }));
  std::vector<float> block(1600, 0.01f);
  live->feed().push_samples(block.data(), block.size());
  auto reply = live->finish(1600);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, ls::LiveReply::Kind::NoLiveResult);
  EXPECT_TRUE(cap.contains(Level::Info, "Live transcription produced no text; retrying in batch"));
}

TEST(LiveStreaming, WithoutALoadedModelTheRecordingGoesToBatch) {
  Events events;
  Capture cap;
  es::SupervisorConfig cfg;
  cfg.worker.executable = std::string(VELTO_BINARY_DIR) + "/dictation-worker";
  std::shared_ptr<es::EngineSupervisor> sup(es::EngineSupervisor::spawn_engine_thread(cfg).release());
  // An empty emit function is allowed: the quiet hooks test it before calling it.
  ls::LiveHooks h = quiet_live_hooks("none-loaded", {});
  auto live = ls::LiveStreamer::create(ls::supervisor_stream_engine(sup), h);
  live->start_stream();
  // Either the worker has already emptied the feed (no stream to ask) or it
  // answers the finish: both mean a batch run.
  auto reply = live->finish(16000);
  EXPECT_TRUE(!reply || reply->kind == ls::LiveReply::Kind::NoLiveResult);
  // Waiting for the worker to end makes sure its log line is written before it is looked up.
  EXPECT_TRUE(live->wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(cap.contains(Level::Info, "Live preview: model 'none-loaded' is not the speech engine's loaded model; "
                                        "streaming is unavailable, using batch transcription"));
}

TEST(LiveStreaming, AStreamingDictationShowsTheWorkingPhaseAndDeliversTheStreamText) {
  struct Row {
    const char* script;
    const char* delivered;
    const char* path;
  };
  // The same dictation runs once with stream text and once with a blank stream. The path doubles
  // as the journal line expected and as the suffix that keeps each row's names apart.
  for (const auto& row : {Row{kScript, "hello world", "live-result"}, Row{kBlankScript, "batch text", "batch"}}) {
    SCOPED_TRACE(row.delivered);
    Engine engine(std::string("live-dictation-") + row.path, row.script);
    World w(std::string("live-") + row.path);
    Events events;
    auto live = engine.streamer(events);
    auto tx = std::make_shared<LiveTranscriber>(w.jp, live, engine.supervisor);
    auto d = Dictation::create({
        .settings =
            [] {
              DictationSettings s;
              s.selected_model = "scripted";
              return s;
            },
        .recorder = w.rec,
        .transcriber = tx,
        .surface = w.ui,
        .outlets = w.out,
        .data_dir = [] { return std::optional<std::filesystem::path>(); },
    });
    auto coord = start_dictation(d);
    coord.send_input("transcribe", "CLI", true, velto::transcription_coordinator::Activation::Toggle, {}, true);
    ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
    EXPECT_TRUE(w.j.has("overlay:streaming"));
    EXPECT_TRUE(w.j.has("record:transcribe vad=2"));
    // The dictation itself started this stream, through start_stream of the transcriber.
    ASSERT_TRUE(eventually([&] { return live->stream_began(); }));
    std::vector<float> block(1600, 0.01f);
    for (int i = 0; i < 3; ++i) live->feed().push_samples(block.data(), block.size());
    // The test feeds the stream by hand, so the recorder is given the same 4800 samples. They must
    // be set before the second toggle, which stops the recording and collects them.
    w.rec->samples = std::vector<float>(4800, 0.01f);
    coord.send_input("transcribe", "CLI", true, velto::transcription_coordinator::Activation::Toggle, {}, true);
    ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
    // With a streaming model the working state is reported as a phase event, and the overlay is
    // not switched to its transcribing view.
    EXPECT_TRUE(w.j.has(R"(event:stream-phase-event {"phase":"working","kind":"transcribing"})"));
    EXPECT_FALSE(w.j.has("overlay:transcribing"));
    EXPECT_TRUE(w.j.has(row.path));
    EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{row.delivered});
    // Closes the readiness signal, as the recorder does when its recording ends. Both waits then
    // let the dictation and the stream worker finish before events and w, which they still use, go
    // out of scope with this row.
    w.rec->first->close();
    ASSERT_TRUE(d->wait_quiet(std::chrono::seconds(10)));
    ASSERT_TRUE(live->wait_idle(std::chrono::seconds(10)));
  }
}
