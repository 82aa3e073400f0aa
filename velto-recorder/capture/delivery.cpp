/*
 * Runs the single consumer of the capture ring. Each pass handles the queued commands first, then
 * reads one slice of the ring and pushes it through the resampler, which hands finished chunks
 * back to the same object for the sink. The first outcome a recording gets is final: from then on
 * its audio is discarded, but the recording stays in place until a stop collects its sink and
 * outcome. Failures, drop counts, the pause handshake and the heartbeat read by the watchdog pass
 * through the state shared with the other threads.
 */
#include "velto-recorder/capture/delivery.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace velto::recorder::delivery {

namespace {

// A command ends this wait at once through the channel. New audio does not, so it can sit in the
// ring for up to this long.
constexpr auto kEmptyRingWait = std::chrono::milliseconds(10);
constexpr auto kAckPoll = std::chrono::milliseconds(1);

std::string millis_text(Duration d) {
  return fmt::format("{:.1f}ms", static_cast<double>(d.count()) / 1e6);
}

// One recording from its start command to its stop. The outcome stays empty while audio still goes
// to the sink; once set, the recording only waits to be collected.
struct ActiveRecording {
  std::unique_ptr<RecordingSink> sink;
  std::optional<RecordingOutcome> outcome;
  utils::Clock::SteadyTime started{};
  std::optional<Duration> first_chunk_latency;
  std::uint64_t dropped_total = 0;
  std::uint64_t frames_read = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t current_zero_run = 0;
  std::uint64_t longest_zero_run = 0;
  std::uint32_t drop_events = 0;
  bool nonzero_seen = false;
};

class Delivery final : public ChunkReceiver {
 public:
  explicit Delivery(DeliveryInputs in)
      : in_(std::move(in)), shared_(*in_.shared), clock_(*shared_.clocks.clock) {
    // A slice is 50 ms of whole frames: 48000 Hz gives 2400 frames, so 4800 slots for two
    // channels. Very low rates fall back to one frame, since a step of 0 would never read
    // anything.
    const std::uint32_t per_read = in_.device_rate / 20;
    read_step_ = static_cast<std::size_t>(in_.ring_channels) * (per_read >= 2 ? per_read : 1);
    thread_started_ = clock_.now();
  }

  void run();

  // ChunkReceiver: one chunk from the pipeline.
  void hand_chunk(std::span<const float> samples, std::size_t frames, std::uint32_t sample_rate,
                  std::uint16_t channels) override {
    call_sink(AudioChunk{samples, frames, sample_rate, channels});
  }

 private:
  enum class Flow { Continue, Exit };

  Flow handle(DeliveryCommand cmd);
  void handle_start(DeliveryCommand::Start start);
  void handle_stop(DeliveryCommand::Stop stop);
  void handle_close();

  std::size_t read_ring_slots(std::size_t max, std::size_t frame, bool discard);
  void deliver_chunks(std::span<const float> slice, bool discard);
  void drain_ring();
  void take_dropped();
  void finish_recording();
  void fail_recording(std::string context);
  void call_sink(const AudioChunk& chunk);
  void log_stop(const ActiveRecording& rec);

