/*
 * Runs the worker process: frames arrive on standard input, are handled one at a time, and each
 * gets one response on a private copy of standard output. A detached reader thread fills a queue
 * that the main thread drains, so the end of input is noticed even while the engine is busy. A
 * worker is either in the normal loop or, after a stream has been opened, in a nested loop that
 * accepts stream requests until the stream ends. Descriptors, signals and logging are set up
 * before the reader starts, because it depends on all three.
 */
#include "engine_supervisor/worker/worker_main.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine_supervisor/binding/binding.hpp"
#include "engine_supervisor/protocol/protocol.hpp"
#include "utils/env.hpp"
#include "utils/fd_io.hpp"
#include "utils/strings.hpp"

namespace velto::worker {

namespace {

using namespace velto::protocol;
using engine::BindingError;

constexpr const char* kEngineName = "transcribe";

// Unbounded FIFO between the reader thread and the request loop.
class RequestQueue {
 public:
  // Notifying after the lock is released spares the woken consumer from blocking at once on the
  // mutex.
  void push(RequestFrame f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until a request is there; nullopt when the queue has ended.
  std::optional<RequestFrame> pop() {
    std::unique_lock<std::mutex> g(mu_);
    // Requests still queued when closed_ is set are handed out first; the empty check below ends
    // the queue once they are gone.
    cv_.wait(g, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    RequestFrame f = std::move(items_.front());
    items_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RequestFrame> items_;
  bool closed_ = false;
};

std::mutex& stderr_lock() {
  // Allocated once and never deleted, so a thread that is still logging can't find the mutex
  // already destroyed.
  static std::mutex* m = new std::mutex();
  return *m;
}

void write_stderr(std::string_view text) { (void)utils::write_all(2, text); }

// The worker logger: every admitted record as structured lines on standard
// error, all lines of one record under the standard-error lock.
void install_worker_logger(std::optional<log::Level> level) {
  log::Config config;
  config.console = false;
  config.log_dir.clear();
  config.console_filter = log::EnvFilter::parse("off").value_or(log::EnvFilter());
  // The record is formatted before the lock is taken, so the lock is held just for the write and
  // records from two threads don't interleave.
  config.web_sink = [](const log::Record& r) {
    std::string lines = format_diagnostic(r.level, r.target, r.message);
    std::lock_guard<std::mutex> g(stderr_lock());
    write_stderr(lines);
  };
  log::init(std::move(config));
  // A level of nullopt becomes 0 here and false in the next call, which is how "off" reaches the
  // log facility.
  log::set_file_log_level(level ? static_cast<uint8_t>(*level) : 0);
  log::set_webview_logging(level.has_value());
}

[[noreturn]] void end_process(int code) {
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers, so the reader can end the process while
  // the main thread is still inside the engine.
  std::_Exit(code);
}

// Runs on the reader thread until the process ends. read_request has three outcomes: an error
// exits with 1, an empty optional means the input has ended and exits with 0, and a frame is
// queued. Both exits are immediate: a running transcription is cut off and queued requests are
// dropped.
void read_requests(std::shared_ptr<RequestQueue> queue) {
  FrameReader in(0);
  for (;;) {
    auto frame = read_request(in);
    if (!frame) {
      log::error(kLogTarget, "Protocol read failed: {}", frame.error());
      end_process(1);
    }
    if (!*frame) end_process(0);
    queue->push(std::move(**frame));
  }
}

// Keeps backend failures apart from other errors, since the supervisor maps the two replies to
// different error kinds.
Response convert(const BindingError& e) {
  if (e.kind == BindingError::Kind::Backend) return resp::BackendError{e.display()};
  return resp::Error{e.display()};
}

// Member order matters: destruction runs in reverse, so the session goes before the model it was
// created from.
struct Session {
  engine::EngineModel model;
  engine::EngineSession session;
  engine::LoadedInfo info;
};

std::string_view kind_text(const engine::EngineDevice& d) { return d.kind; }

class Worker {
 public:
  Worker(int out, std::optional<std::string> init_failure) : out_(out), init_failure_(std::move(init_failure)) {}

  int loop(RequestQueue& queue) {
    for (;;) {
      auto item = queue.pop();
      if (!item) return finish(0);
      Response r = handle(*item);
      // Noted before the reply is written: a StreamBegin leaves its stream in pending_stream_, but
      // the stream phase may start only after its Ok has been sent.
      bool opens_stream = pending_stream_.has_value();
      auto written = write_response(out_, r);
      if (!written) {
        if (opens_stream) {
          // The stream has to go before finish() destroys the session it belongs to.
          pending_stream_.reset();
        } else {
          log::error(kLogTarget, "Protocol write failed: {}", written.error());
        }
        return finish(1);
      }
      if (opens_stream) {
        int code;
        {
          // The stream goes (and is reset) before the session can.
          engine::EngineStream stream = std::move(*pending_stream_);
          pending_stream_.reset();
          code = stream_phase(queue, stream);
        }
        if (code >= 0) return finish(code);
      }
    }
  }

 private:
  // Releases the session and model first, then closes the response pipe, so this close can't
  // signal end of output while the model is still held.
  int finish(int code) {
    session_.reset();
    ::close(out_);
    return code;
  }

  // Answers one request outside a stream. The samples travel in the frame beside the request, so
  // Run takes them from f rather than m. Requests that match no branch, such as Feed or Finalize,
  // get the final error and change nothing.
  Response handle(RequestFrame& f) {
    return std::visit(
        [&](auto& m) -> Response {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, req::Hello>) {
            return hello(m);
          } else if constexpr (std::is_same_v<T, req::Load>) {
            return load(m);
          } else if constexpr (std::is_same_v<T, req::Run>) {
            if (!session_) return resp::Error{"no model loaded"};
            auto t = session_->session.run(f.samples, m.options);
            if (!t) return convert(t.error());
            return resp::Transcript{std::move(*t)};
          } else if constexpr (std::is_same_v<T, req::StreamBegin>) {
            if (!session_) return resp::Error{"no model loaded"};
            auto s = session_->session.stream_begin(m.run, m.stream);
            if (!s) return convert(s.error());
            pending_stream_.emplace(std::move(*s));
            return resp::Ok{};
          } else {
            return resp::Error{"no active stream"};
          }
        },
        f.request);
  }

  Response hello(const req::Hello& m) {
    // A failed backend start doesn't end the process; it is kept and returned here, so the
    // supervisor receives the reason as a reply.
    if (init_failure_) return resp::Error{*init_failure_};
    // The nullopt means the list was not requested, which differs from an empty list, where no
    // devices were found.
    if (!m.list_devices) return resp::Hello{std::nullopt};
    std::vector<engine::DeviceInfo> devices;
    for (const auto& d : engine::list_devices()) devices.push_back(engine::to_device_info(d));
    return resp::Hello{std::move(devices)};
  }

  Response load(const req::Load& m) {
    // The old model is dropped before the new one loads, so the two never occupy memory together.
    // If loading then fails, the worker holds no model and Run answers "no model loaded".
    session_.reset();
    std::optional<engine::EngineDevice> device;
    // The two ways of naming a device differ in strictness. A key is matched against GPUs and
    // integrated GPUs, and a miss falls back to automatic selection with a warning. An index must
    // match exactly and be a CPU, GPU or integrated GPU, otherwise the load fails.
    if (m.device.kind == DeviceSelection::Kind::Key) {
      for (auto& d : engine::list_devices()) {
        if ((d.device_type == engine::DeviceType::Gpu || d.device_type == engine::DeviceType::Igpu) &&
            engine::to_device_info(d).key == m.device.key) {
          device = std::move(d);
          break;
        }
      }
      if (!device)
        log::warn(kLogTarget,
                  "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                  m.device.key);
    } else if (m.device.kind == DeviceSelection::Kind::Index) {
      for (auto& d : engine::list_devices()) {
        if (d.index && *d.index == m.device.index) {
          device = std::move(d);
          break;
        }
      }
      if (!device) return resp::Error{fmt::format("No compute device with index {} (see --list-devices)", m.device.index)};
      auto t = device->device_type;
      if (t != engine::DeviceType::Cpu && t != engine::DeviceType::Gpu && t != engine::DeviceType::Igpu)
        return resp::Error{fmt::format("Device index {} ({}) cannot host a model", m.device.index, kind_text(*device))};
    }
    engine::LoadParams params;
    params.backend = m.backend;
    params.device = std::move(device);
    params.skip_warmup = false;
    auto model = engine::EngineModel::load(m.path, params);
    if (!model) return resp::Error{"Failed to load model: " + model.error().display()};
    auto session = engine::EngineSession::create(*model);
    if (!session) return resp::Error{"Failed to create session: " + session.error().display()};
    engine::LoadedInfo info;
    auto dev = model->device();
    info.backend = model->backend_name();
    info.arch = model->arch();
    info.variant = model->variant();
    if (dev) {
      info.device = dev->description.empty() ? dev->name : dev->description;
      info.on_gpu = dev->device_type == engine::DeviceType::Gpu || dev->device_type == engine::DeviceType::Igpu;
    } else {
      info.device = "unknown";
      // Without a device the backend name decides: "CPU" in any letter case or an empty name gives
      // false, while a name such as "Vulkan" gives true.
      info.on_gpu = !info.backend.empty() && utils::to_lower_ascii(info.backend) != "cpu";
    }
    auto caps = model->capabilities();
    if (!caps) return resp::Error{"Failed to read model capabilities: " + caps.error().display()};
    info.capabilities = std::move(*caps);
    info.supports_initial_prompt = model->supports(0);
    info.supports_long_form = model->supports(2);
    info.supports_vocabulary = model->supports(7);
    // Stored last, so a failure in any earlier step leaves session_ empty. The info is copied into
    // the session and then moved into the reply.
    session_.emplace(Session{std::move(*model), std::move(*session), info});
    return resp::Loaded{std::move(info)};
  }

  // Returns -1 to go back to the normal loop, or the exit code.
  int stream_phase(RequestQueue& queue, engine::EngineStream& stream) {
    for (;;) {
      // Reads the same queue as the outer loop, so a Run or Load sent during a stream arrives
      // here; it gets an error and the stream carries on.
      auto item = queue.pop();
      if (!item) {
        stream.reset();
        // Going back is enough: the outer loop's next pop also returns nullopt and finishes with
        // exit code 0.
        return -1;
      }
      bool ends = false;
      Response r = std::visit(
          [&](auto& m) -> Response {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, req::Feed>) {
              auto u = stream.feed(item->samples);
              // A failed feed leaves ends false, so the stream stays open until Finalize or
              // StreamReset.
              if (!u) return convert(u.error());
              std::optional<engine::StreamText> text;
              // The text is fetched and sent just when this feed changed it; otherwise the reply
              // carries nullopt.
              if (u->committed_changed || u->tentative_changed) text = session_->session.stream_text();
              return resp::Fed{*u, std::move(text)};
            } else if constexpr (std::is_same_v<T, req::Finalize>) {
              // Set before finalizing, so the stream phase ends even when finalize fails.
              ends = true;
              auto u = stream.finalize();
              if (!u) return convert(u.error());
              std::optional<std::string> language;
              if (m.want_language) language = session_->session.transcript().language;
              return resp::Finalized{*u, session_->session.stream_text(), std::move(language)};
            } else if constexpr (std::is_same_v<T, req::StreamReset>) {
              ends = true;
              stream.reset();
              return resp::Ok{};
            } else {
              return resp::Error{"a stream is active; finalize or reset it first"};
            }
          },
          item->request);
      auto written = write_response(out_, r);
      if (!written) {
        log::error(kLogTarget, "Protocol write failed during stream: {}", written.error());
        stream.reset();
        return 1;
      }
      if (ends) {
        stream.reset();
        return -1;
      }
    }
  }

  int out_;
  std::optional<std::string> init_failure_;
  std::optional<Session> session_;
  std::optional<engine::EngineStream> pending_stream_;
};

}  // namespace

std::optional<log::Level> worker_log_level(const std::optional<std::string>& raw) {
  // An unset, invalid or unknown value falls back to Info instead of failing. Letter case is
  // ignored: "WARN" gives Warn, "OFF" gives nullopt and "verbose" gives Info.
  if (!raw || !utils::is_valid_utf8(*raw)) return log::Level::Info;
  std::string v = utils::to_lower_ascii(*raw);
  if (v == "off") return std::nullopt;
  if (v == "error") return log::Level::Error;
  if (v == "warn") return log::Level::Warn;
  if (v == "debug") return log::Level::Debug;
  if (v == "trace") return log::Level::Trace;
  return log::Level::Info;
}

int run_worker(int argc, char** argv) {
  // 1. Claim standard output for frames.
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // Frames use the duplicate, numbered 3 or higher and closed on exec. Descriptor 1 then points to
  // standard error, so a stray print from a library can't corrupt the frame stream.
  if (out < 0 || ::dup2(2, 1) < 0) {
    // Saved first, because formatting and writing the message may change errno.
    int err = errno;
    write_stderr(fmt::format("transcribe worker: failed to claim stdout: {} (os error {})\n", std::strerror(err), err));
    return 2;
  }
  // A closed response pipe is a write error (exit 1), not a fatal signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The worker ends when the program closes its input (or kills it). A
  // termination signal sent to the program's whole process group (Ctrl+C in
  // a terminal, the end of a desktop session) must not cut short the
  // transcription the program's orderly end still waits for.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // 2. The worker logger.
  std::optional<log::Level> level = worker_log_level(utils::env_raw(kLogVariable));
  install_worker_logger(level);
  // 3. The request reader.
  auto queue = std::make_shared<RequestQueue>();
  try {
    // Started before the back ends, so closing the input ends the process even during a slow
    // initialization. The thread is detached because it never returns, and it shares ownership of
    // the queue.
    std::thread reader(read_requests, queue);
    pthread_setname_np(reader.native_handle(), "tx-worker-in");
    reader.detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "Failed to start the request reader: {}", e.what());
    return 2;
  }
  // 4. The engine's own messages become log records.
  (void)engine::install_log_bridge();
  // 5. Back ends.
  bool cpu_only = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--cpu-only") cpu_only = true;
  std::optional<std::string> init_failure;
  auto init = cpu_only ? engine::init_backends_with() : engine::init_backends_default();
  if (!init) init_failure = fmt::format("Failed to initialize {} backends: {}", kEngineName, init.error().display());
  // 6.
  if (level && *level >= log::Level::Debug)
    log::debug(kLogTarget, "{} allowed backends: {:#x}", kEngineName, engine::allowed_backends());
  // 7.
  Worker worker(out, std::move(init_failure));
  const int status = worker.loop(*queue);
  // Flushes all C streams, since _Exit does not; a normal return would run static destructors
  // while the reader may still be blocked on input.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace velto::worker
