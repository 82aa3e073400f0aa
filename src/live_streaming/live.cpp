/*
 * Carries a recording's samples from the recorder to the speech engine and brings back one reply.
 * Starting a stream claims the active id, fills the feed with the sending end of a channel and
 * posts the worker; finishing or cancelling takes that sender out of the feed and sends the last
 * message. The worker reads the channel in order and feeds either an engine stream or a long-form
 * run. When it cannot do either, it clears the feed and drains the channel, so that a waiting
 * finish still gets its answer.
 */
#include "live_streaming/live.hpp"

#include <future>

#include "ipc/records/records.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"

namespace velto::live_streaming {

namespace {

constexpr std::string_view kCancelledText = "transcription was cancelled";
constexpr auto kPerfInterval = std::chrono::seconds(5);

std::string failure_text(const EngineFailure& f) { return f.cancelled ? std::string(kCancelledText) : f.text; }

// An empty string counts as blank too, since the search then finds no other character.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// ["en", "de"]
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += '"' + v[i] + '"';
  }
  return out + "]";
}

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string stream_phase_payload(StreamWorkKind kind) {
  return ipc::to_json(ipc::StreamPhaseEvent{StreamPhase::Working, kind});
}

std::string stream_text_payload(std::string_view committed, std::string_view tentative) {
  return ipc::to_json(ipc::StreamTextEvent{std::string(committed), std::string(tentative)});
}

// ---- channel and feed -------------------------------------------------------------------

