/*
 * Runs the speech engine on one thread that owns the worker process, while other threads reach it
 * through a command queue. A caller sends a command and waits on the promise inside it; the engine
 * handles commands one at a time, starts a worker when needed, exchanges one request and response
 * with it and answers. Both sides share the published model, the running operation, the spare
 * worker and some counters. Cancelling does not wait in the queue: it raises a count and kills the
 * process of the running request. A lost worker is restarted from the remembered model request.
 */
#include "engine_supervisor/supervisor/supervisor.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include <fmt/format.h>

namespace velto::engine_supervisor {

namespace proto = velto::protocol;
using engine::LoadedInfo;

// ---- budgets -----------------------------------------------------------------------

Duration timeout_for_samples(const TimeBudget& table, std::uint64_t n_samples) {
  // The limit grows with the length of the audio: samples worth 30 s with a factor of 2 give 60 s.
  // Short input, down to zero samples, gets the table's minimum.
  double secs = static_cast<double>(n_samples) / static_cast<double>(kSampleRate) * table.factor;
  Duration d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  return std::max(d, table.minimum);
}

// A whole transcription has a floor on top of the minimum. Stream requests use timeout_for_samples
// directly and so do not get this floor.
Duration run_limit(const TimeBudget& table, std::uint64_t n_samples) {
  return std::max(table.floor, timeout_for_samples(table, n_samples));
}

// ---- commands ----------------------------------------------------------------------

namespace cmd {
struct Load {
  ModelRequest request;
  std::promise<std::expected<LoadedInfo, EngineFailure>> reply;
};
struct Unload {
  std::promise<void> reply;
};
struct Transcribe {
  std::vector<float> samples;
  engine::RunOptions options;
  // The value of the shared count that the caller goes by. If the shared count differs when the
  // engine looks, the request counts as cancelled, even while it was still queued.
  std::uint64_t cancel_count;
  std::promise<std::expected<engine::Transcript, EngineFailure>> reply;
};
struct StreamBegin {
  std::promise<std::expected<void, EngineFailure>> reply;
  engine::RunOptions run;
  engine::StreamOptions stream;
  // Shared with the caller's StreamHandle, whose destructor sets it, so the engine can skip feeds
  // that are still queued.
  std::shared_ptr<std::atomic<bool>> client_flag;
  StreamCallback callback;
  std::uint64_t id;
  std::uint64_t cancel_count;
  std::int64_t backlog_ms = 0;
};
// Carries no promise: the caller does not wait for a feed, and its errors appear only in the log.
struct StreamFeed {
  std::vector<float> samples;
  std::uint64_t id;
};
struct StreamFinalize {
  std::promise<std::expected<StreamFinal, StreamFinalizeError>> reply;
  std::uint64_t id;
  std::uint64_t cancel_count;
  bool want_language;
};
struct StreamEnd {
  std::uint64_t id;
};
}  // namespace cmd

using EngineCommand = std::variant<cmd::Load, cmd::Unload, cmd::Transcribe, cmd::StreamBegin, cmd::StreamFeed,
                                   cmd::StreamFinalize, cmd::StreamEnd>;

// The number of live senders decides when the channel closes. Each StreamHandle holds a sender of
// its own, so an open handle keeps the engine thread running after the supervisor object is gone.
struct CommandQueue {
  Channel<EngineCommand> channel;
  std::mutex mu;
  std::size_t senders = 0;
};

CommandSender::CommandSender(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {
  std::lock_guard<std::mutex> g(q_->mu);
  ++q_->senders;
}
CommandSender::CommandSender(const CommandSender& o) : q_(o.q_) {
  std::lock_guard<std::mutex> g(q_->mu);
  ++q_->senders;
}
bool CommandSender::release() {
  // Makes a second call harmless: the destructor releases again after an explicit release, and the
  // count must drop only once per sender.
  if (released_) return false;
  released_ = true;
  bool last;
  {
    std::lock_guard<std::mutex> g(q_->mu);
    last = --q_->senders == 0;
  }
  // Closing happens after the lock is given up. Only the sender that brought the count to 0 gets
  // here, so the channel is closed once.
  if (last) q_->channel.close();
  return last;
}
CommandSender::~CommandSender() { release(); }

// ---- the engine thread ---------------------------------------------------------------

namespace {

struct StreamSession {
  std::shared_ptr<std::atomic<bool>> client_flag;
  StreamCallback callback;
  std::uint64_t id = 0;
  std::uint64_t cancel_count = 0;
  std::int64_t backlog_ms = 0;
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<SupervisorShared> shared) : shared_(std::move(shared)) {}

  void run(CommandQueue& q) {
    while (auto c = q.channel.recv()) {
      // Overload resolution picks the handler, so a new command type without a handle() overload
      // fails to compile.
      std::visit([this](auto& command) { handle(command); }, *c);
    }
    stop_worker();
    drop_spare();
  }

 private:
  utils::Clock& clock() { return *shared_->env.clock; }
  SupervisorShared& sh() { return *shared_; }

  const TimeBudget& budget() const {
    // Without a worker or its model info the CPU budget applies. Ask for the budget after the
    // worker is ready, because a restart may have moved the model from GPU to CPU.
    return worker_ && worker_->loaded_info() && worker_->loaded_info()->on_gpu ? kGpuBudget : kCpuBudget;
  }
  bool worker_on_gpu() const { return worker_ && worker_->loaded_info() && worker_->loaded_info()->on_gpu; }
  bool pinned() const { return model_request_ && model_request_->pinned(); }

  // -- Load / Unload ------------------------------------------------------------------

  void handle(cmd::Load& c) {
    stop_worker();
    // Must follow stop_worker, which clears the request of the previous model.
    model_request_ = c.request;
    auto r = ensure_worker_loaded();
    // A failed load leaves no model behind, so later requests fail with kNoModel and do not try
    // the same load again.
    if (!r) model_request_.reset();
    c.reply.set_value(std::move(r));
  }

  void handle(cmd::Unload& c) {
    stop_worker();
    drop_spare();
    // Catches up with the count raised in request_unload. While the two differ, an unload is still
    // queued and a finished load must not be published.
    ++unloads_processed_;
    c.reply.set_value();
  }

  void drop_worker() { worker_.reset(); }

  // The idle worker of the device listing, when it is of the kind asked for;
  // one of another kind is ended.
  std::unique_ptr<WorkerHandle> take_spare(bool cpu_only) {
    std::unique_ptr<WorkerHandle> spare;
    {
      std::lock_guard<std::mutex> g(sh().spare_mu);
      // Moving the pointer empties the shared slot under the lock. A worker of the wrong kind is
      // then ended outside it, so device listing is not held up by the shutdown.
      spare = std::move(sh().spare);
    }
    if (spare && spare->cpu_only() != cpu_only) spare.reset();
    return spare;
  }

  void drop_spare() {
    // Declared before the lock so that it is destroyed after it: the worker ends once spare_mu is
    // free again.
    std::unique_ptr<WorkerHandle> spare;
    std::lock_guard<std::mutex> g(sh().spare_mu);
    spare.swap(sh().spare);
  }

  // Loads the request in the idle worker of the device listing when there is
  // one of the right kind, else in a freshly started worker. A kept worker
  // that has died meanwhile is replaced by a fresh one.
  std::expected<std::pair<std::unique_ptr<WorkerHandle>, LoadedInfo>, EngineError> spawn_and_load(
      const ModelRequest& request) {
    if (auto spare = take_spare(WorkerHandle::needs_cpu_only(sh().gpu_allowed, request))) {
      const auto pid = spare->pid();
      auto r = WorkerHandle::load_in(std::move(spare), request);
      // Only a crash leads to a fresh worker. Any other error came from trying this request and
      // would probably not be cured by another process, so it is returned.
      if (r || r.error().kind != EngineError::Kind::Crashed) return r;
      log::debug(kLogTarget, "The idle transcription worker (pid {}) had ended; starting a fresh one", pid);
    }
    return WorkerHandle::spawn_and_load(sh().env, sh().device_cache, sh().gpu_allowed, request);
  }

  void stop_worker() {
    session_.reset();
    if (worker_) {
      auto start = clock().now();
      auto pid = worker_->pid();
      worker_.reset();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count();
      log::debug(kLogTarget, "Transcription worker (pid {}) stopped in {}ms", pid, ms);
    }
    model_request_.reset();
    // Readers of loaded_info see no model only after the worker has been stopped. An unload clears
    // the published info earlier, in request_unload.
    std::lock_guard<std::mutex> g(sh().published_mu);
    sh().published.reset();
  }

  std::expected<LoadedInfo, EngineFailure> ensure_worker_loaded() {
    if (!model_request_) return std::unexpected(EngineFailure::failed(std::string(kNoModel)));
    auto start = clock().now();
    // Changes for the CPU go into a copy. The remembered request keeps its device, so once the GPU
    // mark is cleared the next fresh worker tries the GPU again.
    ModelRequest to_send = *model_request_;
    if (to_send.backend != engine::Backend::Cpu && !to_send.pinned() && sh().gpu_unavailable.load()) {
      log::info(kLogTarget, "Loading the transcription model on CPU: the GPU failed earlier");
      to_send.device = proto::DeviceSelection::automatic();
      to_send.backend = engine::Backend::Cpu;
    }
    auto r = spawn_and_load(to_send);
    if (!r) {
      const EngineError& e = r.error();
      // A second attempt on the CPU needs a broken worker, a request that was not for the CPU
      // already, GPU use allowed and no pinned device. An ordinary load error, such as one the
      // worker reports in words, is returned at once.
      bool fallback = e.is_worker_failure() && to_send.backend != engine::Backend::Cpu && sh().gpu_allowed &&
                      !to_send.pinned();
      if (!fallback) return std::unexpected(EngineFailure::from(e));
      std::string text = fmt::format("a worker for '{}' with GPU backends {}", to_send.path, e.display());
      // exchange returns the old value, so the warning is logged only when the mark changes from
      // clear to set.
      if (!sh().gpu_unavailable.exchange(true))
        log::warn(kLogTarget, "Transcription GPU marked unavailable: {}", text);
      log::warn(kLogTarget, "Retrying in a CPU-only worker");
      ModelRequest cpu = to_send;
      cpu.device = proto::DeviceSelection::automatic();
      cpu.backend = engine::Backend::Cpu;
      r = spawn_and_load(cpu);
      if (!r) return std::unexpected(EngineFailure::from(r.error()));
    }
    auto& [handle, info] = *r;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count();
    log::debug(kLogTarget, "Worker (pid {}) spawned and loaded the model in {}ms", handle->pid(), ms);
    {
      std::lock_guard<std::mutex> g(sh().published_mu);
      // If an unload was requested during the load, unload_count is 1 while unloads_processed_ is
      // still 0, and the info stays unpublished. Otherwise callers would see a model again that
      // they had just unloaded. request_unload changes both under the same lock.
      if (unloads_processed_ == sh().unload_count.load()) sh().published = info;
    }
    worker_ = std::move(handle);
    return info;
  }

  std::expected<void, std::string> start_fresh_worker() {
    if (worker_) return {};
    if (!model_request_) return std::unexpected(std::string(kNoModel));
    log::info(kLogTarget, "Starting a fresh transcription worker for the loaded model");
    auto r = ensure_worker_loaded();
    if (!r) {
      // The model is given up after a failed restart, and the published info goes with it, so that
      // callers do not go on seeing a model that cannot be used.
      model_request_.reset();
      std::lock_guard<std::mutex> g(sh().published_mu);
      sh().published.reset();
      return std::unexpected(r.error().text);
    }
    return {};
  }

  // Before a request that needs the worker to itself: the stream still open
  // is dropped (the worker resets it).
  void drop_stream() {
    if (!session_) return;
    session_.reset();
    reset_stream();
  }

  // A worker for a request, unless `cancel_count` says it was cancelled
  // meanwhile: the failure to answer with otherwise.
  std::expected<void, EngineFailure> worker_for(std::uint64_t cancel_count) {
    // Checked first, so a request cancelled while queued does not cost a worker start.
    if (sh().cancel_count.load() != cancel_count) return std::unexpected(EngineFailure::cancel());
    if (auto s = start_fresh_worker(); !s) return std::unexpected(EngineFailure::failed(s.error()));
    return {};
  }

  // -- requests -----------------------------------------------------------------------

  std::expected<proto::Response, EngineError> run_request(const proto::Request& request,
                                                          std::span<const float> samples, Duration limit,
                                                          std::uint64_t cancel_count) {
    const char* op = operation_name(request);
    auto frame = proto::write_request_checked(request, samples);
    if (!frame) return std::unexpected(EngineError::worker(frame.error()));
    bool accepted;
    {
      std::lock_guard<std::mutex> g(sh().running_mu);
      // Check, send and registration form one step under running_mu. cancel_running raises the
      // count before it takes this lock, so a cancel is either seen here or finds the registered
      // operation and kills it.
      if (sh().cancel_count.load() != cancel_count) return std::unexpected(EngineError::cancelled());
      accepted = worker_->send_frame(std::move(*frame));
      // Registered even when the frame was not accepted, so a cancel can still reach the process
      // during close_or_kill.
      sh().running = RunningOperation{op, worker_->process()};
    }
    std::expected<proto::Response, EngineError> outcome =
        accepted ? worker_->kill_unanswered(op, limit) : std::unexpected(worker_->close_or_kill());
    bool present;
    {
      std::lock_guard<std::mutex> g(sh().running_mu);
      present = sh().running.has_value();
      sh().running.reset();
    }
    // An outcome counts only if the operation is still registered and the count is unchanged. An
    // answer that arrived just as the caller cancelled is discarded.
    if (present && sh().cancel_count.load() == cancel_count) return outcome;
    // A missing registration means cancel_running took it and killed the process. If only the
    // count changed, the worker was not killed and is kept, unless it failed by itself.
    if (!present || (!outcome && outcome.error().is_worker_failure())) drop_worker();
    return std::unexpected(EngineError::cancelled());
  }

  bool mark_gpu_unavailable(const char* op, const EngineError& e) {
    std::optional<LoadedInfo> info;
    // Copied before drop_worker, which destroys the worker that holds the info.
    if (worker_) info = worker_->loaded_info();
    drop_worker();
    // The result says whether the lost worker ran on the GPU. Transcribe chooses its way of
    // retrying by it.
    if (!info || !info->on_gpu) return false;
    // The first backend error on the GPU costs only a restart and does not mark the GPU. A second
    // one before a transcription or finalize has succeeded there does, and a crash or timeout does
    // so the first time.
    if (e.kind == EngineError::Kind::Backend && !gpu_restart_used_) {
      gpu_restart_used_ = true;
      log::warn(kLogTarget, "{} during {} on GPU '{}' ({}); restarting the worker", e.display(), op, info->device,
                info->backend);
      return true;
    }
    // A pinned device is not replaced by the CPU, so the shared mark is left alone.
    if (pinned()) return true;
    std::string text = fmt::format("{} during {} on GPU '{}' ({})", e.display(), op, info->device, info->backend);
    if (!sh().gpu_unavailable.exchange(true)) log::warn(kLogTarget, "Transcription GPU marked unavailable: {}", text);
    return true;
  }

  void handle(cmd::Transcribe& c) {
    drop_stream();
    bool retried = false;
    for (;;) {
      if (auto ready = worker_for(c.cancel_count); !ready) {
        c.reply.set_value(std::unexpected(std::move(ready.error())));
        return;
      }
      // Computed anew in each round, since the replacement worker may run on the CPU and need the
      // other budget.
      Duration limit = run_limit(budget(), c.samples.size());
      auto r = run_request(proto::req::Run{c.options}, c.samples, limit, c.cancel_count);
      if (r) {
        if (auto* t = std::get_if<proto::resp::Transcript>(&*r)) {
          // A success on the GPU earns the next backend error its own free restart.
          if (worker_on_gpu()) gpu_restart_used_ = false;
          c.reply.set_value(std::move(t->transcript));
        } else {
          c.reply.set_value(std::unexpected(EngineFailure::failed(
              fmt::format("unexpected transcription worker response: {}", debug_response(*r)))));
        }
        return;
      }
      const EngineError& e = r.error();
      if (!e.is_worker_failure()) {
        c.reply.set_value(std::unexpected(EngineFailure::from(e)));
        return;
      }
      bool is_pinned = pinned();
      // For an unpinned GPU model with repeated backend errors: the first restarts on the GPU, the
      // second marks the GPU and sets retried so that the next worker loads on the CPU, and a
      // third failure there is answered to the caller. A crash starts at the second step.
      if (mark_gpu_unavailable("transcription", e)) {
        if (is_pinned || (sh().gpu_unavailable.load() && retried)) {
          c.reply.set_value(std::unexpected(EngineFailure::failed(e.display())));
          return;
        }
        if (!sh().gpu_unavailable.load()) {
          log::warn(kLogTarget, "Retrying the transcription in a fresh GPU worker");
          continue;
        }
        retried = true;
        log::warn(kLogTarget, "Retrying the transcription in a fresh worker");
        continue;
      }
      // Off the GPU only a crash is tried again, and only once. A timeout is not repeated, as it
      // would make the caller wait for the full limit a second time.
      if (is_pinned || retried || e.kind == EngineError::Kind::TimedOut || e.kind == EngineError::Kind::Backend) {
        c.reply.set_value(std::unexpected(EngineFailure::failed(e.display())));
        return;
      }
      retried = true;
      log::warn(kLogTarget, "Retrying the transcription in a fresh worker");
    }
  }

  // -- streams ------------------------------------------------------------------------

  void reset_stream() {
    if (!worker_) return;
    // Sent without registering a running operation, so cancel_running cannot kill it; the fixed
    // limit bounds the wait.
    auto frame = proto::write_request_checked(proto::req::StreamReset{});
    std::expected<proto::Response, EngineError> r;
    if (!frame) {
      r = std::unexpected(EngineError::worker(frame.error()));
    } else if (!worker_->send_frame(std::move(*frame))) {
      r = std::unexpected(worker_->close_or_kill());
    } else {
      r = worker_->kill_unanswered("stream reset", kStreamResetLimit);
    }
    if (r) return;
    // The worker answered or the frame could not be built, so the process is still usable and is
    // kept. Other errors drop it below.
    if (r.error().kind == EngineError::Kind::Worker) {
      log::debug(kLogTarget, "Stream reset: {}", r.error().text);
      return;
    }
    mark_gpu_unavailable("stream reset", r.error());
  }

  void handle(cmd::StreamBegin& c) {
    drop_stream();
    if (auto ready = worker_for(c.cancel_count); !ready) {
      c.reply.set_value(std::unexpected(std::move(ready.error())));
      return;
    }
    auto frame = proto::write_request_checked(proto::req::StreamBegin{c.run, c.stream});
    std::expected<proto::Response, EngineError> r;
    if (!frame) {
      c.reply.set_value(std::unexpected(EngineFailure::failed(frame.error())));
      return;
    }
    if (!worker_->send_frame(std::move(*frame))) {
      r = std::unexpected(worker_->close_or_kill());
    } else {
      r = worker_->kill_unanswered("stream begin", kStreamBeginLimit);
    }
    if (r) {
      if (std::holds_alternative<proto::resp::Ok>(*r)) {
        // The session exists only after the worker has said Ok. It takes over the caller's cancel
        // count, which makes a later cancel end the stream without a command.
        session_ = StreamSession{c.client_flag, std::move(c.callback), c.id, c.cancel_count, c.backlog_ms};
        c.reply.set_value({});
      } else {
        c.reply.set_value(std::unexpected(EngineFailure::failed(
            fmt::format("unexpected transcription worker response: {}", debug_response(*r)))));
      }
      return;
    }
    if (r.error().is_worker_failure()) mark_gpu_unavailable("stream start", r.error());
    c.reply.set_value(std::unexpected(EngineFailure::from(r.error())));
  }

  void handle(cmd::StreamFeed& c) {
    // Feeds that no longer matter are dropped silently: wrong or closed stream, a handle already
    // destroyed, a cancel since the start, or a lost worker.
    if (!session_ || session_->id != c.id || session_->client_flag->load() ||
        sh().cancel_count.load() != session_->cancel_count || !worker_)
      return;
    std::uint64_t backlog = session_->backlog_ms > 0 ? static_cast<std::uint64_t>(session_->backlog_ms) : 0;
    // Audio the worker still has to catch up on is counted too, at 16 samples per millisecond: a
    // backlog of 500 ms adds 8000 samples to those of this feed.
    Duration limit = timeout_for_samples(budget(), c.samples.size() + 16 * backlog);
    auto start = clock().now();
    auto r = run_request(proto::req::Feed{}, c.samples, limit, session_->cancel_count);
    if (r) {
      if (auto* fed = std::get_if<proto::resp::Fed>(&*r)) {
        const auto& u = fed->update;
        session_->backlog_ms = std::max({u.input_received_ms - u.audio_committed_ms, u.buffered_ms, std::int64_t{0}});
        StreamFed result{std::move(fed->text), clock().now() - start, u};
        // The callback is the caller's code running on the engine thread. An exception that
        // escaped would end the program, so it stops here, and a slow callback delays all queued
        // commands.
        try {
          if (session_->callback) session_->callback(result);
        } catch (...) {
          log::error(kLogTarget, "Live transcription callback panicked");
        }
      } else {
        log::warn(kLogTarget, "Stream feed failed: {}",
                  fmt::format("unexpected transcription worker response: {}", debug_response(*r)));
      }
      return;
    }
    const EngineError& e = r.error();
    if (e.kind == EngineError::Kind::Worker) {
      log::warn(kLogTarget, "Stream feed failed: {}", e.text);
    } else if (e.kind == EngineError::Kind::Cancelled) {
      // The session stays, dead: its cancel count is old.
    } else {
      // The worker held the state of the stream, so the session ends with it. Later feeds are
      // ignored and finalize reports Failed.
      session_.reset();
      mark_gpu_unavailable("stream feed", e);
    }
  }

  void handle(cmd::StreamFinalize& c) {
    if (sh().cancel_count.load() != c.cancel_count) {
      // The cancelled stream is also closed in the worker, but only if it is the current one; a
      // newer stream must not be reset by an old handle.
      if (session_ && session_->id == c.id) {
        session_.reset();
        reset_stream();
      }
      c.reply.set_value(std::unexpected(StreamFinalizeError::Cancelled));
      return;
    }
    if (!session_ || session_->id != c.id) {
      c.reply.set_value(std::unexpected(StreamFinalizeError::Failed));
      return;
    }
    // Taken out first, so that on every path below the stream is over, whatever the worker
    // answers.
    StreamSession session = std::move(*session_);
    session_.reset();
    if (!worker_) {
      c.reply.set_value(std::unexpected(StreamFinalizeError::Failed));
      return;
    }
    std::uint64_t backlog = session.backlog_ms > 0 ? static_cast<std::uint64_t>(session.backlog_ms) : 0;
    // No new samples are sent, so the backlog alone sets the limit; with no backlog it is the
    // table's minimum.
    Duration limit = timeout_for_samples(budget(), 16 * backlog);
    auto start = clock().now();
    auto r = run_request(proto::req::Finalize{c.want_language}, {}, limit, c.cancel_count);
    if (r) {
      if (auto* f = std::get_if<proto::resp::Finalized>(&*r)) {
        if (worker_on_gpu()) gpu_restart_used_ = false;
        c.reply.set_value(StreamFinal{f->update, std::move(f->text), std::move(f->language), clock().now() - start});
      } else {
        log::error(kLogTarget, "Stream finalize failed: {}",
                   fmt::format("unexpected transcription worker response: {}", debug_response(*r)));
        c.reply.set_value(std::unexpected(StreamFinalizeError::Failed));
      }
      return;
    }
    const EngineError& e = r.error();
    if (e.kind == EngineError::Kind::Worker) {
      log::error(kLogTarget, "Stream finalize failed: {}", e.text);
      c.reply.set_value(std::unexpected(StreamFinalizeError::Failed));
    } else if (e.kind == EngineError::Kind::Cancelled) {
      // Does nothing if the cancel killed the worker. If the process survived, its stream is still
      // open and has to be reset.
      reset_stream();
      c.reply.set_value(std::unexpected(StreamFinalizeError::Cancelled));
    } else {
      mark_gpu_unavailable("stream finalize", e);
      c.reply.set_value(std::unexpected(StreamFinalizeError::Failed));
    }
  }

  void handle(cmd::StreamEnd& c) {
    // The id check makes a late end of an old stream harmless when a newer one is already open.
    if (session_ && session_->id == c.id) {
      session_.reset();
      reset_stream();
    }
  }

  std::unique_ptr<WorkerHandle> worker_;
  // Stays set when the worker is lost, which is what lets the next request start a fresh one.
  // Empty means that no model is loaded.
  std::optional<ModelRequest> model_request_;
  std::shared_ptr<SupervisorShared> shared_;
  std::optional<StreamSession> session_;
  std::uint64_t unloads_processed_ = 0;
  bool gpu_restart_used_ = false;
};

}  // namespace

// ---- the handle ----------------------------------------------------------------------

std::unique_ptr<EngineSupervisor> EngineSupervisor::spawn_engine_thread(bool gpu_allowed) {
  SupervisorConfig c;
  c.gpu_allowed = gpu_allowed;
  return spawn_engine_thread(std::move(c));
}

std::unique_ptr<EngineSupervisor> EngineSupervisor::spawn_engine_thread(SupervisorConfig config) {
  std::unique_ptr<EngineSupervisor> s(new EngineSupervisor());
  s->shared_ = std::make_shared<SupervisorShared>();
  s->shared_->gpu_allowed = config.gpu_allowed;
  s->shared_->keep_device_worker = config.keep_device_worker;
  s->shared_->env = std::move(config.worker);
  if (!s->shared_->env.clock) s->shared_->env.clock = utils::real_clock_ptr();
  auto queue = std::make_shared<CommandQueue>();
  s->sender_ = std::make_unique<CommandSender>(queue);
  auto done = std::make_shared<std::promise<void>>();
  s->engine_done_ = done->get_future().share();
  try {
    std::thread([queue, shared = s->shared_, done] {
      pthread_setname_np(pthread_self(), "tx-engine");
      {
        // The inner scope destroys the engine before the promise is fulfilled, so whoever waits on
        // engine_done_ knows that the engine's members are gone too. The lambda holds shared
        // pointers only, because the detached thread may outlive the supervisor.
        Engine engine(shared);
        engine.run(*queue);
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to start the transcription engine thread\n", stderr);
    std::abort();
  }
  return s;
}

EngineSupervisor::~EngineSupervisor() {
  // Waits only if this was the last sender. While a StreamHandle still holds one, the engine
  // thread goes on and waiting would just use up the five seconds.
  if (sender_ && sender_->release()) {
    // Bounded: an idle engine stops its worker within the close sequence.
    if (engine_done_.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      log::warn(kLogTarget, "The transcription engine thread did not end in time; leaving it");
  }
}

namespace {
template <class T>
bool send(CommandSender& s, T command) {
  return s.queue().channel.send(EngineCommand(std::move(command)));
}

EngineFailure engine_stopped() { return EngineFailure::failed(std::string(kEngineStopped)); }

// Sends a command and waits for its reply; `stopped` when the engine thread
// has ended (the command not taken, or its reply dropped unanswered).
template <class Command, class Stopped>
auto ask(CommandSender& s, Command command, Stopped stopped) -> decltype(command.reply.get_future().get()) {
  // The future has to be taken before the command, with its promise, is moved into the queue.
  auto f = command.reply.get_future();
  if (!send(s, std::move(command))) return std::unexpected(std::move(stopped));
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::move(stopped));
  }
}
}  // namespace

std::expected<LoadedInfo, EngineFailure> EngineSupervisor::request_load(ModelRequest request) {
  return ask(*sender_, cmd::Load{std::move(request), {}}, engine_stopped());
}

std::optional<std::future<void>> EngineSupervisor::request_unload() {
  // The count and the published info change under one lock, the same one the engine holds when it
  // publishes. A load finishing at this moment therefore either publishes before and is cleared
  // here, or sees the new count and does not publish.
  std::lock_guard<std::mutex> g(shared_->published_mu);
  shared_->unload_count.fetch_add(1);
  shared_->published.reset();
  cmd::Unload c;
  auto f = c.reply.get_future();
  if (!send(*sender_, std::move(c))) return std::nullopt;
  return f;
}

std::expected<engine::Transcript, EngineFailure> EngineSupervisor::request_transcribe(std::uint64_t cancel_count,
                                                                                      std::vector<float> samples,
                                                                                      engine::RunOptions options) {
  return ask(*sender_, cmd::Transcribe{std::move(samples), std::move(options), cancel_count, {}}, engine_stopped());
}

void EngineSupervisor::cancel_running() {
  // Raised before the lock is taken, so a request not yet registered sees the new count and does
  // not start. Streams opened under the old count become invalid as well.
  shared_->cancel_count.fetch_add(1);
  std::lock_guard<std::mutex> g(shared_->running_mu);
  if (auto op = std::move(shared_->running)) {
    // Needed because a moved-from optional still has a value. The empty slot is how run_request
    // learns that its process was killed.
    shared_->running.reset();
    log::info(kLogTarget, "Cancelling the {} by stopping its worker (pid {})", op->operation, op->process->pid());
    op->process->kill();
  }
}

std::optional<LoadedInfo> EngineSupervisor::loaded_info() const {
  std::lock_guard<std::mutex> g(shared_->published_mu);
  return shared_->published;
}

std::optional<std::vector<engine::DeviceInfo>> EngineSupervisor::list_devices() {
  SupervisorShared& sh = *shared_;
  // Held for the whole listing, so callers arriving together start one worker: the second waits
  // and then finds the cache filled.
  std::lock_guard<std::mutex> listing(sh.device_listing_mu);
  {
    std::lock_guard<std::mutex> g(sh.device_cache.mu);
    if (sh.device_cache.devices) return sh.device_cache.devices;
  }
  if (!sh.gpu_unavailable.load()) {
    auto w = WorkerHandle::spawn(sh.env, sh.device_cache, !sh.gpu_allowed, true);
    // The worker is kept only while no model is published, so that the first load can reuse the
    // process. In the other cases it ends when w goes out of scope.
    if (w && sh.keep_device_worker && !loaded_info()) {
      std::lock_guard<std::mutex> g(sh.spare_mu);
      if (!sh.spare) sh.spare = std::move(*w);
    }
    // Still correct after the move above: moving out of *w leaves w itself holding a value.
    if (!w) {
      const EngineError& e = w.error();
      log::error(kLogTarget, "Could not start a transcription worker to list compute devices: {}", e.display());
      if (e.is_worker_failure() && sh.gpu_allowed) {
        std::string text = fmt::format("a worker with GPU backends {} while listing compute devices", e.display());
        if (!sh.gpu_unavailable.exchange(true)) log::warn(kLogTarget, "Transcription GPU marked unavailable: {}", text);
      }
    }
  }
  std::lock_guard<std::mutex> g(sh.device_cache.mu);
  return sh.device_cache.devices;
}

void EngineSupervisor::clear_gpu_unavailable(std::string_view reason) {
  if (shared_->gpu_unavailable.exchange(false))
    log::info(kLogTarget, "Transcription GPU no longer marked unavailable: {}", reason);
}

// ---- streams ---------------------------------------------------------------------------

std::expected<StreamHandle, EngineFailure> EngineSupervisor::begin_stream(std::uint64_t cancel_count,
                                                                          engine::RunOptions run,
                                                                          engine::StreamOptions stream,
                                                                          StreamCallback callback) {
  // Ids start at 1 and are not reused, which lets the engine tell commands of an old handle from
  // those of the current stream.
  std::uint64_t id = shared_->stream_counter.fetch_add(1) + 1;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto r = ask(*sender_, cmd::StreamBegin{{}, std::move(run), std::move(stream), flag, std::move(callback), id,
                                         cancel_count, 0},
               engine_stopped());
  if (!r) return std::unexpected(r.error());
  return StreamHandle(*sender_, std::move(flag), id, cancel_count);
}

std::expected<StreamFinal, StreamFinalizeError> EngineSupervisor::request_stream(StreamHandle handle,
                                                                                 bool want_language) {
  // Finalize ends the stream itself, so the destructor of this handle must not send a StreamEnd as
  // well.
  handle.finished_ = true;
  return ask(*handle.sender_, cmd::StreamFinalize{{}, handle.id_, handle.cancel_count_, want_language},
             StreamFinalizeError::Failed);
}

void StreamHandle::push_samples(std::vector<float> samples) {
  if (!sender_) return;
  send(*sender_, cmd::StreamFeed{std::move(samples), id_});
}

StreamHandle::~StreamHandle() {
  if (!sender_) return;  // moved from
  if (!finished_) {
    // Set before StreamEnd is queued: feeds waiting ahead of it are skipped at once, and the
    // worker does not process audio nobody wants.
    client_flag_->store(true);
    send(*sender_, cmd::StreamEnd{id_});
  }
}

}  // namespace velto::engine_supervisor