  DeliveryInputs in_;
  EngineShared& shared_;
  utils::Clock& clock_;
  std::size_t read_step_ = 1;
  utils::Clock::SteadyTime thread_started_{};
  bool first_audio_logged_ = false;
  // Empty between recordings. It holds a value with an outcome when a recording ended early and
  // its stop has not come yet.
  std::optional<ActiveRecording> active_;
};

void Delivery::run() {
  for (;;) {
    shared_.delivery_heartbeat.fetch_add(1, std::memory_order_relaxed);
    // Waits only when the ring is empty; with audio queued, the command check must not delay
    // reading.
    auto r = in_.ring.readable() > 0 ? in_.commands.try_recv() : in_.commands.recv_timeout_real(kEmptyRingWait);
    // The channel reports a disconnect only once its queue is empty, so commands sent before the
    // last sender went away are still handled.
    if (!r.value && r.disconnected) return;
    while (r.value) {
      if (handle(std::move(*r.value)) == Flow::Exit) return;
      r = in_.commands.try_recv();
      if (!r.value && r.disconnected) return;
    }
    // Another thread stored a failure. The sink still gets the audio already in the ring and the
    // resampler's tail before the recording is marked as failed. Flushing can itself set an
    // outcome, hence the second check before the assignment.
    if (shared_.has_failure() && active_ && !active_->outcome) {
      drain_ring();
      finish_recording();
      if (active_ && !active_->outcome) active_->outcome = RecordingOutcome{RecordingOutcome::FailedMidway{*shared_.failure()}};
    }
    // Computed after the commands and the failure step, because both can start, end or fail the
    // recording within this pass.
    const bool discard = !active_ || active_->outcome.has_value();
    shared_.delivery_heartbeat.fetch_add(1, std::memory_order_relaxed);
    read_ring_slots(read_step_, in_.ring_channels, discard);
    take_dropped();
  }
}

Delivery::Flow Delivery::handle(DeliveryCommand cmd) {
  if (auto* s = std::get_if<DeliveryCommand::Start>(&cmd.value)) {
    handle_start(std::move(*s));
    return Flow::Continue;
  }
  if (auto* s = std::get_if<DeliveryCommand::Stop>(&cmd.value)) {
    handle_stop(std::move(*s));
    return Flow::Continue;
  }
  handle_close();
  return Flow::Exit;
}

void Delivery::handle_start(DeliveryCommand::Start start) {
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    auto since = clock_.now() - start.requested_at;
    if (since < Duration::zero()) since = Duration::zero();
    log::debug(kLogTarget, "start processed {} after it was sent; the recording begins with {} audio",
               millis_text(std::chrono::duration_cast<Duration>(since)),
               in_.ring.readable() > 0 ? "the queued" : "the next");
  }
  // Clears drops counted while no recording ran, so that they are not charged to this one. The
  // ring itself is not emptied: audio already queued becomes the beginning of the recording.
  shared_.dropped_frames.store(0, std::memory_order_relaxed);
  // The xrun count was reset by Recorder::start when the recording began: an
  // xrun the device reports before this command arrives still counts.
  in_.pipeline.reset();
  ActiveRecording rec;
  rec.sink = std::move(start.sink);
  rec.started = clock_.now();
  // The engine may have failed between the caller's check and this command. The recording then
  // starts out already ended: the sink gets no audio, and the stop hands it back with the failure.
  if (auto f = shared_.failure()) rec.outcome = RecordingOutcome{RecordingOutcome::FailedMidway{*f}};
  active_ = std::move(rec);
}

// Asks the audio callback to pause, keeps delivering until it acknowledges, then drains the ring,
// flushes the resampler and replies. A failure or an expired bound ends the wait as well, and what
// is left in the ring is still delivered. A recording that already has an outcome skips all of
// this and is only reported.
void Delivery::handle_stop(DeliveryCommand::Stop stop) {
  if (!active_) return;  // the reply sender is dropped unanswered
  if (!active_->outcome) {
    take_dropped();
    bool acknowledged = false;
    if (!shared_.has_failure()) {
      // The bound runs from before the request is seen: whoever sees the
      // request (a device callback, a test moving time on) acts after it.
      const auto t0 = clock_.now();
      // The old acknowledgement is cleared before the request is raised. The other way round, an
      // acknowledgement given between the two stores would be wiped and the wait would run into
      // its bound.
      shared_.pause_acknowledged.store(false, std::memory_order_release);
      shared_.pause_requested.store(true, std::memory_order_release);
      for (;;) {
        if (shared_.pause_acknowledged.load(std::memory_order_acquire)) {
          // The request stays raised until the ring is drained and the tail flushed; lowering it
          // earlier could let new audio into a recording that is being closed.
          drain_ring();
          finish_recording();
          shared_.pause_requested.store(false, std::memory_order_release);
          shared_.pause_acknowledged.store(false, std::memory_order_release);
          acknowledged = true;
          break;
        }
        // This exit and the next leave the request raised. A failure is stored by then, and
        // Recorder::start refuses to begin a recording after one.
        if (shared_.has_failure()) break;
        if (clock_.now() - t0 >= in_.pause_ack_bound) {
          auto e = make_error(shared_, RecorderErrorKind::Stalled);
          e.set_context(fmt::format("the audio callback did not run for {} s while stopping", secs1(in_.pause_ack_bound)));
          record_failure(shared_, std::move(e));
          break;
        }
        shared_.delivery_heartbeat.fetch_add(1, std::memory_order_relaxed);
        // Reading goes on during the wait so that the ring does not fill up. It sleeps only when
        // not even one whole frame was there.
        if (read_ring_slots(read_step_, in_.ring_channels, false) == 0) std::this_thread::sleep_for(kAckPoll);
      }
    }
    if (!acknowledged) {
      drain_ring();
      finish_recording();
    }
  }
  // Moved out and cleared first, so that the next start finds no recording here.
  ActiveRecording rec = std::move(*active_);
  active_.reset();
  // An outcome set by the sink or the resampler comes first, then a failure stored by another
  // thread; only without either is the recording complete.
  if (!rec.outcome) {
    if (auto f = shared_.failure())
      rec.outcome = RecordingOutcome{RecordingOutcome::FailedMidway{*f}};
    else
      rec.outcome = RecordingOutcome{RecordingOutcome::Completed{}};
  }
  // Logged before the outcome is moved into the report, because the log text depends on it.
  log_stop(rec);
  StopReport report;
  report.sink = std::move(rec.sink);
  report.outcome.value = std::move(rec.outcome->value);
  report.dropped_frames = rec.dropped_total;
  (void)stop.reply.send(std::move(report));  // a caller that gave up drops it with the sink
}

