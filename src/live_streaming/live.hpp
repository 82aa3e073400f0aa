#pragma once
// Live streaming: while a dictation records, its samples go to the speech
// engine block by block so that the overlay shows the text growing and only
// the tail remains to be transcribed when the recording stops.
//
//   LiveStreamer::start_stream   - right after the recording started; hands
//                                  this recording's worker to the streamer's
//                                  one worker thread (only one stream is
//                                  active at a time).
//   LiveFeed::push_samples       - the recorder's delivery thread, once per
//                                  block (one copy, no re-batching).
//   LiveStreamer::finish         - the dictation task at stop: the stream's
//                                  text, "no live result" (transcribe in
//                                  batch) or a failure.
//   LiveStreamer::cancel_stream  - cancellation; never waits for the worker.
//
// The worker streams natively when the loaded model's capabilities say so
// (supports_streaming); for a model that does not stream and cannot take
// long audio on its own, with long-form chunking on, it cuts the recording
// into chunks at pauses and decodes them while the user speaks (through a
// LongFormRun supplied by the transcription manager). Otherwise, or on any
// failure, there is no live result and the recording is transcribed in one
// batch after it stops.
//
// Every update of the engine stream arrives on the engine thread
// (on_stream_fed): the statistics are updated under their lock and, when
// the update carries text, "stream-text-event" is emitted while the lock is
// held, so the events leave in update order; at most one "Live preview
// perf" line is logged per 5 s of the injected clock.
//
// Log targets: "velto_app_lib::managers::transcription::live" and
// "velto_app_lib::managers::transcription". Dictated text is never logged.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine_supervisor/supervisor/supervisor.hpp"
#include "ipc/events/emitter.hpp"
#include "json/wire_enums.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"
#include "utils/channel.hpp"
#include "utils/work_queue.hpp"

namespace velto::live_streaming {

inline constexpr const char* kLiveTarget = "velto_app_lib::managers::transcription::live";
inline constexpr const char* kManagerTarget = "velto_app_lib::managers::transcription";

using engine_supervisor::EngineFailure;

using StreamWorkKind = velto::StreamWorkKind;
// {"phase":"working","kind":"transcribing"}
std::string stream_phase_payload(StreamWorkKind kind);
// {"committed":"…","tentative":"…"}
std::string stream_text_payload(std::string_view committed, std::string_view tentative);

// The language decisions a stream runs with.
struct StreamPlan {
  engine::RunOptions run_options;
  // Ask the engine to name the language at the end.
  bool want_language = false;
  // Converts a (committed, tentative) pair to the user's Chinese script.
  std::function<std::pair<std::string, std::string>(std::string_view, std::string_view)> convert;
  // The transcription manager's own plan, handed back with the result.
  std::any token;
};

struct LiveResult {
  StreamPlan plan;
  std::string text;
  std::optional<std::string> language;
};

struct LiveReply {
  enum class Kind { Raw, NoLiveResult, Failed };
  Kind kind = Kind::NoLiveResult;
  LiveResult raw;          // Raw
  EngineFailure failure;   // Failed
};

// The engine's stream operations (the supervisor's, or a test's).
class StreamEngine {
 public:
  virtual ~StreamEngine() = default;
  virtual std::optional<engine::LoadedInfo> loaded_info() = 0;
  virtual std::uint64_t cancel_epoch() = 0;
  virtual std::expected<engine_supervisor::StreamHandle, EngineFailure> begin_stream(
      std::uint64_t cancel_count, engine::RunOptions run, engine::StreamOptions stream,
      engine_supervisor::StreamCallback callback) = 0;
  virtual std::expected<engine_supervisor::StreamFinal, engine_supervisor::StreamFinalizeError> request_stream(
      engine_supervisor::StreamHandle handle, bool want_language) = 0;
};
std::shared_ptr<StreamEngine> supervisor_stream_engine(std::shared_ptr<engine_supervisor::EngineSupervisor> sup);

// Long-form chunking while recording.
class LongFormRun {
 public:
  virtual ~LongFormRun() = default;
  // Appends samples and decodes the chunks that are cut (on the worker).
  virtual void push(std::vector<float> samples) = 0;
  virtual bool failed() const = 0;
  virtual std::size_t received() const = 0;
  virtual std::size_t decoded() const = 0;
  // Decodes the rest; the merged text, or the failure.
  virtual std::expected<LiveResult, EngineFailure> finish(std::size_t* total_chunks) = 0;
};

// What the worker needs of the transcription manager.
struct LiveHooks {
  // Blocks while a model load is in progress.
  utils::Required<std::function<void()>> wait_while_loading;
  utils::Required<std::function<std::string()>> current_model_id;
  utils::Required<std::function<bool()>> long_form_chunking;
  // The plan for a stream with the loaded model.
  utils::Required<std::function<StreamPlan(const engine::LoadedInfo&)>> plan;
  // The long-form run of a model that neither streams nor takes long audio;
  // it may answer null (no live result).
  utils::Required<std::function<std::unique_ptr<LongFormRun>(const engine::LoadedInfo&, std::uint64_t cancel_count)>>
      long_form;
  utils::Required<std::function<void(const std::string& model_id, const std::string& reason)>> model_lost;
  // "stream-text-event" to every window; errors are ignored.
  utils::Required<ipc::TypedEmitter> events;
  // Refreshes the idle watcher's activity stamp.
  utils::Required<std::function<void()>> touch;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("wait_while_loading", wait_while_loading),
            utils::input("current_model_id", current_model_id),
            utils::input("long_form_chunking", long_form_chunking),
            utils::input("plan", plan),
            utils::input("long_form", long_form),
            utils::input("model_lost", model_lost),
            utils::input("events", events),
            utils::input("touch", touch),
            utils::input("clock", clock)};
  }
};

