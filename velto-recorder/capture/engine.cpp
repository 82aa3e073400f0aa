/*
 * Opens a capture device on a thread of its own, which keeps the stream and watches it until
 * close, and starts a second thread that delivers the audio. Opening hands the result over through
 * a channel, guarded by a handshake so that a late stream is released rather than lost. Afterwards
 * the recorder's start and stop talk to the delivery thread by command, while failures from any
 * side are stored in the shared state, where the device thread finds them and releases the stream.
 * Close tells both threads to exit, waits a bounded time for each, and joins or detaches them.
 */
#include "velto-recorder/capture/engine.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "velto-recorder/backend/permission.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"
#include "velto-recorder/capture/delivery.hpp"
#include "velto-recorder/capture/ring.hpp"
#include "velto-recorder/capture/transport.hpp"

namespace velto::recorder {

namespace {

// Thread names: the full name is what logs show; the operating system gets a
// shortened one (at most 15 bytes).
struct ThreadName {
  std::string_view full;
  // Captured by the new thread as a bare pointer, so it must point to storage that outlives the
  // spawning call, such as a literal.
  const char* os;
};
constexpr ThreadName kDeviceThread{"velto-recorder-device", "vrec-device"};
constexpr ThreadName kDeliveryThread{"velto-recorder-delivery", "vrec-delivery"};
constexpr ThreadName kNotifyThread{"velto-recorder-notify", "vrec-notify"};

template <class F>
std::expected<std::thread, std::string> spawn_named(ThreadName name, F&& body) {
  try {
    std::thread t([os = name.os, body = std::forward<F>(body)]() mutable {
      // Also set inside the thread, because the body may start before the spawner gets to its own
      // call.
      pthread_setname_np(pthread_self(), os);
      body();
    });
    // Also named from here, so the name is in place when the spawner goes on.
    pthread_setname_np(t.native_handle(), name.os);
    return t;
  } catch (const std::system_error& e) {
    // The thread did not start. The body and all it captured are destroyed, so channel ends held
    // by it disconnect.
    return std::unexpected(std::string(e.what()));
  }
}

[[noreturn]] void internal_fault(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::string elapsed_text(Duration d) { return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1e6); }

// Everything of a successful open except the stream, which stays on the
// device thread.
struct OpenedParts {
  StreamDescription stream;
  CaptureResampler pipeline;
  Duration pause_ack_bound{};
  RingConsumer ring;
  std::uint16_t ring_channels = 1;
  std::uint32_t device_rate = 0;
  std::uint32_t output_rate = 0;
};

// What the device thread sends back once: the error, or the parts the opener needs to build the
// delivery side.
struct OpenResult {
  std::variant<RecorderError, OpenedParts> value;
};

// Settles the race between an open that times out and a platform call that completes at the same
// moment. Whichever side takes the mutex first moves the state away from Pending, and the other
// side acts on what it finds.
struct Handshake {
  enum class State : std::uint8_t { Pending = 0, Delivered = 1, Abandoned = 2 };
  std::mutex mu;
  State state = State::Pending;
};

struct Opened {
  std::unique_ptr<CaptureStream> stream;
  OpenedParts parts;
};

// Runs on the device thread and may block inside the platform for as long as that takes. The
// checks go from cheap to costly, and the stream is built last, so an earlier error leaves no
// stream to release.
std::expected<Opened, RecorderError> open_stream(CaptureBackend& backend, const CaptureConfig& config,
                                                 const std::shared_ptr<EngineShared>& shared,
                                                 const Channel<DeviceCommand>::Sender& error_tx,
                                                 const CaptureTimings& timings) {
  auto device = backend.open_device(config.device);
  if (!device) return std::unexpected(RecorderError::from_backend(device.error(), std::nullopt));
  shared->set_device((*device)->info());
  // Backends that can tell about consent in advance are asked before a stream is built. For the
  // others, classify_failure asks once the device turns out to be unavailable.
  if (backend.consent_preflight() && backend.microphone_consent() == MicrophoneConsent::Denied)
    return std::unexpected(permission::add_desktop_access_hint(make_error(*shared, RecorderErrorKind::PermissionDenied)));
  const auto format = (*device)->format();
  // Either value being zero would give a ring of zero slots further down.
  if (format.channels == 0 || format.sample_rate == 0) {
    auto e = make_error(*shared, RecorderErrorKind::Backend);
    e.set_context(fmt::format("the device reports {} channels at {} Hz", format.channels, format.sample_rate));
    return std::unexpected(std::move(e));
  }
  // The width of the ring and of the resampler, not of the device: the data callback gets both the
  // channel mode and the device's channel count, and writes to a ring sized for the reduced
  // frames.
  std::uint16_t out_channels = 1;
  switch (config.channels.kind) {
    case ChannelMode::Kind::All: out_channels = format.channels; break;
    case ChannelMode::Kind::Average: out_channels = 1; break;
    case ChannelMode::Kind::Single:
      // Channels count from 0, so a device with two of them accepts 0 and 1 and refuses 2.
      if (config.channels.index >= format.channels) {
        auto e = make_error(*shared, RecorderErrorKind::InvalidChannel);
        e.set_context(fmt::format("channel {} requested; the device has {} (numbered from 0)", config.channels.index,
                                  format.channels));
        return std::unexpected(std::move(e));
      }
      out_channels = 1;
      break;
  }
  const std::uint32_t out_rate = config.sample_rate.value_or(format.sample_rate);
  // The default chunk is 10 ms, rounded to the nearest frame: 44100 Hz gives 441, and 22050 Hz
  // gives 221 for 220.5. Adding in 64 bits rules out overflow.
  std::uint64_t fpc = config.frames_per_chunk.value_or((static_cast<std::uint64_t>(out_rate) + 50) / 100);
  // Output rates below 50 Hz round down to 0 above, and a chunk needs at least one frame.
  if (fpc == 0) fpc = 1;
  // A chunk may last ten seconds at most: at 48000 Hz, 480000 frames pass and 480001 are refused.
  // The 64-bit factor keeps the product from wrapping.
  if (fpc > 10ull * out_rate) {
    auto e = make_error(*shared, RecorderErrorKind::UnsupportedFormat);
    e.set_context(fmt::format("frames_per_chunk {} is more than {} s at {} Hz", fpc, 10, out_rate));
    return std::unexpected(std::move(e));
  }
  auto pipeline = CaptureResampler::create(format.sample_rate, out_rate, fpc, out_channels);
  if (!pipeline) {
    auto e = make_error(*shared, RecorderErrorKind::UnsupportedFormat);
    e.set_context(fmt::format("cannot resample {} Hz to {} Hz: {}", format.sample_rate, out_rate, pipeline.error().message));
    return std::unexpected(std::move(e));
  }
  // Room for two seconds at the device rate, 192000 slots for 48000 Hz and two channels. That is
  // how long the delivery thread can fall behind before the ring is full.
  auto [producer, consumer] =
      make_capture_ring(static_cast<std::size_t>(format.sample_rate) * out_channels * 2);
  auto data = std::make_unique<transport::EngineDataCallback>(config.channels, std::move(producer), shared, format.channels);
  auto error = std::make_unique<transport::EngineErrorCallback>(error_tx, shared);
  const auto t0 = shared->clocks.clock->now();
  // Copied before the device object is released, since both the error path and the stream
  // description need it.
  InputDevice info = (*device)->info();
  auto stream = (*device)->build_and_start(std::move(data), std::move(error));
  // Released whether or not the build succeeded; from here on only the stream is kept.
  device->reset();
  if (!stream) return std::unexpected(RecorderError::from_backend(stream.error(), info));
  const auto now = shared->clocks.clock->now();
  shared->set_stream_started_at(now);
  log::debug(kEngineLogTarget, "stream built and started in {}", elapsed_text(std::chrono::duration_cast<Duration>(now - t0)));

  Opened out{std::move(*stream),
             OpenedParts{StreamDescription{std::move(info), format.sample_rate, format.channels, out_rate, out_channels, fpc},
                         std::move(*pipeline), timings.pause_ack_bound, std::move(consumer), out_channels,
                         format.sample_rate, out_rate}};
  return out;
}

// Does nothing on an empty slot, so calling it again after a failure already released the stream
// is harmless. The reset runs the stream's destructor, which can block in the platform, hence the
// timing.
void release_stream(std::unique_ptr<CaptureStream>& slot, utils::Clock& clock) {
  if (!slot) return;
  const auto t0 = clock.now();
  slot.reset();
  log::debug(kEngineLogTarget, "stream released in {}", elapsed_text(std::chrono::duration_cast<Duration>(clock.now() - t0)));
}

// The handler gets a detached thread of its own, so it may block or close the recorder. On the
// device thread, close would wait for the very thread it runs on. If no thread can be spawned, the
// handler is not called and only the log tells of the failure.
void spawn_failure_notifier(FailureHandler handler, RecorderError error) {
  auto t = spawn_named(kNotifyThread, [handler = std::move(handler), error = std::move(error)]() mutable {
    handler(std::move(error));
  });
  if (!t) {
    log::error(kEngineLogTarget, "cannot spawn the failure notification thread: {}", t.error());
    return;
  }
  t->detach();
}

// Failures that come from the device, the platform or the user's permissions are warnings; the
// rest, such as Processing and SinkStalled, are logged as errors.
bool warn_level(RecorderErrorKind k) {
  switch (k) {
    case RecorderErrorKind::PermissionDenied: case RecorderErrorKind::NoAudio: case RecorderErrorKind::DeviceLost:
    case RecorderErrorKind::StreamInvalidated: case RecorderErrorKind::Stalled: case RecorderErrorKind::Backend:
      return true;
    default:
      return false;
  }
}

void record_with_context(EngineShared& shared, RecorderErrorKind kind, std::string context) {
  auto e = make_error(shared, kind);
  e.set_context(context);
  record_failure(shared, std::move(e));
}

// The device thread's main loop: it waits for commands up to one tick, then checks callbacks,
// delivery progress and the stream. After a failure it releases the stream and notifies the
// observer, but keeps looping without a stream until Close arrives. The checks measure boot time,
// while the wait runs on the monotonic clock; that difference is what makes a system sleep
// visible.
void supervise(CaptureBackend& backend, std::unique_ptr<CaptureStream> stream, std::shared_ptr<EngineShared> shared_ptr,
               Channel<DeviceCommand>::Receiver& rx, const CaptureTimings& t, FailureHandler observer) {
  EngineShared& shared = *shared_ptr;
  BootClock& boot = *shared.clocks.boot;
  utils::Clock& clock = *shared.clocks.clock;
  auto started = boot.now();
  auto last_callback = started;
  auto last_delivery = started;
  std::uint64_t seen_callbacks = 0, seen_heartbeat = 0;
  bool idle_gap_noted = false;
  // Without this, the first pass would measure its gap from whatever the tick held before the
  // stream ran.
  shared.set_watchdog_tick(started);

  // Takes effect once: it needs a stream and leaves none behind. The stream is released before the
  // observer is told, so the handler does not run while the device is still held.
  auto failure_path = [&] {
    auto f = shared.failure();
    if (!stream || !f) return;
    if (warn_level(f->kind()))
      log::warn(kEngineLogTarget, "recorder failed: {}", f->to_string());
    else
      log::error(kEngineLogTarget, "recorder failed: {}", f->to_string());
    release_stream(stream, clock);
    if (observer) {
      spawn_failure_notifier(std::move(observer), std::move(*f));
      // A moved-from handler is not sure to be empty, so it is cleared to keep the exception path
      // below from notifying a second time.
      observer = nullptr;
    }
  };

  auto checks = [&] {
    const auto now = boot.now();
    const auto tick = shared.watchdog_tick();
    // Time since the previous pass. Normally about one tick; far more means that the process did
    // not run in between.
    const auto gap = now - tick;
    bool suspended_in_recording = false;
    if (gap >= t.callback_gap_bound) {
      const auto rs = shared.recording_started_at();
      // The recording was already running at the last pass, so the whole gap lies inside it and
      // audio is missing. A recording started after that pass, for example just after waking, is
      // not blamed for the sleep.
      if (rs && *rs <= tick) {
        record_with_context(shared, RecorderErrorKind::Stalled,
                            fmt::format("the process was suspended for {} s during a recording (system sleep?), so the "
                                        "audio has a gap (bound {} s)",
                                        secs1(gap), secs1(t.callback_gap_bound)));
        suspended_in_recording = true;
      } else {
        log::info(kWatchdogLogTarget, "the process was suspended for {} s while idle (system sleep?)", secs1(gap));
        // Shifts the reference times so that the sleep does not count as silence. With the last
        // callback at 100 s, the last pass at 101 s and this one at 161 s, the gap is 60 s; the
        // callback moves to 160 s and only 1 s of silence remains.
        started += gap;
        last_callback += gap;
        last_delivery += gap;
      }
    }
    shared.set_watchdog_tick(now);
    const auto callbacks = shared.callbacks.load(std::memory_order_relaxed);
    // The callback itself leaves only a count. Its time is taken from the pass that notices the
    // change, so it is exact to about one tick.
    if (callbacks != seen_callbacks) {
      if (idle_gap_noted) log::debug(kWatchdogLogTarget, "audio callbacks resumed after {} s", secs1(now - last_callback));
      idle_gap_noted = false;
      last_callback = now;
      seen_callbacks = callbacks;
    }
    const auto heartbeat = shared.delivery_heartbeat.load(std::memory_order_relaxed);
    if (heartbeat != seen_heartbeat) last_delivery = now;
    if (!suspended_in_recording) {
      bool recorded = false;
      const auto rs = shared.recording_started_at();
      // Until the first callback only the bound for first audio applies, with or without a
      // recording.
      if (callbacks == 0) {
        if (now - started >= t.first_audio_bound) {
          record_with_context(shared, RecorderErrorKind::NoAudio,
                              fmt::format("no audio {} s after the stream started (bound {} s)", secs1(now - started),
                                          secs1(t.first_audio_bound)));
          recorded = true;
        }
      } else if (!rs) {
        // Silence while idle is no failure, as nothing is lost. The flag limits the message to one
        // per gap and is cleared when callbacks resume.
        if (now - last_callback >= t.callback_gap_bound && !idle_gap_noted) {
          idle_gap_noted = true;
          log::debug(kWatchdogLogTarget,
                     "no audio callbacks for {} s while idle (system sleep?); not a failure unless it lasts into a "
                     "recording",
                     secs1(now - last_callback));
        }
      } else {
        // Counts from the later of the two times, so silence from before the recording is not held
        // against it: with the last callback at 10 s and a start at 50 s, the count begins at 50
        // s.
        const auto ref = std::max(*rs, last_callback);
        if (now - ref >= t.callback_gap_bound) {
          record_with_context(shared, RecorderErrorKind::Stalled,
                              fmt::format("no audio callback for {} s during a recording, after {} callbacks (bound {} s)",
                                          secs1(now - ref), callbacks, secs1(t.callback_gap_bound)));
          recorded = true;
        }
      }
      // Skipped when this pass already recorded a failure, so that one cause does not produce two.
      // An idle delivery thread still raises its heartbeat every few milliseconds; a heartbeat
      // that stands still means it is held up, typically inside the sink.
      if (!recorded && now - last_delivery >= t.delivery_progress_bound) {
        record_with_context(shared, RecorderErrorKind::SinkStalled,
                            fmt::format("the delivery thread made no progress for {} s (bound {} s)",
                                        secs1(now - last_delivery), secs1(t.delivery_progress_bound)));
      }
    }
    if (stream && !shared.has_failure()) {
      if (auto c = stream->check(); !c)
        record_failure(shared, CaptureEngine::classify_failure(backend, shared, c.error()));
    }
    seen_heartbeat = heartbeat;
  };

  try {
    for (;;) {
      // Failures stored by the delivery thread or by a caller's start or stop are picked up here,
      // at the latest one tick after they were stored.
      if (shared.has_failure()) failure_path();
      auto r = rx.recv_timeout(clock, t.watchdog_tick);
      if (!r.value && r.disconnected) break;
      if (r.value) {
        auto& v = r.value->value;
        if (std::holds_alternative<DeviceCommand::Close>(v)) break;
        if (auto* se = std::get_if<DeviceCommand::StreamError>(&v)) {
          // Errors that arrive after the stream was released are ignored. The jump back to the top
          // then acts on the stored failure without running the checks first.
          if (stream) record_failure(shared, CaptureEngine::classify_failure(backend, shared, se->error));
          continue;
        }
        if (auto* ra = std::get_if<DeviceCommand::RecordingActive>(&v)) {
          if (stream) stream->set_recording_active(ra->active);
        }
      }
      // Reached after a plain timeout and also after a recording-active command, so a busy command
      // queue does not hold back the watchdog.
      if (stream && !shared.has_failure()) checks();
    }
    release_stream(stream, clock);
  } catch (...) {
    std::string message = "non-string panic payload";
    try {
      // Rethrown only to get at the message, which a catch-all handler cannot read.
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    // Must be read before the new failure is stored, since afterwards it would always be false.
    const bool first = !shared.has_failure();
    auto e = make_error(shared, RecorderErrorKind::Processing);
    e.set_context(fmt::format("the device thread panicked: {}", message));
    auto stored = record_failure(shared, std::move(e));
    // Silent only if an earlier failure was stored and the stream is already gone, because
    // failure_path has then logged that failure.
    if (first || stream) log::error(kEngineLogTarget, "recorder failed: {}", stored.to_string());
    try {
      release_stream(stream, clock);
    } catch (...) {
      stream.release();  // leaked: its destructor already failed
      log::error(kEngineLogTarget, "releasing the stream panicked");
    }
    // Still set only if failure_path has not handed it over, so the observer hears of one failure
    // at most.
    if (observer) spawn_failure_notifier(std::move(observer), std::move(stored));
  }
}

struct DeviceThreadArgs {
  std::shared_ptr<CaptureBackend> backend;
  CaptureConfig config;
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<Handshake> handshake;
  Channel<OpenResult>::Sender open_tx;
  Channel<DeviceCommand>::Receiver commands;
  Channel<DeviceCommand>::Sender error_tx;
  CaptureTimings timings;
  // Nothing is ever sent on it. It disconnects when the arguments are destroyed at the end of the
  // thread, and Recorder::close waits for that.
  Channel<std::monostate>::Sender exit;
  FailureHandler handler;
};

void device_thread_main(DeviceThreadArgs a) {
  auto opened = open_stream(*a.backend, a.config, a.shared, a.error_tx, a.timings);
  // The opening copy is no longer needed; the error callback was given a sender when the stream
  // was built.
  a.error_tx.reset();
  // Held across both the state change and the send, so an opener that reads Delivered under this
  // mutex knows the result is already in the channel.
  std::unique_lock lk(a.handshake->mu);
  if (!opened) {
    a.handshake->state = Handshake::State::Delivered;
    (void)a.open_tx.send(OpenResult{std::move(opened.error())});
    return;
  }
  // The opener has given up and nobody else knows of this stream, so it must be released here. The
  // mutex is let go first, because the release can take long.
  if (a.handshake->state == Handshake::State::Abandoned) {
    lk.unlock();
    log::warn(kEngineLogTarget, "the platform finished opening a stream after open timed out; releasing it");
    release_stream(opened->stream, *a.shared->clocks.clock);
    log::debug(kEngineLogTarget, "released the late-opened stream");
    return;
  }
  a.handshake->state = Handshake::State::Delivered;
  (void)a.open_tx.send(OpenResult{std::move(opened->parts)});
  lk.unlock();
  a.open_tx.reset();
  // The stream stays on this thread, while the other parts have gone to the opener.
  supervise(*a.backend, std::move(opened->stream), a.shared, a.commands, a.timings, std::move(a.handler));
}

}  // namespace

// ---- CaptureEngine -------------------------------------------------------------------

RecorderError CaptureEngine::classify_failure(CaptureBackend& backend, EngineShared& shared,
                                              const CaptureBackendError& error) {
  // Failures without a more exact match below stay Backend and carry the platform's message as
  // context.
  RecorderErrorKind kind = RecorderErrorKind::Backend;
  bool hint = false;
  switch (error.kind) {
    case CaptureBackendErrorKind::StreamInvalidated:
    case CaptureBackendErrorKind::DeviceChanged:
      kind = RecorderErrorKind::StreamInvalidated;
      break;
    case CaptureBackendErrorKind::PermissionDenied:
      kind = RecorderErrorKind::PermissionDenied;
      hint = true;
      break;
    case CaptureBackendErrorKind::DeviceUnavailable:
      // A withdrawn permission can look like a missing device. Backends without an advance check
      // are asked about consent now, so that the user is told the real cause.
      if (!backend.consent_preflight() && backend.microphone_consent() == MicrophoneConsent::Denied) {
        kind = RecorderErrorKind::PermissionDenied;
        hint = true;
      } else {
        kind = RecorderErrorKind::DeviceLost;
      }
      break;
    default:
      break;
  }
  auto e = make_error(shared, kind);
  e.set_context(error.message);
  if (hint) e = permission::add_desktop_access_hint(std::move(e));
  return e;
}

// Repeats the watchdog's sleep test on the caller's thread. Right after waking, a stop can come
// before the next watchdog pass, and the recording would otherwise be reported as complete despite
// its gap.
void CaptureEngine::check_stall_on_stop(EngineShared& shared, const CaptureTimings& timings) {
  if (shared.has_failure()) return;
  const auto tick = shared.watchdog_tick();
  auto gap = shared.clocks.boot->now() - tick;
  if (gap < Duration::zero()) gap = Duration::zero();
  const auto rs = shared.recording_started_at();
  if (rs && gap >= timings.callback_gap_bound && *rs <= tick) {
    record_with_context(shared, RecorderErrorKind::Stalled,
                        fmt::format("the process was suspended for {} s during a recording (system sleep?), so the "
                                    "audio has a gap (bound {} s)",
                                    secs1(gap), secs1(timings.callback_gap_bound)));
  }
}

std::expected<std::unique_ptr<Recorder>, RecorderError> CaptureEngine::open(std::shared_ptr<CaptureBackend> backend,
                                                                           CaptureConfig config, CaptureTimings timings,
                                                                           FailureHandler handler, EngineClocks clocks) {
  utils::Clock& clock = *clocks.clock;
  const auto t_open = clock.now();
  // With equal or reversed bounds, stop could give up before the delivery thread had reported its
  // own pause timeout. This is a mistake in the caller's program, so it aborts rather than
  // returning an error.
  if (!(timings.pause_ack_bound < timings.stop_deadline))
    internal_fault("stop's deadline must exceed the pause-acknowledgement bound");
  // Checked before any thread or channel exists, so a refusal needs no cleanup.
  if (auto v = config.validate(); !v) return std::unexpected(v.error());

  auto [device_tx, device_rx] = Channel<DeviceCommand>::make();
  auto shared = std::make_shared<EngineShared>(device_tx, clocks);
  auto [open_tx, open_rx] = Channel<OpenResult>::make();
  auto handshake = std::make_shared<Handshake>();
  auto [device_exit_tx, device_exit_rx] = Channel<std::monostate>::make();
  // Read now, because the configuration is moved to the device thread below.
  const bool airpods = config.airpods_mode;

  DeviceThreadArgs args{backend,  std::move(config), shared,  handshake, std::move(open_tx), std::move(device_rx),
                        device_tx, timings,          std::move(device_exit_tx), std::move(handler)};
  auto device_thread = spawn_named(kDeviceThread, [args = std::move(args)]() mutable { device_thread_main(std::move(args)); });
  if (!device_thread) {
    RecorderError e(RecorderErrorKind::Backend);
    e.set_context("cannot spawn a thread: " + device_thread.error());
    return std::unexpected(std::move(e));
  }
  log::debug(kEngineLogTarget, "started {}", kDeviceThread.full);

  // The platform call cannot be interrupted, so the bound limits only this wait and not the
  // opening itself.
  auto r = open_rx.recv_timeout(clock, timings.open_timeout);
  std::optional<OpenResult> result;
  if (r.value) {
    result = std::move(r.value);
  } else if (r.disconnected) {
    auto e = make_error(*shared, RecorderErrorKind::Processing);
    e.set_context("the device thread exited during open");
    result = OpenResult{std::move(e)};
  } else {
    // Timed out, but the result may have crossed with the timeout; the handshake decides which
    // side was first.
    std::unique_lock lk(handshake->mu);
    if (handshake->state == Handshake::State::Delivered) {
      lk.unlock();
      // Does not wait in practice: the state became Delivered under the mutex that also covered
      // the send.
      auto late = open_rx.recv();
      if (late.value) {
        result = std::move(late.value);
      } else {
        auto e = make_error(*shared, RecorderErrorKind::Processing);
        e.set_context("the device thread exited during open");
        result = OpenResult{std::move(e)};
      }
    } else {
      // From now on the device thread releases whatever it opens. It holds its own references to
      // everything it uses, so it can outlive this call once detached.
      handshake->state = Handshake::State::Abandoned;
      lk.unlock();
      auto e = make_error(*shared, RecorderErrorKind::OpenTimedOut);
      e.set_context(fmt::format("no result within {} s", secs1(timings.open_timeout)));
      log::warn(kEngineLogTarget,
                "{}; the opening thread is detached and will release the stream if the platform call ever completes",
                e.to_string());
      device_thread->detach();
      return std::unexpected(std::move(e));
    }
  }

  if (auto* err = std::get_if<RecorderError>(&result->value)) {
    // An open that failed leaves the thread nothing to do but return, so this join is short.
    if (device_thread->joinable()) device_thread->join();
    log::warn(kEngineLogTarget, "open failed: {}", err->to_string());
    return std::unexpected(std::move(*err));
  }
  auto& parts = std::get<OpenedParts>(result->value);

  auto [delivery_tx, delivery_rx] = Channel<DeliveryCommand>::make();
  auto [delivery_exit_tx, delivery_exit_rx] = Channel<std::monostate>::make();
  const StreamDescription description = parts.stream;
  // Filled by position, so the order must follow the fields of DeliveryInputs. The two rates at
  // the end have the same type, and swapping them would still compile.
  delivery::DeliveryInputs inputs{std::move(delivery_rx), std::move(delivery_exit_tx), std::move(parts.pipeline),
                                  parts.pause_ack_bound,   std::move(parts.ring),       parts.ring_channels,
                                  parts.device_rate,       parts.output_rate,           shared};
  auto delivery_thread = spawn_named(kDeliveryThread, [inputs = std::move(inputs)]() mutable {
    delivery::delivery_thread_main(std::move(inputs));
  });
  if (!delivery_thread) {
    (void)device_tx.send(DeviceCommand{DeviceCommand::Close{}});
    RecorderError e = make_error(*shared, RecorderErrorKind::Backend);
    e.set_context("cannot spawn a thread: " + delivery_thread.error());
    // Detached rather than joined, as releasing the stream can take long. The Close sent above
    // makes the thread do it.
    device_thread->detach();
    return std::unexpected(std::move(e));
  }
  log::debug(kEngineLogTarget, "started {}", kDeliveryThread.full);
  log::info(kEngineLogTarget, "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks",
            description.device.name, description.device.backend,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t_open).count(), description.device_rate,
            description.device_channels, description.output_rate, description.output_channels,
            description.frames_per_chunk);