void Delivery::log_stop(const ActiveRecording& rec) {
  const double rate = static_cast<double>(in_.device_rate ? in_.device_rate : 1);
  if (rec.frames_read != 0 && !rec.nonzero_seen) {
    log::warn(kLogTarget,
              "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted device, "
              "or a stale stream",
              static_cast<double>(rec.frames_read) / rate);
  } else {
    // A run of silence that lasts to the end was never closed by a non-zero frame, so the open run
    // is compared too.
    const auto run = std::max(rec.longest_zero_run, rec.current_zero_run);
    // Reports runs of at least one second, such as 48000 frames at 48000 Hz. The second test keeps
    // a device rate of 0 from matching an empty run.
    if (run >= in_.device_rate && run > 0) {
      log::debug(kLogTarget, "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled stream",
                 static_cast<double>(run) / rate);
    }
  }
  if (auto x = shared_.xruns.exchange(0, std::memory_order_relaxed); x != 0) {
    log::warn(kLogTarget,
              "the platform reported {} xruns during the recording: audio may be missing before the library received "
              "it, not counted in dropped_frames",
              x);
  }
  const std::string first =
      rec.first_chunk_latency
          ? fmt::format("first audio after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(*rec.first_chunk_latency).count())
          : std::string("no audio");
  const std::string dropped =
      rec.dropped_total ? fmt::format(", {} dropped in {} overruns", rec.dropped_total, rec.drop_events) : std::string();
  const std::string summary = fmt::format("{}, {} frames{}", first, rec.frames_delivered, dropped);
  const std::string secs = secs1(std::chrono::duration_cast<Duration>(clock_.now() - rec.started));
  const auto& v = rec.outcome->value;
  if (std::holds_alternative<RecordingOutcome::Completed>(v)) {
    if (rec.dropped_total == 0)
      log::info(kLogTarget, "recording stopped after {} s: {}", secs, summary);
    else
      log::warn(kLogTarget, "recording stopped after {} s with audio dropped: {}", secs, summary);
  } else if (auto* f = std::get_if<RecordingOutcome::FailedMidway>(&v)) {
    log::warn(kLogTarget, "recording ended early after {} s ({}): {}", secs, kind_name(f->error.kind()), summary);
  } else {
    log::warn(kLogTarget, "recording ended early after {} s ({}): {}", secs, "SinkPanicked", summary);
  }
}

void Delivery::handle_close() {
  // Raised and never lowered again, since the thread exits right after this. An active recording
  // is destroyed together with its sink, and no report is sent.
  shared_.pause_requested.store(true, std::memory_order_release);
  if (active_) {
    active_.reset();
    log::debug(kLogTarget, "recorder closed during a recording; discarded it");
  }
}

std::size_t Delivery::read_ring_slots(std::size_t max, std::size_t frame, bool discard) {
  const std::size_t readable = in_.ring.readable();
  std::size_t n = std::min(readable, max);
  // Only whole frames are taken: with 5 slots readable and two channels, 4 are read and the last
  // one waits for its partner.
  n -= n % frame;
  if (n == 0) return 0;
  auto [a, b] = in_.ring.peek(n);
  deliver_chunks(a, discard);
  if (!b.empty()) deliver_chunks(b, discard);
  // The slots are given back only after both spans were processed, as the resampler reads straight
  // from them.
  in_.ring.consume(n);
  return n;
}

void Delivery::deliver_chunks(std::span<const float> slice, bool discard) {
  if (!first_audio_logged_) {
    first_audio_logged_ = true;
    log::debug(kLogTarget, "first audio arrived {} after the stream started",
               millis_text(std::chrono::duration_cast<Duration>(clock_.now() - thread_started_)));
  }
  if (discard || !active_) return;
  auto& rec = *active_;
  const std::size_t ch = in_.ring_channels;
  rec.frames_read += slice.size() / ch;
  // Silence is measured on the device's frames, before resampling. One non-zero channel is enough
  // to make the frame count as sound.
  for (std::size_t i = 0; i + ch <= slice.size(); i += ch) {
    bool nonzero = false;
    for (std::size_t c = 0; c < ch; ++c) {
      const float v = slice[i + c];
      if (!(v == 0.0f)) nonzero = true;  // NaN counts as non-zero, -0.0 as zero
    }
    if (nonzero) {
      rec.longest_zero_run = std::max(rec.longest_zero_run, rec.current_zero_run);
      rec.current_zero_run = 0;
      rec.nonzero_seen = true;
    } else {
      ++rec.current_zero_run;
    }
  }
  // Finished chunks come back through hand_chunk and reach the sink from there.
  if (auto pushed = in_.pipeline.push(slice, *this); !pushed)
    fail_recording("resampler error: " + pushed.error().message);
}

void Delivery::take_dropped() {
  // The counter is emptied even when no recording can take the number, so old drops do not pile up
  // for a later one.
  const auto d = shared_.dropped_frames.exchange(0, std::memory_order_relaxed);
  if (d == 0 || !active_ || active_->outcome) return;
  auto& rec = *active_;
  // Adds without wrapping: with a total of max - 3 and 5 more drops, max - 5 is below the total,
  // so it stays at max.
  rec.dropped_total = rec.dropped_total > std::numeric_limits<std::uint64_t>::max() - d
                          ? std::numeric_limits<std::uint64_t>::max()
                          : rec.dropped_total + d;
  // Counts the collections that found drops; several overruns between two collections count once.
  ++rec.drop_events;
  if (rec.drop_events == 1)
    log::warn(kLogTarget, "microphone capture ring dropped {} frames; continuing the active recording", d);
}

void Delivery::drain_ring() {
  // The amount is fixed at entry, so the loop ends even if the callback keeps writing. The
  // heartbeat in each step shows progress while a long backlog drains.
  std::size_t remaining = in_.ring.readable();
  while (remaining > 0) {
    shared_.delivery_heartbeat.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = read_ring_slots(std::min(remaining, read_step_), in_.ring_channels, false);
    if (n == 0) break;
    remaining -= n;
  }
  take_dropped();
}

// Runs at most once per recording: its callers either set an outcome or end the recording right
// afterwards. The tail also reaches the sink through hand_chunk.
void Delivery::finish_recording() {
  if (!active_) return;
  auto done = in_.pipeline.finish(*this);
  if (!done) {
    if (done.error().kind == FinishError::Kind::Resample)
      fail_recording("resampler error: " + done.error().error.message);
    else
      fail_recording(fmt::format("resampler tail incomplete: {} of {} frames emerged", done.error().tail.emerged,
                                 done.error().tail.expected));
  }
}

// Unlike a sink exception, this is stored for the whole engine, so the device thread releases the
// stream and later starts are refused. The outcome takes the error that record_failure returns.
void Delivery::fail_recording(std::string context) {
  auto e = make_error(shared_, RecorderErrorKind::Processing);
  e.set_context(context);
  auto stored = record_failure(shared_, std::move(e));
  if (active_ && !active_->outcome) active_->outcome = RecordingOutcome{RecordingOutcome::FailedMidway{std::move(stored)}};
}

// An exception from the sink ends this recording only: nothing is stored in the shared state, so
// the recorder can start another one.
void Delivery::call_sink(const AudioChunk& chunk) {
  if (!active_ || active_->outcome) return;
  auto& rec = *active_;
  try {
    rec.sink->on_chunk(chunk);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    log::error(kLogTarget, "the sink panicked; ending the recording: {}", message);
    rec.outcome = RecordingOutcome{RecordingOutcome::SinkPanicked{message}};
    return;
  } catch (...) {
    const std::string message = "the sink failed without a message";
    log::error(kLogTarget, "the sink panicked; ending the recording: {}", message);
    rec.outcome = RecordingOutcome{RecordingOutcome::SinkPanicked{message}};
    return;
  }
  // Taken after the sink returns, so it includes the time the sink spent on its first chunk.
  if (!rec.first_chunk_latency) rec.first_chunk_latency = std::chrono::duration_cast<Duration>(clock_.now() - rec.started);
  rec.frames_delivered += chunk.frames;
}

}  // namespace

void delivery_thread_main(DeliveryInputs inputs) {
  // Copied before the inputs are moved away, because the handlers below need it after the Delivery
  // object is gone.
  auto shared = inputs.shared;
  try {
    Delivery d(std::move(inputs));
    d.run();
  } catch (const std::exception& e) {
    auto err = make_error(*shared, RecorderErrorKind::Processing);
    err.set_context(fmt::format("the delivery thread panicked: {}", e.what()));
    record_failure(*shared, std::move(err));
  } catch (...) {
    auto err = make_error(*shared, RecorderErrorKind::Processing);
    err.set_context("the delivery thread panicked: non-string panic payload");
    record_failure(*shared, std::move(err));
  }
}

}  // namespace velto::recorder::delivery
