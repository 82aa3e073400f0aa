/*
 * Runs one worker child process and exchanges framed requests and replies with it over its
 * standard pipes. spawn starts the child and three detached pump threads, then sends Hello as the
 * first request; load_in sends the model load. Each request queues a frame and then waits for the
 * next reply under a deadline, so a handle has one request open at a time. When the reply channel
 * closes, close_or_kill collects the exit status and the last stderr lines and turns them into a
 * crash error. Destroying the handle closes the worker's input, waits for it to exit and kills it
 * if it does not.
 */
#include "engine_supervisor/supervisor/worker_handle.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/env.hpp"

namespace velto::engine_supervisor {

namespace proto = velto::protocol;
using platform::process::Child;
using platform::process::UniqueFd;

namespace {

// Linux accepts at most 15 characters here and rejects a longer name; the result is ignored, so
// such a thread would keep its old name.
void name_thread(const char* os_name) { pthread_setname_np(pthread_self(), os_name); }

std::optional<utils::Clock::SteadyTime> deadline_after(utils::Clock& clock, Duration limit) {
  auto now = clock.now();
  // Compares by subtraction because now + limit could overflow for a huge limit; such a limit
  // yields no deadline at all.
  if (limit > utils::Clock::SteadyTime::max() - now) return std::nullopt;
  return now + limit;
}

// Puts line breaks only between lines: "a" and "b" give "a\nb", and an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- pump threads -------------------------------------------------------------

void pump_input(std::shared_ptr<Channel<proto::Frame>> queue, UniqueFd fd) {
  name_thread("tx-worker-in");
  // Ends when the queue is closed, which the handle's destructor does, or when a write to the
  // worker fails.
  while (auto frame = queue->recv()) {
    if (!proto::write_all(fd.get(), *frame)) break;
  }
  queue->drop_receiver();
  fd.reset();  // the worker sees the end of its input
}

void pump_output(std::shared_ptr<Channel<proto::Response>> replies, UniqueFd fd) {
  name_thread("tx-worker-out");
  {
    // The inner block destroys the reader before the descriptor it reads from is closed.
    proto::FrameReader reader(fd.get());
    for (;;) {
      auto r = proto::read_response(reader);
      // A protocol error and a plain end of output both end the loop; only the error is logged.
      // Either way the channel is closed below, which a waiting kill_unanswered sees as Closed.
      if (!r) {
        log::error(kLogTarget, "Transcription worker protocol error: {}", r.error());
        break;
      }
      if (!*r) break;
      if (!replies->send(std::move(**r))) break;
    }
  }
  fd.reset();
  replies->close();
}

void handle_line(std::string_view raw, RecentOutput& recent) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = lossy_utf8(raw);
  // Relayed before it is stored, because push takes the string over by move.
  proto::relay_diagnostic_line(line);
  recent.push(std::move(line));
}

void pump_stderr(std::shared_ptr<Channel<WorkerHandle::Unit>> done, std::shared_ptr<RecentOutput> recent,
                 UniqueFd fd) {
  name_thread("tx-worker-err");
  char buf[8192];
  proto::LineAssembler lines;
  auto on_line = [&](std::string_view line) { handle_line(line, *recent); };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried; end of file and any other error end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
  fd.reset();
  // Signalled only after the last line is in the recent output: close_or_kill waits for this
  // before it copies those lines into its log record.
  done->send(WorkerHandle::Unit{});
  done->close();
}

std::string executable_path(const WorkerEnv& env, std::error_code& ec) {
  // A configured executable leaves ec untouched, so the caller must pass in a cleared one.
  // Otherwise the worker is this program's own binary, and ec is set only when the link cannot be
  // read.
  if (!env.executable.empty()) return env.executable;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// ---- small parts ------------------------------------------------------------------

std::string worker_log_level_name(const WorkerEnv& env) {
  std::optional<log::Level> level;
  if (env.max_log_level) {
    level = env.max_log_level();
  } else {
    // Tries the most verbose level first, so the first enabled one is the threshold: with Info on
    // and Debug off the result is Info. When none is enabled the name is "OFF".
    for (log::Level l : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
      if (log::enabled(l, kLogTarget)) {
        level = l;
        break;
      }
    }
  }
  return level ? std::string(log::level_name(*level)) : std::string("OFF");
}

// Adds the huge page setting to a colon-separated glibc tunables list. No value gives
// "glibc.malloc.hugetlb=1", and "a=1" gives "a=1:glibc.malloc.hugetlb=1". A value that already
// names the tunable is returned unchanged, so a user's own choice, even 0, wins. glibc reads the
// variable at process start, so it has to be in the child's environment.
std::string worker_allocator_tunables(const std::optional<std::string>& inherited) {
  constexpr std::string_view kHugePages = "glibc.malloc.hugetlb";
  std::string v = inherited.value_or(std::string());
  if (v.find(kHugePages) != std::string::npos) return v;
  if (!v.empty()) v += ':';
  v += kHugePages;
  v += "=1";
  return v;
}

void RecentOutput::push(std::string line) {
  std::lock_guard<std::mutex> g(mu);
  // Drops the oldest line first, so the list never grows beyond kRecentLines.
  if (lines.size() >= kRecentLines) lines.pop_front();
  lines.push_back(std::move(line));
}

std::vector<std::string> RecentOutput::copy() const {
  std::lock_guard<std::mutex> g(mu);
  return {lines.begin(), lines.end()};
}

WorkerProcess::WorkerProcess(Child child, std::shared_ptr<Channel<proto::Frame>> input)
    : child_(std::move(child)), input_(std::move(input)), pid_(static_cast<std::uint32_t>(child_.pid())) {}

// The flag is set before the kill, so whoever sees the worker's death through close_or_kill also
// finds it marked as intended. The lock keeps the kill from overlapping a wait that may reap the
// child.
void WorkerProcess::kill() {
  std::lock_guard<std::mutex> g(child_mu_);
  stopped_on_purpose_.store(true);
  (void)child_.kill();
}

// ---- spawning -----------------------------------------------------------------------

std::expected<std::unique_ptr<WorkerHandle>, EngineError> WorkerHandle::spawn(const WorkerEnv& env,
                                                                              DeviceCache& cache, bool cpu_only,
                                                                              bool list_devices) {
  std::error_code ec;
  std::string exe = executable_path(env, ec);
  if (ec) return std::unexpected(EngineError::spawn(ec));

  platform::process::SpawnOptions opts;
  opts.program = exe;
  opts.args.push_back(kWorkerArg);
  if (cpu_only) opts.args.push_back(kCpuOnlyArg);
  opts.env.emplace_back(kWorkerLogVariable, worker_log_level_name(env));
  opts.env.emplace_back("GLIBC_TUNABLES", worker_allocator_tunables(utils::env_raw("GLIBC_TUNABLES")));
  auto child = Child::spawn(opts);
  if (!child) return std::unexpected(EngineError::spawn(child.error()));

  // The pipe ends must be taken before the child is moved into WorkerProcess below.
  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  auto input = std::make_shared<Channel<proto::Frame>>();
  std::unique_ptr<WorkerHandle> h(new WorkerHandle());
  h->replies_ = std::make_shared<Channel<proto::Response>>();
  h->error_output_done_ = std::make_shared<Channel<Unit>>();
  h->recent_ = std::make_shared<RecentOutput>();
  h->process_ = std::make_shared<WorkerProcess>(std::move(*child), input);
  h->clock_ = env.clock ? env.clock : utils::real_clock_ptr();
  h->cpu_only_ = cpu_only;

  // The threads are detached and may outlive the handle, so each owns its descriptor and shares
  // ownership of its channels and buffer instead of pointing into the handle.
  try {
    std::thread(pump_input, input, std::move(in)).detach();
    std::thread(pump_output, h->replies_, std::move(out)).detach();
    std::thread(pump_stderr, h->error_output_done_, h->recent_, std::move(err)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError::spawn(e.code()));  // h is shut down on return
  }

  log::debug(kLogTarget, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "", h->pid());

  auto frame = proto::write_request_checked(proto::req::Hello{list_devices});
  if (!frame) return std::unexpected(EngineError::worker(frame.error()));
  // A frame that cannot be queued means the input side has already ended, so the error reports how
  // the worker ended. This and the returns below destroy h, which shuts the worker down.
  if (!h->send_frame(std::move(*frame))) return std::unexpected(h->close_or_kill());
  auto reply = h->kill_unanswered("hello", kHelloLimit);
  if (!reply) return std::unexpected(reply.error());
  auto* hello = std::get_if<proto::resp::Hello>(&*reply);
  if (!hello) {
    return std::unexpected(EngineError::worker(
        fmt::format("unexpected transcription worker response: {}", debug_response(*reply))));
  }
  if (hello->devices) {
    std::lock_guard<std::mutex> g(cache.mu);
    // Only a change is logged: the first list is stored silently, and an equal list replaces the
    // old one without a message. The log text is built before the list is moved into the cache.
    if (cache.devices && !proto::same_device_list(*cache.devices, *hello->devices) &&
        log::enabled(log::Level::Info, kLogTarget)) {
      std::string list;
      for (std::size_t i = 0; i < hello->devices->size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("{} ({})", (*hello->devices)[i].name, (*hello->devices)[i].kind);
      }
      log::info(kLogTarget, "transcribe compute devices changed: [{}]", list);
    }
    cache.devices = std::move(hello->devices);
  }
  return h;
}

std::expected<std::pair<std::unique_ptr<WorkerHandle>, engine::LoadedInfo>, EngineError>
WorkerHandle::spawn_and_load(const WorkerEnv& env, DeviceCache& cache, bool gpu_allowed,
                             const ModelRequest& request) {
  const bool cpu_only = needs_cpu_only(gpu_allowed, request);
  // A CPU-only worker is not asked for devices, so starting one does not replace the cached list.
  auto h = spawn(env, cache, cpu_only, !cpu_only);
  if (!h) return std::unexpected(h.error());
  return load_in(std::move(*h), request);
}

std::expected<std::pair<std::unique_ptr<WorkerHandle>, engine::LoadedInfo>, EngineError> WorkerHandle::load_in(
    std::unique_ptr<WorkerHandle> handle, const ModelRequest& request) {
  // The handle is owned here, so each error return below also ends the worker; only success hands
  // it back to the caller.
  proto::req::Load load;
  load.path = request.path;
  load.backend = request.backend;
  load.device = request.device;
  auto frame = proto::write_request_checked(load);
  if (!frame) return std::unexpected(EngineError::worker(frame.error()));
  if (!handle->send_frame(std::move(*frame))) return std::unexpected(handle->close_or_kill());
  auto reply = handle->kill_unanswered("model load", kLoadLimit);
  if (!reply) return std::unexpected(reply.error());
  auto* loaded = std::get_if<proto::resp::Loaded>(&*reply);
  if (!loaded) {
    return std::unexpected(EngineError::worker(
        fmt::format("unexpected transcription worker response: {}", debug_response(*reply))));
  }
  handle->loaded_info_ = loaded->info;
  engine::LoadedInfo info = loaded->info;
  return std::pair{std::move(handle), std::move(info)};
}

// ---- requests -------------------------------------------------------------------------

bool WorkerHandle::send_frame(proto::Frame frame) {
  // The lock guards against input_ being reset during shutdown. True means the frame was queued,
  // not that the worker has read it.
  std::lock_guard<std::mutex> g(process_->input_mu_);
  if (!process_->input_) return false;
  return process_->input_->send(std::move(frame));
}

std::expected<proto::Response, EngineError> WorkerHandle::kill_unanswered(const char* operation, Duration limit) {
  auto deadline = deadline_after(*clock_, limit);
  proto::Response reply;
  switch (replies_->recv_until(*clock_, deadline, reply)) {
    case Channel<proto::Response>::Recv::Item:
      // Both error replies leave the worker running. They stay separate kinds so that a caller can
      // tell a backend failure from other worker errors.
      if (auto* e = std::get_if<proto::resp::Error>(&reply)) return std::unexpected(EngineError::worker(e->message));
      if (auto* e = std::get_if<proto::resp::BackendError>(&reply))
        return std::unexpected(EngineError::backend(e->message));
      return reply;
    case Channel<proto::Response>::Recv::Closed:
      return std::unexpected(close_or_kill());
    case Channel<proto::Response>::Recv::Timeout:
      break;
  }
  // The next reply is taken as the answer to the current request, so a worker left alive could
  // have its late reply mistaken for the answer to a later one. The lines copied next are those
  // that have arrived so far.
  process_->kill();
  auto lines = recent_output();
  if (log::enabled(log::Level::Error, kLogTarget)) {
    std::string suffix = lines.empty() ? std::string() : ". Native output before the hang:\n" + join_lines(lines);
    log::error(kLogTarget, "Transcription worker (pid {}) did not answer {} within {}; killed it{}", pid(), operation,
               debug_duration(limit), suffix);
  }
  return std::unexpected(EngineError::timed_out(limit));
}

EngineError WorkerHandle::close_or_kill() {
  {
    // The result is ignored: whether stderr has finished or the limit passed, the record uses the
    // lines collected by then.
    Unit u;
    error_output_done_->recv_until(*clock_, clock_->now() + kOutputDrainLimit, u);
  }
  std::string status;
  {
    // The kill in this block goes to the child directly. WorkerProcess::kill would lock child_mu_
    // a second time and deadlock, and it would mark an unresponsive worker as stopped on purpose,
    // lowering its death record from error to info.
    std::lock_guard<std::mutex> g(process_->child_mu_);
    auto st = process_->child_.wait_until(*clock_, clock_->now() + kExitAfterCloseLimit, kExitPoll);
    if (st && *st) {
      status = (*st)->describe();
    } else {
      (void)process_->child_.kill();
      status = "unresponsive after closing its output; killed";
    }
  }
  // A worker stopped on purpose (a cancellation kills it) ended as asked:
  // its death record is no error.
  const bool on_purpose = process_->stopped_on_purpose();
  if (log::enabled(on_purpose ? log::Level::Info : log::Level::Error, kLogTarget)) {
    auto lines = recent_output();
    std::string record = fmt::format("Transcription worker (pid {}) died: {}", pid(), status);
    if (!lines.empty()) record += ". Native output before exit:\n" + join_lines(lines);
    if (on_purpose)
      log::info(kLogTarget, "{}", record);
    else
      log::error(kLogTarget, "{}", record);
  }
  // The error says how the worker ended; its native output (engine debug
  // lines as often as a cause) stays in the log above.
  return EngineError::crashed(status);
}

// ---- shutdown --------------------------------------------------------------------------

WorkerHandle::~WorkerHandle() {
  if (!process_) return;
  {
    // Closing the queue lets pump_input finish and close the pipe, and the worker takes the end of
    // its input as the request to exit. Resetting the pointer makes later send_frame calls return
    // false.
    std::lock_guard<std::mutex> g(process_->input_mu_);
    if (process_->input_) {
      process_->input_->close();
      process_->input_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> g(process_->child_mu_);
    auto st = process_->child_.wait_until(*clock_, clock_->now() + kShutdownLimit, kExitPoll);
    // Covers both a failed wait and a worker still running at the limit. The wait after the kill
    // has no limit and collects the exit status, so no zombie process remains.
    if (!st || !*st) {
      log::warn(kLogTarget, "Transcription worker (pid {}) did not exit within {}; killing it", pid(),
                debug_duration(kShutdownLimit));
      (void)process_->child_.kill();
      (void)process_->child_.wait();
    }
  }
  // With the receivers gone, a pump thread that still has something to deliver is not left serving
  // a reader that no longer exists.
  if (replies_) replies_->drop_receiver();
  if (error_output_done_) error_output_done_->drop_receiver();
}

}  // namespace velto::engine_supervisor