  std::unique_ptr<Recorder> rec(new Recorder());
  rec->delivery_tx_ = std::move(delivery_tx);
  rec->stream_ = description;
  rec->timings_ = timings;
  rec->shared_ = shared;
  rec->backend_ = std::move(backend);
  // Lets stop and close recognise a call made from inside the sink, which runs on that thread.
  rec->delivery_thread_id_ = delivery_thread->get_id();
  rec->airpods_mode_ = airpods;
  rec->threads_.emplace(Recorder::EngineThreads{std::move(device_exit_rx), std::move(delivery_exit_rx), device_tx,
                                                std::move(*device_thread), std::move(*delivery_thread)});
  return rec;
}

// ---- Recorder ----------------------------------------------------------------------

std::expected<std::unique_ptr<Recorder>, RecorderError> Recorder::open(CaptureConfig config, FailureHandler handler) {
  return open_with(WasapiBackend::shared(), std::move(config), std::move(handler), CaptureTimings{},
                   EngineClocks::real());
}

std::expected<std::unique_ptr<Recorder>, RecorderError> Recorder::open_with(std::shared_ptr<CaptureBackend> backend,
                                                                           CaptureConfig config, FailureHandler handler,
                                                                           CaptureTimings timings, EngineClocks clocks) {
  return CaptureEngine::open(std::move(backend), std::move(config), timings, std::move(handler), std::move(clocks));
}

// Every error hands the sink back to the caller. The state lock is held throughout, so two starts
// cannot both find the recorder idle. A recorder that is still stopping also answers
// AlreadyRecording.
std::expected<void, Recorder::StartError> Recorder::start(std::unique_ptr<RecordingSink> sink) {
  std::lock_guard lk(state_mu_);
  if (state_ != State::Idle) return std::unexpected(StartError{RecorderError(RecorderErrorKind::AlreadyRecording), std::move(sink)});
  if (auto f = shared_->failure()) return std::unexpected(StartError{std::move(*f), std::move(sink)});
  if (backend_->consent_preflight() && backend_->microphone_consent() == MicrophoneConsent::Denied) {
    auto e = permission::add_desktop_access_hint(make_error(*shared_, RecorderErrorKind::PermissionDenied));
    // Stored as the engine's failure, so this denial ends the use of the recorder: later starts
    // fail, and the device thread releases the stream.
    return std::unexpected(StartError{record_failure(*shared_, std::move(e)), std::move(sink)});
  }
  // Xruns count from here, not from when the delivery thread takes the
  // command: the device may report one in between.
  shared_->xruns.store(0, std::memory_order_relaxed);
  // A command comes back only if the receiver is gone, which means the delivery thread has ended;
  // the sink is then taken out of the returned command.
  auto back = delivery_tx_.send(DeliveryCommand{DeliveryCommand::Start{std::move(sink), shared_->clocks.clock->now()}});
  if (back) {
    auto& start = std::get<DeliveryCommand::Start>(back->value);
    auto e = make_error(*shared_, RecorderErrorKind::Processing);
    e.set_context("the delivery thread exited");
    return std::unexpected(StartError{record_failure(*shared_, std::move(e)), std::move(start.sink)});
  }
  state_ = State::Recording;
  // Boot time, because the watchdog compares it with its own ticks, which are boot time too.
  shared_->set_recording_started_at(shared_->clocks.boot->now());
  if (airpods_mode_) (void)shared_->commands.send(DeviceCommand{DeviceCommand::RecordingActive{true}});
  return {};
}

std::expected<StopReport, RecorderError> Recorder::stop() {
  // The delivery thread would wait here for a reply that only it can send, until the deadline ran
  // out.
  if (std::this_thread::get_id() == delivery_thread_id_) {
    log::warn(kEngineLogTarget, "stop called from inside the sink; the recording continues");
    return std::unexpected(RecorderError(RecorderErrorKind::StopFromSink));
  }
  {
    // The lock covers only the change of state and not the long wait below, so a second stop
    // meanwhile fails at once with NotRecording instead of blocking.
    std::lock_guard lk(state_mu_);
    if (state_ != State::Recording) return std::unexpected(RecorderError(RecorderErrorKind::NotRecording));
    state_ = State::Stopping;
  }
  // Done before the command is sent, so that the delivery thread finds the failure and puts it in
  // the report.
  CaptureEngine::check_stall_on_stop(*shared_, timings_);
  std::expected<StopReport, RecorderError> result = std::unexpected(RecorderError(RecorderErrorKind::Processing));
  auto delivery_exited = [&] {
    auto e = make_error(*shared_, RecorderErrorKind::Processing);
    e.set_context("the delivery thread exited");
    return record_failure(*shared_, std::move(e));
  };
  auto stored = shared_->failure();
  // The delivery thread is known to be stuck, so waiting for its reply would only use up the
  // deadline. After other failures it is still asked, because its report returns the sink.
  if (stored && stored->kind() == RecorderErrorKind::SinkStalled) {
    result = std::unexpected(std::move(*stored));
  } else {
    auto [reply_tx, reply_rx] = Channel<StopReport>::make();
    auto back = delivery_tx_.send(DeliveryCommand{DeliveryCommand::Stop{std::move(reply_tx)}});
    if (back) {
      back.reset();
      result = std::unexpected(delivery_exited());
    } else {
      auto r = reply_rx.recv_timeout(*shared_->clocks.clock, timings_.stop_deadline);
      if (r.value) {
        result = std::move(*r.value);
      } else if (r.disconnected) {
        if (auto f = shared_->failure())
          result = std::unexpected(std::move(*f));
        else
          result = std::unexpected(delivery_exited());
      } else {
        auto e = make_error(*shared_, RecorderErrorKind::SinkStalled);
        e.set_context(fmt::format("stop did not complete within {} s", secs1(timings_.stop_deadline)));
        const std::string text = e.to_string();
        auto first = record_failure(*shared_, std::move(e));
        // The error that comes back may be an earlier one of another kind. The caller gets that
        // one, so the missed deadline is logged here.
        if (first.kind() != RecorderErrorKind::SinkStalled) log::error(kEngineLogTarget, "recording lost: {}", text);
        result = std::unexpected(std::move(first));
      }
    }
  }
  if (airpods_mode_) (void)shared_->commands.send(DeviceCommand{DeviceCommand::RecordingActive{false}});
  // Cleared before the state becomes Idle. In the other order, a start on another thread could set
  // its own time and have it wiped here.
  shared_->set_recording_started_at(std::nullopt);
  {
    std::lock_guard lk(state_mu_);
    state_ = State::Idle;
  }
  return result;
}

std::expected<void, RecorderError> Recorder::close() {
  std::optional<EngineThreads> t;
  {
    // Only the first caller takes the threads; later calls, the destructor's included, find
    // nothing and return success.
    std::lock_guard lk(threads_mu_);
    t = std::move(threads_);
    // Moving from an optional leaves it holding a moved-from value, so it must be emptied
    // explicitly.
    threads_.reset();
  }
  if (!t) return {};
  (void)delivery_tx_.send(DeliveryCommand{DeliveryCommand::Close{}});
  (void)t->device_tx.send(DeviceCommand{DeviceCommand::Close{}});
  // Both threads have their Close by now, so they wind down side by side while this call waits for
  // one after the other.
  utils::Clock& clock = *shared_->clocks.clock;
  std::optional<RecorderError> failure;
  auto r = t->device_exit.recv_timeout(clock, timings_.device_release_bound);
  // As nothing is sent on this channel, an answer in time means a disconnect: the thread is at its
  // end and the join is brief.
  if (!r.timed_out) {
    if (t->device_thread.joinable()) t->device_thread.join();
  } else {
    auto e = make_error(*shared_, RecorderErrorKind::CloseTimedOut);
    e.set_context(fmt::format("the platform did not release the stream within {} s", secs1(timings_.device_release_bound)));
    log::warn(kEngineLogTarget, "{}; the device thread is detached and the stream may stay open until the process exits",
              e.to_string());
    t->device_thread.detach();
    failure = std::move(e);
  }
  // A thread cannot join itself, so a close from the sink lets go of it; the thread ends once the
  // sink has returned and the Close command is read.
  if (std::this_thread::get_id() == delivery_thread_id_) {
    log::debug(kEngineLogTarget, "closed from inside the sink; the delivery thread exits after it returns");
    t->delivery_thread.detach();
  } else {
    auto d = t->delivery_exit.recv_timeout(clock, timings_.delivery_exit_bound);
    if (!d.timed_out) {
      if (t->delivery_thread.joinable()) t->delivery_thread.join();
    } else {
      // Only logged, not returned: a sink that does not return does not make close fail, unlike a
      // stream that was not released.
      log::warn(kEngineLogTarget, "the delivery thread is still inside the sink; it is detached");
      t->delivery_thread.detach();
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  log::debug(kEngineLogTarget, "recorder closed");
  return {};
}

Recorder::~Recorder() {
  // A destructor cannot return the error, so the log is its only trace.
  if (auto r = close(); !r) log::warn("velto_recorder", "closing the recorder on drop failed: {}", r.error().to_string());
}

std::expected<std::vector<InputDevice>, RecorderError> list_input_devices() {
  auto list = WasapiBackend::shared()->list_input_devices();
  if (!list) return std::unexpected(RecorderError::from_backend(list.error(), std::nullopt));
  return std::move(*list);
}

}  // namespace velto::recorder