struct StreamMessage {
  struct Samples {
    std::vector<float> samples;
  };
  struct Finish {
    std::uint64_t total_samples = 0;
    std::shared_ptr<std::promise<LiveReply>> reply;
  };
  struct Cancel {};
  std::variant<Samples, Finish, Cancel> body;
};

// The worker's channel: unbounded, first in first out; closes when its
// sender is dropped.
using StreamChannel = utils::Channel<StreamMessage>;

class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamChannel> ch) : ch_(std::move(ch)) {}
  ~StreamSender() { ch_->close(); }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;
  bool send(StreamMessage m) { return ch_->send(std::move(m)); }

 private:
  std::shared_ptr<StreamChannel> ch_;
};

struct FeedSlot {
  std::shared_ptr<StreamSender> sender;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Hand-over point between the recording and the stream worker.
class LiveFeed {
 public:
  void push_samples(const float* samples, std::size_t n);
  std::optional<FeedSlot> take();
  void clear();
  void fill(FeedSlot slot);
  bool streaming() const { return streaming_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> streaming_{false};
  std::mutex mu_;
  std::optional<FeedSlot> slot_;
};

// Statistics of one stream, shared by the worker and the engine callback.
struct StreamStats {
  std::mutex mu;
  std::chrono::nanoseconds compute{0};
  utils::Clock::SteadyTime last_progress_log{};
  std::uint64_t frames_fed = 0;
  std::uint64_t updates_emitted = 0;
  std::uint64_t fed_samples = 0;
  std::int64_t input_received_ms = 0;
  std::int64_t committed_audio_ms = 0;
  std::int64_t buffered_ms = 0;
  std::int32_t revision = 0;
};

// The engine callback of a stream: statistics, "stream-text-event", perf line.
void on_stream_fed(const LiveHooks& hooks, const StreamPlan& plan, StreamStats& stats,
                   const engine_supervisor::StreamFed& fed);

class LiveStreamer : public std::enable_shared_from_this<LiveStreamer> {
 public:
  // A required input left empty throws utils::MissingInput.
  static std::shared_ptr<LiveStreamer> create(std::shared_ptr<StreamEngine> engine, LiveHooks hooks);
  utils::InputStates inputs() const { return hooks_.inputs(); }

  void start_stream();
  void cancel_stream();
  // The finishing side: none when no stream was running (transcribe in
  // batch); otherwise blocks for the worker's reply.
  std::optional<LiveReply> finish(std::uint64_t total_samples);

  LiveFeed& feed() { return feed_; }
  bool stream_began() const { return stream_began_.load(); }
  std::uint64_t active_stream_id() const { return active_stream_id_.load(); }
  // Blocks (at most `bound`) until no worker runs (tests, shutdown).
  bool wait_idle(std::chrono::milliseconds bound);

 private:
  LiveStreamer(std::shared_ptr<StreamEngine> engine, LiveHooks hooks);
  void run_worker(std::shared_ptr<StreamChannel> rx, std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t id);
  void drain(StreamChannel& rx);

  std::shared_ptr<StreamEngine> engine_;
  LiveHooks hooks_;
  LiveFeed feed_;
  std::atomic<bool> stream_began_{false};
  std::atomic<std::uint64_t> stream_counter_{1};
  std::atomic<std::uint64_t> active_stream_id_{0};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  // The one thread the stream workers run on, one stream after another
  // (start_stream lets only one be active). Declared last: it stops first.
  std::unique_ptr<utils::WorkQueue> worker_;
};

}  // namespace velto::live_streaming