void LiveFeed::push_samples(const float* samples, std::size_t n) {
  // Read without the lock, so a block that arrives while nothing streams costs one atomic load.
  // The stream may end right after this test, which is why the slot is checked again under the
  // lock.
  if (!streaming_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(mu_);
  // Sending under the lock keeps the order: once take() has returned the slot, no further block
  // can enter the channel, so Finish or Cancel comes after every block.
  if (slot_ && slot_->sender) slot_->sender->send(StreamMessage{StreamMessage::Samples{std::vector<float>(samples, samples + n)}});
}

// Empties the slot in one step under the lock, so of two callers, say a finish and a cancel, only
// one gets the sender and the other gets nothing.
std::optional<FeedSlot> LiveFeed::take() {
  streaming_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(slot_, std::nullopt);
}

void LiveFeed::clear() {
  streaming_.store(false, std::memory_order_release);
  // Declared before the lock guard and so destroyed after it: the sender's destructor, which
  // closes the channel, runs with the mutex already released.
  std::optional<FeedSlot> dropped;
  std::lock_guard<std::mutex> g(mu_);
  dropped = std::exchange(slot_, std::nullopt);
}

void LiveFeed::fill(FeedSlot slot) {
  {
    std::lock_guard<std::mutex> g(mu_);
    slot_ = std::move(slot);
  }
  // Set only after the slot is filled; a recorder thread that sees true here therefore also sees
  // the sender.
  streaming_.store(true, std::memory_order_release);
}

// ---- engine callback ----------------------------------------------------------------------

void on_stream_fed(const LiveHooks& hooks, const StreamPlan& plan, StreamStats& stats,
                   const engine_supervisor::StreamFed& fed) {
  std::lock_guard<std::mutex> g(stats.mu);
  // Compute time adds up over the updates, while the fields below keep just the latest values.
  stats.compute += fed.took;
  stats.revision = fed.update.revision;
  stats.input_received_ms = fed.update.input_received_ms;
  stats.committed_audio_ms = fed.update.audio_committed_ms;
  stats.buffered_ms = fed.update.buffered_ms;
  // An update without text refreshes the statistics but sends no event. With no converter in the
  // plan, both parts go out unchanged.
  if (fed.text) {
    ++stats.updates_emitted;
    std::pair<std::string, std::string> parts =
        plan.convert ? plan.convert(fed.text->committed, fed.text->tentative)
                     : std::pair<std::string, std::string>{fed.text->committed, fed.text->tentative};
    (void)hooks.events(ipc::StreamTextEvent{std::move(parts.first), std::move(parts.second)});
  }
  const auto now = hooks.clock->now();
  if (now - stats.last_progress_log >= kPerfInterval) {
    // Counts 16000 samples as one second: 48000 samples are 3.00 s, and with 1.50 s of compute the
    // line reports 2.00x real-time. Zero compute reports 0.0 instead of dividing by zero.
    const double streamed = static_cast<double>(stats.fed_samples) / 16000.0;
    const double compute = secs(stats.compute);
    log::debug(kManagerTarget,
               "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
               "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
               "updates emitted",
               streamed, compute, compute > 0 ? streamed / compute : 0.0, stats.input_received_ms / 1000.0,
               stats.committed_audio_ms / 1000.0, stats.buffered_ms, stats.revision, stats.frames_fed,
               stats.updates_emitted);
    stats.last_progress_log = now;
  }
}

// ---- supervisor adapter ---------------------------------------------------------------------

namespace {
class SupervisorStreams final : public StreamEngine {
 public:
  explicit SupervisorStreams(std::shared_ptr<engine_supervisor::EngineSupervisor> s) : s_(std::move(s)) {}
  std::optional<engine::LoadedInfo> loaded_info() override { return s_->loaded_info(); }
  std::uint64_t cancel_epoch() override { return s_->cancel_epoch(); }
  std::expected<engine_supervisor::StreamHandle, EngineFailure> begin_stream(
      std::uint64_t cancel_count, engine::RunOptions run, engine::StreamOptions stream,
      engine_supervisor::StreamCallback callback) override {
    return s_->begin_stream(cancel_count, std::move(run), std::move(stream), std::move(callback));
  }
  std::expected<engine_supervisor::StreamFinal, engine_supervisor::StreamFinalizeError> request_stream(
      engine_supervisor::StreamHandle handle, bool want_language) override {
    return s_->request_stream(std::move(handle), want_language);
  }

 private:
  std::shared_ptr<engine_supervisor::EngineSupervisor> s_;
};
}  // namespace

std::shared_ptr<StreamEngine> supervisor_stream_engine(std::shared_ptr<engine_supervisor::EngineSupervisor> sup) {
  return std::make_shared<SupervisorStreams>(std::move(sup));
}

// ---- streamer ----------------------------------------------------------------------------------

LiveStreamer::LiveStreamer(std::shared_ptr<StreamEngine> engine, LiveHooks hooks)
    : engine_(std::move(engine)), hooks_(std::move(hooks)) {
  // Checked before the worker queue is created, so a missing input throws while there is no thread
  // to stop.
  utils::require_inputs("LiveStreamer", hooks_.inputs());
  // From here on the clock is set, so the worker and the engine callback use it without a null
  // test.
  if (!hooks_.clock) hooks_.clock = utils::real_clock_ptr();
  // A stream start is never dropped: its finish waits for the worker's reply.
  worker_ = std::make_unique<utils::WorkQueue>(utils::WorkQueue::Options{
      .name = "live-stream", .workers = 1, .capacity = 2, .overflow = utils::WorkQueue::Overflow::KeepAll,
      .clock = nullptr});
}

std::shared_ptr<LiveStreamer> LiveStreamer::create(std::shared_ptr<StreamEngine> engine, LiveHooks hooks) {
  // The object must be owned by a shared_ptr because start_stream calls shared_from_this. The
  // constructor is private, which rules out make_shared.
  return std::shared_ptr<LiveStreamer>(new LiveStreamer(std::move(engine), std::move(hooks)));
}

void LiveStreamer::start_stream() {
  if (feed_.streaming() || active_stream_id_.load() != 0) {
    log::warn(kManagerTarget, "start_stream called while a stream worker is already active");
    return;
  }
  const std::uint64_t id = stream_counter_.fetch_add(1);
  std::uint64_t expected = 0;
  // This exchange decides: two callers can both pass the test above, but only one turns 0 into its
  // id. Ids count up from 1, so 0 is left to mean that no stream is active.
  if (!active_stream_id_.compare_exchange_strong(expected, id)) {
    log::warn(kManagerTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto ch = std::make_shared<StreamChannel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Filled before the worker is posted, so early blocks wait in the channel. It also means that a
  // worker which gives up at once clears this slot and cannot run ahead of the filling.
  feed_.fill(FeedSlot{std::make_shared<StreamSender>(ch), cancel});
  stream_began_.store(false);
  const auto posted =
      worker_->post([self = shared_from_this(), ch, cancel, id] { self->run_worker(ch, cancel, id); });
  if (!utils::WorkQueue::accepted(posted)) {
    // No worker will answer: streaming stays off and the finish transcribes in batch.
    log::warn(kManagerTarget, "Live preview worker is not running; using batch transcription");
    feed_.clear();
    std::uint64_t mine = id;
    active_stream_id_.compare_exchange_strong(mine, 0);
    {
      // The empty lock prevents a lost wake-up. wait_idle tests the id and goes to sleep under
      // this mutex, so taking it between the change of the id and the notify keeps the change from
      // falling between that test and the sleep.
      std::lock_guard<std::mutex> g(idle_mu_);
    }
    idle_cv_.notify_all();
  }
}

void LiveStreamer::cancel_stream() {
  if (auto slot = feed_.take()) {
    // The flag overtakes the queue: the worker skips blocks still waiting ahead of the Cancel
    // message instead of decoding them.
    slot->cancel->store(true);
    slot->sender->send(StreamMessage{StreamMessage::Cancel{}});
  }
  stream_began_.store(false);
}

std::optional<LiveReply> LiveStreamer::finish(std::uint64_t total_samples) {
  auto slot = feed_.take();
  if (!slot) return std::nullopt;
  auto promise = std::make_shared<std::promise<LiveReply>>();
  auto reply = promise->get_future();
  const bool sent = slot->sender->send(StreamMessage{StreamMessage::Finish{total_samples, std::move(promise)}});
  slot.reset();  // closes the channel behind the Finish
  // A default reply has the kind NoLiveResult, so the caller transcribes in batch. The empty
  // optional above is different: it says that there was no stream to finish.
  if (!sent) return LiveReply{};
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return LiveReply{};  // the worker ended without replying
  }
}

bool LiveStreamer::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(idle_mu_);
  return idle_cv_.wait_for(g, bound, [this] { return active_stream_id_.load() == 0; });
}

// Discards samples until a Finish, a Cancel or the end of the channel. If the feed still held the
// sender, clearing it has closed the channel and the loop ends; if finish() had already taken it,
// its Finish is answered here with no live result.
void LiveStreamer::drain(StreamChannel& rx) {
  while (auto m = rx.recv()) {
    if (std::holds_alternative<StreamMessage::Cancel>(m->body)) return;
    if (auto* f = std::get_if<StreamMessage::Finish>(&m->body)) {
      f->reply->set_value(LiveReply{});
      return;
    }
  }
}

void LiveStreamer::run_worker(std::shared_ptr<StreamChannel> rx, std::shared_ptr<std::atomic<bool>> cancel,
                              std::uint64_t id) {
  // Releases the active id on every way out of the worker. Being declared first, it is destroyed
  // last, after the stream handle and the long-form run, so a new stream cannot start while those
  // still exist.
  struct End {
    LiveStreamer& s;
    std::uint64_t id;
    ~End() {
      if (s.active_stream_id_.load() == id) s.stream_began_.store(false);
      std::uint64_t expected = id;
      s.active_stream_id_.compare_exchange_strong(expected, 0);
      {
        std::lock_guard<std::mutex> g(s.idle_mu_);
      }
      s.idle_cv_.notify_all();
    }
  } end{*this, id};

  // Must come before the loaded model is read, or a load in progress would look like no model.
  // Blocks recorded meanwhile gather in the channel.
  hooks_.wait_while_loading();
  const std::string model_id = hooks_.current_model_id();
  auto loaded = engine_->loaded_info();
  if (!loaded) {
    log::info(kManagerTarget,
              "Live preview: model '{}' is not the speech engine's loaded model; streaming is unavailable, using "
              "batch transcription",
              model_id);
    feed_.clear();
    drain(*rx);
    return;
  }
  log::info(kManagerTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
            model_id, loaded->arch, loaded->variant, loaded->capabilities.supports_streaming,
            loaded->capabilities.supports_translate, debug_list(loaded->capabilities.languages));

  const bool streaming = loaded->capabilities.supports_streaming;
  // With chunking on, a model that neither streams nor takes long audio is chunked. One that does
  // not stream but takes long audio gets neither, and its recording goes to batch as a whole.
  const bool long_form = !streaming && !loaded->supports_long_form && hooks_.long_form_chunking();
  if (!streaming && !long_form) {
    feed_.clear();
    drain(*rx);
    return;
  }

  std::optional<engine_supervisor::StreamHandle> client;
  std::unique_ptr<LongFormRun> run;
  // Statistics and plan are shared because the engine callback keeps its own references and must
  // not depend on this function's locals.
  auto stats = std::make_shared<StreamStats>();
  auto plan = std::make_shared<StreamPlan>();
  if (streaming) {
    *plan = hooks_.plan(*loaded);
    // Starts the perf interval at the beginning of the stream, so the first line is logged no
    // sooner than 5 s into it.
    stats->last_progress_log = hooks_.clock->now();
    engine::StreamOptions options;
    options.commit_policy = engine::CommitPolicy::Auto;
    options.stable_prefix_agreement_n = 0;
    auto callback = [hooks = hooks_, plan, stats](const engine_supervisor::StreamFed& fed) {
      on_stream_fed(hooks, *plan, *stats, fed);
    };
    auto begun = engine_->begin_stream(engine_->cancel_epoch(), plan->run_options, options, callback);
    if (!begun) {
      const std::string text = failure_text(begun.error());
      log::error(kLiveTarget, "Failed to begin stream: {}", text);
      hooks_.model_lost(model_id, text);
      feed_.clear();
      drain(*rx);
      return;
    }
    client.emplace(std::move(*begun));
    // Set only once the engine has accepted a native stream; long-form chunking leaves it false.
    stream_began_.store(true);
    log::info(kLiveTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id,
              loaded->backend);
  } else {
    log::info(kLiveTarget, "Live long-form chunking started (model '{}')", model_id);
    // The run may be null. The loop below then drops the blocks, and the Finish is answered with
    // no live result.
    run = hooks_.long_form(*loaded, engine_->cancel_epoch());
  }

  while (auto m = rx->recv()) {
    if (auto* s = std::get_if<StreamMessage::Samples>(&m->body)) {
      if (cancel->load()) continue;
      hooks_.touch();
      if (client) {
        {
          // Counted before the push, because the samples are moved away there and a callback for
          // this block should find it in the totals. The lock is released first, as the callback
          // takes it too.
          std::lock_guard<std::mutex> g(stats->mu);
          ++stats->frames_fed;
          stats->fed_samples += s->samples.size();
        }
        client->push_samples(std::move(s->samples));
      } else if (run && !run->failed()) {
        run->push(std::move(s->samples));
      }
      continue;
    }
    if (std::holds_alternative<StreamMessage::Cancel>(m->body)) return;
    auto& fin = std::get<StreamMessage::Finish>(m->body);
    LiveReply reply;
    if (client) {
      auto result = engine_->request_stream(std::move(*client), plan->want_language);
      client.reset();
      std::size_t chars = 0;
      // Only a cancel is answered as Failed. Any other error, like a blank text further down,
      // leaves the reply at NoLiveResult, and the recording is transcribed in batch.
      if (!result && result.error() == engine_supervisor::StreamFinalizeError::Cancelled) {
        log::info(kLiveTarget, "Live transcription finalize stopped: {}", kCancelledText);
        reply.kind = LiveReply::Kind::Failed;
        reply.failure = EngineFailure::cancel();
      } else if (!result) {
        log::error(kLiveTarget, "Live transcription could not be finalized; falling back to batch transcription");
        hooks_.model_lost(model_id, "live transcription failed and the model could not be restarted");
      } else {
        {
          std::lock_guard<std::mutex> g(stats->mu);
          stats->compute += result->took;
          stats->revision = result->update.revision;
          stats->input_received_ms = result->update.input_received_ms;
          stats->committed_audio_ms = result->update.audio_committed_ms;
          stats->buffered_ms = result->update.buffered_ms;
        }
        if (blank(result->text.full)) {
          log::info(kLiveTarget, "Live transcription produced no text; retrying in batch");
        } else {
          reply.kind = LiveReply::Kind::Raw;
          reply.raw.plan = *plan;
          reply.raw.text = result->text.full;
          reply.raw.language = result->language;
          chars = 0;
          // Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. For
          // "é", the bytes C3 A9, C3 counts and A9 does not, which gives 1.
          for (unsigned char c : reply.raw.text) chars += (c & 0xC0) != 0x80;
        }
      }
      {
        std::lock_guard<std::mutex> g(stats->mu);
        const double compute = secs(stats->compute);
        const double streamed = static_cast<double>(stats->fed_samples) / 16000.0;
        log::info(kManagerTarget,
                  "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
                  "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
                  "updates emitted, {} chars",
                  compute, streamed, compute > 0 ? streamed / compute : 0.0, stats->input_received_ms / 1000.0,
                  stats->committed_audio_ms / 1000.0, stats->buffered_ms, stats->revision, stats->frames_fed,
                  stats->updates_emitted, chars);
      }
    } else if (run) {
      // A healthy run must have seen the whole recording: with 47000 of 48000 samples its text
      // would lack audio, so batch takes over. A failed run skips this test, so that its finish
      // can give the reason.
      if (!run->failed() && run->received() != fin.total_samples) {
        log::debug(kLiveTarget, "Live chunks saw {} of the recording's {} samples; transcribing it in batch",
                   run->received(), fin.total_samples);
      } else {
        // Read before finish(), which decodes the remaining chunks and would raise the count.
        const std::size_t before = run->decoded();
        std::size_t total = 0;
        auto result = run->finish(&total);
        if (!result && result.error().cancelled) {
          reply.kind = LiveReply::Kind::Failed;
          reply.failure = result.error();
        } else if (!result) {
          log::info(kLiveTarget, "Live chunks failed ({}); transcribing in batch", result.error().text);
        } else {
          if (before > 0) log::info(kLiveTarget, "{} of {} chunks were decoded while recording", before, total);
          reply.kind = LiveReply::Kind::Raw;
          reply.raw = std::move(*result);
        }
      }
      run.reset();
    }
    // The reply goes out after the stream handle or run has been released, so the waiting caller
    // wakes when that work is over.
    fin.reply->set_value(std::move(reply));
    return;
  }
}

}  // namespace velto::live_streaming
