// The PulseAudio backing of the audio output: sinks are the output devices.
// One threaded mainloop and context, made on first use and again after the
// server went away; every request waits for its reply at most kRequestBound.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/audio_out/audio_out.hpp"
#include "platform/pulse/libpulse.hpp"
#include "platform/pulse/mainloop_lock.hpp"

namespace velto::platform::audio_out {

namespace {

// Limits only the wait for a new context to settle. A query that has to reconnect first can
// therefore wait for this and then for its own bound, up to 2 s + 2 s.
constexpr std::chrono::milliseconds kConnectBound{2000};
constexpr std::chrono::milliseconds kRequestBound{2000};
// Beyond the sound's own length: the drain also waits for the device's
// buffer (a null sink holds up to two seconds).
constexpr std::chrono::milliseconds kDrainBound{5000};

using ::velto::platform::pulse::libpulse;
using ::velto::platform::pulse::MainloopLock;

// A one-shot result passed from a libpulse callback on the mainloop thread to the caller blocked
// in wait. Callers read `ok` without `mu`, but only after taking the mainloop lock, which the
// callbacks run under.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  // The first result stands: a context that fails long after it became ready calls this again, and
  // that late call must not change the recorded success.
  void finish(bool success) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return done; });
  }
};

// Callers hold the mainloop lock, or call this before the loop's thread has started, so that
// thread cannot be changing the context's last error meanwhile.
std::string pa_text(pa_context* c) { return libpulse().pa_strerror(libpulse().pa_context_errno(c)); }

// Owns one mainloop and the context running on it. The address must stay fixed while connected,
// because the state callback keeps a pointer to `connected_`; hence a session is handed round only
// by pointer.
class Session {
 public:
  // Also runs for a session that open gave up halfway, so either pointer may be null. The state
  // callback is removed first because disconnecting changes the state and would otherwise call
  // into this object.
  ~Session() {
    if (ml_) {
      if (ctx_) {
        MainloopLock lk(ml_);
        libpulse().pa_context_set_state_callback(ctx_, nullptr, nullptr);
        libpulse().pa_context_disconnect(ctx_);
      }
      // Stopping waits for the loop's thread to end, so the lock must be free by now; the inner
      // block has released it. With that thread gone the context is dropped without a lock, and
      // before the loop whose API it uses.
      libpulse().pa_threaded_mainloop_stop(ml_);
    }
    if (ctx_) libpulse().pa_context_unref(ctx_);
    if (ml_) libpulse().pa_threaded_mainloop_free(ml_);
  }

  static Result<std::unique_ptr<Session>> open() {
    if (const auto& lib = pulse::load_libpulse(); !lib)
      return std::unexpected("Failed to connect to PulseAudio: " + lib.error().full());
    auto s = std::make_unique<Session>();
    s->ml_ = libpulse().pa_threaded_mainloop_new();
    if (!s->ml_) return std::unexpected(std::string("Failed to create the PulseAudio main loop"));
    s->ctx_ = libpulse().pa_context_new(libpulse().pa_threaded_mainloop_get_api(s->ml_), "velto sounds");
    if (!s->ctx_) return std::unexpected(std::string("Failed to create the PulseAudio context"));
    libpulse().pa_context_set_state_callback(
        s->ctx_,
        [](pa_context* c, void* p) {
          auto st = libpulse().pa_context_get_state(c);
          if (st == PA_CONTEXT_READY) static_cast<Reply*>(p)->finish(true);
          if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) static_cast<Reply*>(p)->finish(false);
        },
        &s->connected_);
    // The loop's thread does not run yet, so the calls up to its start need no lock. With
    // NOAUTOSPAWN a missing server makes the connection fail instead of being launched.
    if (libpulse().pa_context_connect(s->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected("Failed to connect to PulseAudio: " + pa_text(s->ctx_));
    libpulse().pa_threaded_mainloop_set_name(s->ml_, "velto-pulse-out");
    if (libpulse().pa_threaded_mainloop_start(s->ml_) < 0)
      return std::unexpected(std::string("Failed to start the PulseAudio main loop"));
    const bool finished = s->connected_.wait(kConnectBound);
    // Declared after `s`, so on an error return the lock is released before the session is
    // destroyed and its thread stopped.
    MainloopLock lk(s->ml_);
    // The state decides, not the result of the wait: a context that became ready just after the
    // bound is still accepted. `finished` only picks the error text, telling silence from a
    // refusal.
    if (libpulse().pa_context_get_state(s->ctx_) != PA_CONTEXT_READY) {
      if (!finished) return std::unexpected(std::string("PulseAudio did not answer in time"));
      return std::unexpected("Failed to connect to PulseAudio: " + pa_text(s->ctx_));
    }
    return s;
  }

  bool alive() {
    MainloopLock lk(ml_);
    return libpulse().pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // Turns an asynchronous request into a blocking one: `start` issues it under the lock and
  // returns its operation, and the callback finishes `reply`. The wait runs with the lock
  // released, since the mainloop thread needs it to process the answer. `reply` lives on the
  // caller's stack, so this must not return while the callback could still run.
  template <class Start>
  Result<void> run(Reply& reply, Start start, std::chrono::milliseconds bound = kRequestBound) {
    pa_operation* op = nullptr;
    {
      MainloopLock lk(ml_);
      if (libpulse().pa_context_get_state(ctx_) != PA_CONTEXT_READY)
        return std::unexpected(std::string("The PulseAudio connection is gone"));
      op = start();
      if (!op) return std::unexpected(pa_text(ctx_));
    }
    const bool finished = reply.wait(bound);
    // Taking the lock again lets a callback that has just called finish return before its data
    // goes out of scope.
    MainloopLock lk(ml_);
    // A cancelled operation no longer calls its callback, which would write into a stack frame
    // that is gone. An answer that slips in between the end of the wait and this lock is still
    // reported as a time-out.
    if (!finished) libpulse().pa_operation_cancel(op);
    libpulse().pa_operation_unref(op);
    if (!finished) return std::unexpected(std::string("PulseAudio did not answer in time"));
    if (!reply.ok) return std::unexpected(pa_text(ctx_));
    return {};
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  Reply connected_;
};

class PulseOutput final : public AudioOutput {
 public:
  Result<std::vector<OutputDevice>> devices() override {
    auto s = session();
    if (!s) return std::unexpected(s.error());
    struct Slot {
      Reply reply;
      std::vector<OutputDevice> out;
    } slot;
    auto r = (*s)->run(slot.reply, [&] {
      return libpulse().pa_context_get_sink_info_list(
          (*s)->ctx_,
          [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* sl = static_cast<Slot*>(p);
            // Sinks arrive one per call with eol 0; a last call without a sink has a positive eol
            // at the end of the list and a negative one on an error. Only that call finishes the
            // reply, so `out` is complete when run returns.
            if (eol != 0) {
              sl->reply.finish(eol > 0);
              return;
            }
            sl->out.push_back(OutputDevice{i->name ? i->name : "", i->description ? i->description : ""});
          },
          &slot);
    });
    if (!r) return std::unexpected(r.error());
    return std::move(slot.out);
  }

  Result<std::string> default_device() override {
    auto s = session();
    if (!s) return std::unexpected(s.error());
    struct Slot {
      Reply reply;
      std::string name;
    } slot;
    auto r = (*s)->run(slot.reply, [&] {
      return libpulse().pa_context_get_server_info(
          (*s)->ctx_,
          [](pa_context*, const pa_server_info* i, void* p) {
            auto* sl = static_cast<Slot*>(p);
            // An answer without a default sink still counts as a success here and leaves `name`
            // empty, which becomes an error further down.
            if (i && i->default_sink_name) sl->name = i->default_sink_name;
            sl->reply.finish(i != nullptr);
          },
          &slot);
    });
    if (!r) return std::unexpected(r.error());
    if (slot.name.empty()) return std::unexpected(std::string("No default output device"));
    return slot.name;
  }

  Result<bool> muted(const std::string& device) override {
    auto s = session();
    if (!s) return std::unexpected(s.error());
    struct Slot {
      Reply reply;
      bool seen = false;
      bool muted = false;
    } slot;
    auto r = (*s)->run(slot.reply, [&] {
      return libpulse().pa_context_get_sink_info_by_name(
          (*s)->ctx_, device.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* sl = static_cast<Slot*>(p);
            if (eol != 0) {
              sl->reply.finish(eol > 0);
              return;
            }
            sl->seen = true;
            sl->muted = i->mute != 0;
          },
          &slot);
    });
    if (!r) return std::unexpected(r.error());
    // Without `seen`, a lookup that ended normally but delivered no sink would pass for an unmuted
    // device.
    if (!slot.seen) return std::unexpected("No output device " + device);
    return slot.muted;
  }

  Result<void> set_muted(const std::string& device, bool muted) override {
    auto s = session();
    if (!s) return std::unexpected(s.error());
    Reply reply;
    return (*s)->run(reply, [&] {
      return libpulse().pa_context_set_sink_mute_by_name(
          (*s)->ctx_, device.c_str(), muted ? 1 : 0,
          [](pa_context*, int success, void* p) { static_cast<Reply*>(p)->finish(success != 0); }, &reply);
    });
  }

  Result<void> play(const std::optional<std::string>& device, std::span<const float> samples,
                    std::uint32_t sample_rate, std::uint16_t channels) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)};
    // A valid spec has a non-zero rate and zero channels are refused, so neither division in the
    // length below can be by zero.
    if (channels == 0 || !libpulse().pa_sample_spec_valid(&spec))
      return std::unexpected(std::string("Unsupported sound format"));
    auto s = session();
    if (!s) return std::unexpected(s.error());
    struct Play {
      Reply reply;
      std::span<const std::byte> bytes;
      bool draining = false;
    } play;
    play.bytes = std::as_bytes(samples);
    pa_stream* stream = nullptr;
    {
      MainloopLock lk((*s)->ml_);
      stream = libpulse().pa_stream_new((*s)->ctx_, "velto sound", &spec, nullptr);
      if (!stream) return std::unexpected(pa_text((*s)->ctx_));
      // The whole sound is queued once the stream is ready (feedback sounds
      // are short), then drained; the drain's reply ends the wait.
      libpulse().pa_stream_set_state_callback(
          stream,
          [](pa_stream* st, void* p) {
            auto* pl = static_cast<Play*>(p);
            auto state = libpulse().pa_stream_get_state(st);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) pl->reply.finish(false);
            // `draining` keeps the sound from being queued twice if the ready state is reported
            // again.
            if (state != PA_STREAM_READY || pl->draining) return;
            pl->draining = true;
            // With no free callback given, libpulse copies the bytes during this call.
            if (libpulse().pa_stream_write(st, pl->bytes.data(), pl->bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
              pl->reply.finish(false);
              return;
            }
            // Dropping our reference to the operation does not cancel the drain; its callback
            // still comes.
            if (auto* op = libpulse().pa_stream_drain(
                    st, [](pa_stream*, int ok, void* q) { static_cast<Play*>(q)->reply.finish(ok != 0); }, p))
              libpulse().pa_operation_unref(op);
            else
              pl->reply.finish(false);
          },
          &play);
      // A short server buffer: the drain then ends soon after the sound.
      pa_buffer_attr attr;
      // All bits set leaves a field to the server. Only tlength is chosen: 100000 microseconds,
      // which for two channels of 4-byte floats at 48000 Hz is 4800 frames of 8 bytes, or 38400
      // bytes.
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(100000, &spec));
      if (libpulse().pa_stream_connect_playback(stream, device ? device->c_str() : nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                     nullptr, nullptr) < 0) {
        // Read before the clean-up calls, so that they cannot replace the error being reported.
        const std::string e = pa_text((*s)->ctx_);
        libpulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
        libpulse().pa_stream_unref(stream);
        return std::unexpected("Failed to play sound: " + e);
      }
    }
    // Frames first, then milliseconds: 96000 samples on 2 channels are 48000 frames, at 48000 Hz
    // 1000 ms, so the wait lasts at most 6000 ms.
    const auto length = std::chrono::milliseconds(
        static_cast<std::int64_t>(samples.size() / channels) * 1000 / static_cast<std::int64_t>(sample_rate));
    const bool finished = play.reply.wait(length + kDrainBound);
    MainloopLock lk((*s)->ml_);
    const std::string e = pa_text((*s)->ctx_);
    // The state callback points to `play` on this stack frame, so it is detached before the
    // disconnect changes the stream's state.
    libpulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
    libpulse().pa_stream_disconnect(stream);
    libpulse().pa_stream_unref(stream);
    if (!finished) return std::unexpected(std::string("The sound did not finish playing in time"));
    if (!play.reply.ok) return std::unexpected("Failed to play sound: " + e);
    return {};
  }

 private:
  // Reuses the connection while it is ready, else closes it and opens another. A failed open
  // leaves `session_` empty, so the next call tries afresh. The returned pointer is used after
  // `mu_` is released and relies on the callers being serialised.
  Result<Session*> session() {
    std::lock_guard lk(mu_);
    if (session_ && session_->alive()) return session_.get();
    session_.reset();
    auto s = Session::open();
    if (!s) return std::unexpected(s.error());
    session_ = std::move(*s);
    return session_.get();
  }

  // Calls are serialised: the session may be replaced between calls.
  std::mutex mu_;
  std::unique_ptr<Session> session_;
};

// Serialises every call so that a reconnect never pulls the session from
// under another caller.
class Serialised final : public AudioOutput {
 public:
  Result<std::vector<OutputDevice>> devices() override {
    std::lock_guard lk(mu_);
    return inner_.devices();
  }
  Result<std::string> default_device() override {
    std::lock_guard lk(mu_);
    return inner_.default_device();
  }
  Result<bool> muted(const std::string& d) override {
    std::lock_guard lk(mu_);
    return inner_.muted(d);
  }
  Result<void> set_muted(const std::string& d, bool m) override {
    std::lock_guard lk(mu_);
    return inner_.set_muted(d, m);
  }
  Result<void> play(const std::optional<std::string>& d, std::span<const float> s, std::uint32_t r,
                    std::uint16_t c) override {
    // Held until the sound has drained or timed out, so a mute or device query made meanwhile
    // waits for the sound to end.
    std::lock_guard lk(mu_);
    return inner_.play(d, s, r, c);
  }

 private:
  std::mutex mu_;
  PulseOutput inner_;
};

}  // namespace

// Building the shared instance contacts no server, so an absent one shows up as an error of the
// individual calls.
std::shared_ptr<AudioOutput> system() {
  static std::shared_ptr<AudioOutput> out = std::make_shared<Serialised>();
  return out;
}

}  // namespace velto::platform::audio_out
