/*
 * Presents a PulseAudio server's sources and sinks as the endpoint, client, capture and clock
 * objects of the wasapi layer. The enumerator keeps one shared connection and opens a new one when
 * the old has died; endpoints, audio clients and watches hold on to the connection they were made
 * from. Recorded audio arrives on the connection's mainloop thread, which copies it into a byte
 * ring and signals the client's event; the capture thread then asks for the next packet size,
 * borrows a span of the ring and releases it. A client must be initialized before its capture
 * client, clock, start or stop will work, and the stream stays corked until start. Server requests
 * are awaited with a time bound, and a stream failure is latched and handed to the reader after
 * the queued audio is drained.
 */
#include "platform/wasapi/linux/pulse_backing.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include "platform/pulse/libpulse.hpp"
#include "platform/pulse/mainloop_lock.hpp"

namespace velto::platform::wasapi::pulse {

// Folds PulseAudio error codes into the few HRESULTs the layer tells apart. A missing or killed
// entity reads as a lost device, while a lost or unusable connection reads as a stopped service,
// so callers can separate reopening a device from reconnecting. Codes not named here become kFail.
HRESULT hresult_from_pa_error(int pa_error) {
  switch (pa_error) {
    case PA_OK: return kOk;
    case PA_ERR_ACCESS: return kAccessDenied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_NODATA: return kDeviceInvalidated;
    case PA_ERR_BUSY:
    case PA_ERR_EXIST: return kDeviceInUse;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_BADSTATE: return kServiceNotRunning;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TOOLARGE: return kUnsupportedFormat;
    case PA_ERR_INVALID: return kInvalidArg;
    case PA_ERR_TIMEOUT: return kTimeout;
    case PA_ERR_INTERNAL:
    default: return kFail;
  }
}

namespace {

constexpr std::int64_t kPeriod100ns = 100000;  // 10 ms
// Used by CaptureState::initialize when the caller asks for a duration of 0.
constexpr std::int64_t kDefaultBuffer100ns = 1000000;  // 100 ms

// Gives the monotonic clock in 100-ns units, the unit of the qpc values handed to readers: 2 s and
// 500 ns gives 2 * 10000000 + 500 / 100 = 20000005.
std::uint64_t monotonic_100ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

using ::velto::platform::pulse::libpulse;
using ::velto::platform::pulse::MainloopLock;

// A reply slot filled on the mainloop thread and awaited, with a bound, by
// the caller. The caller re-takes the mainloop lock before reading it, which
// also makes sure the callback has returned.
struct Reply {
  // Guards done. It is separate from the mainloop lock, so a caller can sleep on it while the
  // mainloop thread runs.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  // Returns false when the bound passes first. The predicate also covers a reply that finished
  // before the wait began. The flag is not cleared here, so a slot that is reused has to be reset
  // by its user.
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return done; });
  }
};

// Fields copied out of the server's source or sink info, because libpulse's structures are valid
// only during the callback.
struct DeviceInfo {
  std::string name;
  std::string description;
  std::string monitor_source;  // sinks only
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool is_monitor_source = false;
};

class CaptureState;

// One connection: mainloop, context, the server's defaults, and the streams
// that follow a default device.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Blocks until the context is ready, has failed, or the connect bound has passed. On an early
  // return the half-built object is destroyed, so the destructor has to cope with a null mainloop
  // or context.
  static Result<std::shared_ptr<Connection>> open(const PulseOptions& options);
  ~Connection();

  // True from the moment the context becomes ready until it fails or terminates. Readable from
  // other threads without the mainloop lock.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  pa_threaded_mainloop* mainloop() const { return ml_; }
  pa_context* context() const { return ctx_; }
  const PulseOptions& options() const { return options_; }

  // Runs `start` under the mainloop lock; it returns the operation whose
  // callback finishes `reply`. Waits with the operation bound.
  template <class Start>
  HRESULT run(Reply& reply, Start start) {
    // Must not be called on the mainloop thread or with its lock held: the callback could not run
    // and the wait would end in kTimeout.
    pa_operation* op = nullptr;
    {
      MainloopLock lk(ml_);
      if (libpulse().pa_context_get_state(ctx_) != PA_CONTEXT_READY) return kServiceNotRunning;
      op = start();
      if (!op) return hresult_from_pa_error(libpulse().pa_context_errno(ctx_));
    }
    // Waits with the lock released, since the mainloop thread needs it to deliver the reply.
    const bool finished = reply.wait(options_.operation_bound);
    MainloopLock lk(ml_);
    // Reply slots live on the callers' stacks. Cancelling under the lock makes sure a late answer
    // cannot write into a frame that is already gone.
    if (!finished) libpulse().pa_operation_cancel(op);
    libpulse().pa_operation_unref(op);
    return finished ? kOk : kTimeout;
  }

  struct ServerDefaults {
    std::string source;
    std::string sink;
  };
  Result<ServerDefaults> server_defaults();
  Result<std::vector<DeviceInfo>> sources();
  Result<std::vector<DeviceInfo>> sinks();
  // One device by name (kDeviceInvalidated when it is gone).
  Result<DeviceInfo> device(DataFlow flow, const std::string& name);

  // Default-change watches: the event is signalled whenever the server's
  // default of the flow changes (to another device or to none).
  void add_watch(DataFlow flow, std::shared_ptr<Event> event) {
    MainloopLock lk(ml_);
    watches_.push_back(Watch{flow, std::move(event)});
  }
  void remove_watch(const Event* event) {
    MainloopLock lk(ml_);
    // Matches by event address alone, so watches of that event go for both flows.
    std::erase_if(watches_, [&](const Watch& w) { return w.event.get() == event; });
  }

 private:
  // Private, so that instances come only from open(), which hands them out in a shared_ptr.
  explicit Connection(PulseOptions options) : options_(std::move(options)) {}
  static void on_context_state(pa_context* c, void* self);
  static void on_subscription(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self);
  static void on_server_info_async(pa_context* c, const pa_server_info* info, void* self);
  void note_defaults(const pa_server_info* info);

  // Kept for the connection's whole life, because operation_bound is read by later requests and by
  // stream setup.
  PulseOptions options_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::atomic<bool> alive_{false};
  // Finished by the context's state callback on ready as well as on failure; open() reads the
  // context state afterwards to tell which it was.
  Reply connected_;
  struct Watch {
    DataFlow flow;
    std::shared_ptr<Event> event;
  };
  // Mainloop lock held for these.
  std::vector<Watch> watches_;
  // Names last reported by the server, compared in note_defaults to detect a change. Empty means
  // that no default is set.
  std::string default_source_;
  std::string default_sink_;
};

// ---- capture stream state -------------------------------------------------------

// Shared by the audio client, its capture client and its clock. The ring is
// written by the mainloop thread and read by the capture thread.
class CaptureState {
 public:
  CaptureState(std::shared_ptr<Connection> conn, DataFlow flow, std::string device, std::string record_from)
      : conn_(std::move(conn)),
        flow_(flow),
        device_(std::move(device)),
        record_from_(std::move(record_from)) {}
  ~CaptureState() { teardown(); }

  // Creates the record stream and waits until the server accepts it. Can succeed only once per
  // object; after a failed attempt that created a stream, stream_ is null again and another
  // attempt is possible.
  HRESULT initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format);
  bool initialized() const { return stream_ != nullptr; }
  std::uint32_t buffer_frames() const { return buffer_frames_; }
  std::uint32_t rate() const { return rate_; }
  void set_event(std::shared_ptr<Event> e) {
    MainloopLock lk(conn_->mainloop());
    event_ = std::move(e);
  }
  // Pauses (true) or resumes (false) the stream and waits for the server's answer. This is what
  // start and stop of the audio client come down to.
  HRESULT cork(bool corked);

  // Capture thread.
  Result<std::uint32_t> next_packet_size();
  // Lends the reader a span inside the ring, without copying. The span stays untouched by the
  // writer until release_buffer, because the read position moves only there.
  HRESULT get_buffer(CapturePacket& p);
  HRESULT release_buffer(std::uint32_t frames);
  HRESULT position(std::uint64_t& pos, std::uint64_t& qpc);

  // Mainloop thread (lock held).
  void invalidate(HRESULT hr);

 private:
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t nbytes, void* self);
  static void on_overflow(pa_stream* s, void* self);
  static void on_cork_done(pa_stream* s, int success, void* reply);
  void teardown();
  std::uint32_t available_frames(std::uint64_t& read_pos) const;

  // Declared first and so destroyed last; teardown() in the destructor still needs the
  // connection's mainloop.
  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::string device_;
  // The source to record from: the device itself for capture, the sink's monitor source for
  // loopback.
  std::string record_from_;

  pa_stream* stream_ = nullptr;
  std::shared_ptr<Event> event_;  // mainloop lock
  // Finished on each state change of the stream, and waited on by initialize() in a loop.
  Reply ready_;
  std::uint32_t rate_ = 0;
  std::uint32_t bytes_per_frame_ = 0;
  std::uint32_t buffer_frames_ = 0;

  // Sized in initialize() before the stream exists and not resized while it runs, so pointers lent
  // by get_buffer stay valid.
  std::vector<std::byte> ring_;
  std::uint64_t capacity_ = 0;  // bytes, whole frames
  // Both positions are running byte counts that are not wrapped; only the index into the ring is
  // taken modulo capacity_. The writer alone advances write_pos_ and the reader alone advances
  // read_pos_, so the difference is the number of queued bytes and a full ring differs from an
  // empty one.
  std::atomic<std::uint64_t> write_pos_{0};
  std::atomic<std::uint64_t> read_pos_{0};
  // Set on the mainloop thread when data was lost or a hole arrived; taken and cleared by the next
  // get_buffer that has frames.
  std::atomic<bool> discontinuity_{false};
  // The first failure of the stream. It is not reset, so a failed stream stays failed for its
  // reader.
  std::atomic<HRESULT> failure_{kOk};
  // Frames lent by the last get_buffer, the upper limit for release_buffer. Touched by the capture
  // thread only.
  std::uint32_t borrowed_ = 0;
};

// Starts the loop thread, waits for the context, then subscribes to server changes. The
// subscription is sent before the defaults are first queried, so a change that follows the query
// still raises an event.
Result<std::shared_ptr<Connection>> Connection::open(const PulseOptions& options) {
  // Without libpulse no sound server can answer (the reason is logged once).
  if (!::velto::platform::pulse::load_libpulse()) return std::unexpected(kServiceNotRunning);
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Connection> c(new Connection(options));
  c->ml_ = libpulse().pa_threaded_mainloop_new();
  if (!c->ml_) return std::unexpected(kOutOfMemory);
  c->ctx_ = libpulse().pa_context_new(libpulse().pa_threaded_mainloop_get_api(c->ml_), options.client_name.c_str());
  if (!c->ctx_) return std::unexpected(kOutOfMemory);
  // The loop thread does not exist yet, so no lock is needed here. The callback is set before
  // connecting so that no state change is missed.
  libpulse().pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
  if (libpulse().pa_context_connect(c->ctx_, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return std::unexpected(hresult_from_pa_error(libpulse().pa_context_errno(c->ctx_)));
  }
  libpulse().pa_threaded_mainloop_set_name(c->ml_, "velto-pulse");
  if (libpulse().pa_threaded_mainloop_start(c->ml_) < 0) return std::unexpected(kFail);
  const bool finished = c->connected_.wait(options.connect_bound);
  {
    // The state is read again under the lock, whatever the wait returned: a context that became
    // ready just after the bound is still accepted.
    MainloopLock lk(c->ml_);
    const auto state = libpulse().pa_context_get_state(c->ctx_);
    if (state != PA_CONTEXT_READY) {
      // When the bound passed there is no server error to translate yet, so the timeout reads as
      // an unreachable service.
      if (!finished) return std::unexpected(kServiceNotRunning);
      const int err = libpulse().pa_context_errno(c->ctx_);
      return std::unexpected(err == PA_OK ? kServiceNotRunning : hresult_from_pa_error(err));
    }
    libpulse().pa_context_set_subscribe_callback(c->ctx_, &Connection::on_subscription, c.get());
    if (auto* op = libpulse().pa_context_subscribe(c->ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      libpulse().pa_operation_unref(op);
  }
  // Learn the defaults once so that watches compare from the start.
  (void)c->server_defaults();
  return c;
}

// Callbacks are cleared first, so that disconnecting does not call back into an object being
// destroyed. The lock must be released before the loop is stopped, because stopping waits for the
// loop thread, which may need it. The context goes before the mainloop whose API it uses.
Connection::~Connection() {
  if (ml_) {
    if (ctx_) {
      MainloopLock lk(ml_);
      libpulse().pa_context_set_state_callback(ctx_, nullptr, nullptr);
      libpulse().pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      libpulse().pa_context_disconnect(ctx_);
    }
    libpulse().pa_threaded_mainloop_stop(ml_);
  }
  if (ctx_) libpulse().pa_context_unref(ctx_);
  if (ml_) libpulse().pa_threaded_mainloop_free(ml_);
}

// Runs on the mainloop thread. The intermediate connecting states are passed over, so open() wakes
// only on a final answer.
void Connection::on_context_state(pa_context* c, void* self) {
  auto* conn = static_cast<Connection*>(self);
  switch (libpulse().pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      conn->alive_.store(true, std::memory_order_release);
      conn->connected_.finish();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      conn->alive_.store(false, std::memory_order_release);
      conn->connected_.finish();
      break;
    default:
      break;
  }
}

// A server event says only that something changed, so the defaults are fetched again. The answer
// comes later on this same thread; waiting for it here would block the loop that has to deliver
// it.
void Connection::on_subscription(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* self) {
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  if (auto* op = libpulse().pa_context_get_server_info(c, &Connection::on_server_info_async, self)) libpulse().pa_operation_unref(op);
}

void Connection::on_server_info_async(pa_context*, const pa_server_info* info, void* self) {
  if (info) static_cast<Connection*>(self)->note_defaults(info);
}

// Runs under the mainloop lock, both for subscription answers and for server_defaults(). Each
// answer is compared with the stored names, so a second answer with the same defaults signals
// nothing. If the default source goes from "a" to "b" and the sink stays, only Capture watches are
// signalled.
void Connection::note_defaults(const pa_server_info* info) {
  std::string source = info->default_source_name ? info->default_source_name : "";
  std::string sink = info->default_sink_name ? info->default_sink_name : "";
  const bool source_changed = source != default_source_;
  const bool sink_changed = sink != default_sink_;
  // Stored before the watches are signalled, so the next comparison starts from the new names.
  default_source_ = std::move(source);
  default_sink_ = std::move(sink);
  for (const auto& w : watches_) {
    if ((w.flow == DataFlow::Capture && source_changed) || (w.flow == DataFlow::Render && sink_changed))
      w.event->signal();
  }
}

// Asks the server anew instead of returning the stored names. The answer also passes through
// note_defaults, so a query can itself signal the watches if it is the first to see a change.
Result<Connection::ServerDefaults> Connection::server_defaults() {
  struct Slot {
    Reply reply;
    Connection* conn;
    bool ok = false;
    ServerDefaults out;
  } slot;
  slot.conn = this;
  auto hr = run(slot.reply, [&] {
    return libpulse().pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* s = static_cast<Slot*>(p);
          if (info) {
            s->ok = true;
            s->out.source = info->default_source_name ? info->default_source_name : "";
            s->out.sink = info->default_sink_name ? info->default_sink_name : "";
            s->conn->note_defaults(info);
          }
          s->reply.finish();
        },
        &slot);
  });
  if (failed(hr)) return std::unexpected(hr);
  // The reply came without any server info.
  if (!slot.ok) return std::unexpected(kServiceNotRunning);
  return slot.out;
}

namespace {
// Collects the answer of a list or by-name query. The callback runs once per device and once more
// at the end, and only that last call finishes the reply.
struct ListSlot {
  Reply reply;
  std::vector<DeviceInfo> out;
  int error = PA_OK;
};

void on_source(pa_context* c, const pa_source_info* i, int eol, void* p) {
  auto* s = static_cast<ListSlot*>(p);
  // A negative eol means the query failed, a positive one that the list ended. In both cases there
  // is no device info to read. The error is taken here, in the callback, before another request
  // can replace it in the context.
  if (eol < 0) s->error = libpulse().pa_context_errno(c);
  if (eol != 0) {
    s->reply.finish();
    return;
  }
  DeviceInfo d;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : d.name;
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  // A source that monitors a sink carries that sink's index; an ordinary input carries
  // PA_INVALID_INDEX.
  d.is_monitor_source = i->monitor_of_sink != PA_INVALID_INDEX;
  s->out.push_back(std::move(d));
}

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* p) {
  auto* s = static_cast<ListSlot*>(p);
  if (eol < 0) s->error = libpulse().pa_context_errno(c);
  if (eol != 0) {
    s->reply.finish();
    return;
  }
  DeviceInfo d;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : d.name;
  // Left empty when the sink names no monitor; activating such an endpoint then fails with
  // kEndpointCreateFailed.
  d.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  s->out.push_back(std::move(d));
}
}  // namespace

Result<std::vector<DeviceInfo>> Connection::sources() {
  ListSlot slot;
  auto hr = run(slot.reply, [&] { return libpulse().pa_context_get_source_info_list(ctx_, on_source, &slot); });
  if (failed(hr)) return std::unexpected(hr);
  if (slot.error != PA_OK) return std::unexpected(hresult_from_pa_error(slot.error));
  return std::move(slot.out);
}

Result<std::vector<DeviceInfo>> Connection::sinks() {
  ListSlot slot;
  auto hr = run(slot.reply, [&] { return libpulse().pa_context_get_sink_info_list(ctx_, on_sink, &slot); });
  if (failed(hr)) return std::unexpected(hr);
  if (slot.error != PA_OK) return std::unexpected(hresult_from_pa_error(slot.error));
  return std::move(slot.out);
}

// Uses the same callbacks as the lists: a known name gives one entry and then the end call.
Result<DeviceInfo> Connection::device(DataFlow flow, const std::string& name) {
  ListSlot slot;
  auto hr = run(slot.reply, [&] {
    return flow == DataFlow::Capture ? libpulse().pa_context_get_source_info_by_name(ctx_, name.c_str(), on_source, &slot)
                                     : libpulse().pa_context_get_sink_info_by_name(ctx_, name.c_str(), on_sink, &slot);
  });
  if (failed(hr)) return std::unexpected(hr);
  if (slot.out.empty()) {
    // An unknown name is a device that went away.
    return std::unexpected(slot.error == PA_OK || slot.error == PA_ERR_NOENTITY ? kDeviceInvalidated
                                                                                 : hresult_from_pa_error(slot.error));
  }
  return std::move(slot.out.front());
}

// ---- capture stream ---------------------------------------------------------------

std::optional<pa_sample_format_t> pa_format_of(const WaveFormat& f) {
  if (f.is_float()) {
    if (f.bits_per_sample == 32) return PA_SAMPLE_FLOAT32LE;
    return std::nullopt;
  }
  const bool pcm = f.format_tag == WaveFormat::kTagPcm ||
                   (f.format_tag == WaveFormat::kTagExtensible && f.sub_format == WaveFormat::SubFormat::Pcm);
  if (!pcm) return std::nullopt;
  switch (f.bits_per_sample) {
    // A packed 24-bit format has no case here and ends up as unsupported, as do 64-bit floats
    // above.
    case 8: return PA_SAMPLE_U8;
    case 16: return PA_SAMPLE_S16LE;
    // 24 valid bits in a 32-bit container sit in the upper bytes: the same
    // layout as full 32-bit samples.
    case 32: return PA_SAMPLE_S32LE;
    default: return std::nullopt;
  }
}

HRESULT CaptureState::initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) {
  if (stream_) return kAlreadyInitialized;
  const bool loopback = (flags & kStreamFlagLoopback) != 0;
  // Loopback and flow have to agree: a render endpoint is recorded only with the loopback flag, a
  // capture endpoint only without it.
  if (loopback != (flow_ == DataFlow::Render)) return kWrongEndpointType;
  if (duration < 0) return kInvalidArg;
  auto sample_format = pa_format_of(format);
  // The channel limit is checked before the narrowing cast below; without it a count such as 258
  // would turn into 2.
  if (!sample_format || format.channels == 0 || format.channels > PA_CHANNELS_MAX ||
      format.samples_per_sec == 0 || format.samples_per_sec > PA_RATE_MAX)
    return kUnsupportedFormat;
  pa_sample_spec spec{*sample_format, format.samples_per_sec, static_cast<std::uint8_t>(format.channels)};
  if (!libpulse().pa_sample_spec_valid(&spec)) return kUnsupportedFormat;
  pa_channel_map map;
  libpulse().pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  rate_ = spec.rate;
  bytes_per_frame_ = static_cast<std::uint32_t>(libpulse().pa_frame_size(&spec));
  // The duration is rounded to the nearest frame and raised to at least two periods. At 48000 Hz a
  // duration of 0 gives 1000000 * 48000 / 10000000 = 4800 frames, while a 5 ms request gives 240
  // and is raised to 2 * 480 = 960.
  const std::int64_t buffer = duration > 0 ? duration : kDefaultBuffer100ns;
  buffer_frames_ = static_cast<std::uint32_t>(
      std::max<std::int64_t>((buffer * rate_ + 5000000) / 10000000, 2 * (kPeriod100ns * rate_ / 10000000)));
  // The ring holds twice the buffer, so that a reader that keeps to the
  // buffer's bound never loses data.
  capacity_ = static_cast<std::uint64_t>(buffer_frames_) * 2 * bytes_per_frame_;
  ring_.assign(capacity_, std::byte{0});

  // Held from here to the return, except during the waits below, so the stream callbacks cannot
  // run while the stream is only half set up.
  MainloopLock lk(conn_->mainloop());
  if (libpulse().pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) return kServiceNotRunning;
  stream_ = libpulse().pa_stream_new(conn_->context(), "velto capture", &spec, &map);
  if (!stream_) return hresult_from_pa_error(libpulse().pa_context_errno(conn_->context()));
  libpulse().pa_stream_set_state_callback(stream_, &CaptureState::on_state, this);
  libpulse().pa_stream_set_read_callback(stream_, &CaptureState::on_read, this);
  libpulse().pa_stream_set_overflow_callback(stream_, &CaptureState::on_overflow, this);
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server. tlength, prebuf and minreq matter to playback only;
  // fragsize asks for one period per delivery, 480 * 8 = 3840 bytes at 48000 Hz with 8-byte
  // frames.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kPeriod100ns * rate_ / 10000000) * bytes_per_frame_;
  // Corked, so that no audio flows before start(). DONT_MOVE keeps the server from moving the
  // stream to another source, which would silently change the device behind this endpoint.
  const auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                           PA_STREAM_DONT_MOVE);
  // Undoes a stream that did not come up. Callbacks are cleared before the disconnect so that it
  // is not recorded as a stream failure, and stream_ becomes null so that initialized() stays
  // false.
  auto release = [&](bool disconnect, HRESULT hr) {
    libpulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    libpulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    libpulse().pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (disconnect) libpulse().pa_stream_disconnect(stream_);
    libpulse().pa_stream_unref(stream_);
    stream_ = nullptr;
    return hr;
  };
  if (libpulse().pa_stream_connect_record(stream_, record_from_.c_str(), &attr, stream_flags) < 0)
    return release(false, hresult_from_pa_error(libpulse().pa_context_errno(conn_->context())));
  // Wait for the stream to become ready (or fail), bounded.
  const auto deadline = std::chrono::steady_clock::now() + conn_->options().operation_bound;
  // The stream state is the truth and ready_ only a wake-up: intermediate states wake the loop
  // too, and it checks again under the lock.
  for (;;) {
    const auto state = libpulse().pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      const int err = libpulse().pa_context_errno(conn_->context());
      // An unknown device name is a device that is gone.
      HRESULT hr = err == PA_OK || err == PA_ERR_INVALID ? kDeviceInvalidated : hresult_from_pa_error(err);
      return release(false, hr);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
    // expired.
    if (left <= std::chrono::milliseconds::zero()) return release(true, kTimeout);
    // The mainloop thread can deliver the state change only while the lock is free.
    libpulse().pa_threaded_mainloop_unlock(conn_->mainloop());
    ready_.wait(left);
    libpulse().pa_threaded_mainloop_lock(conn_->mainloop());
    std::lock_guard g(ready_.mu);
    // Cleared with the mainloop lock held, so no state callback can fall between the reset and the
    // next look at the state. Without the reset the following waits would return at once.
    ready_.done = false;
  }
  return kOk;
}

// Does nothing for a stream that was never created. Once the callbacks are cleared under the lock,
// the mainloop thread can no longer reach this object, and disconnecting raises no failure.
void CaptureState::teardown() {
  if (!stream_) return;
  MainloopLock lk(conn_->mainloop());
  libpulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
  libpulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  libpulse().pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  if (libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY || libpulse().pa_stream_get_state(stream_) == PA_STREAM_CREATING)
    libpulse().pa_stream_disconnect(stream_);
  libpulse().pa_stream_unref(stream_);
  stream_ = nullptr;
  event_.reset();
}

void CaptureState::on_state(pa_stream* s, void* self) {
  auto* st = static_cast<CaptureState*>(self);
  const auto state = libpulse().pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    const int err = libpulse().pa_context_errno(libpulse().pa_stream_get_context(s));
    HRESULT hr = kDeviceInvalidated;
    // A lost connection is told apart from a lost device, since a connection that ends takes its
    // streams down with it.
    if (err == PA_ERR_CONNECTIONTERMINATED || libpulse().pa_context_get_state(libpulse().pa_stream_get_context(s)) != PA_CONTEXT_READY)
      hr = kServiceNotRunning;
    else if (err == PA_ERR_ACCESS)
      hr = kAccessDenied;
    st->invalidate(hr);
  }
  // Done for each state, so that initialize() wakes for success and failure alike.
  st->ready_.finish();
}

void CaptureState::invalidate(HRESULT hr) {
  HRESULT expected = kOk;
  // Only the first failure is kept; a later one cannot replace the original cause. The event is
  // signalled even so, so that a reader waiting for audio wakes up and finds the failure.
  failure_.compare_exchange_strong(expected, hr);
  if (event_) event_->signal();
}

void CaptureState::on_overflow(pa_stream*, void* self) {
  static_cast<CaptureState*>(self)->discontinuity_.store(true, std::memory_order_release);
}

// Takes the pending fragments from the server and copies what fits into the ring. Data that does
// not fit is dropped and marked as a discontinuity; this thread never waits for the reader, as
// that would stall the whole connection.
void CaptureState::on_read(pa_stream* s, std::size_t, void* self) {
  auto* st = static_cast<CaptureState*>(self);
  bool wrote = false;
  for (;;) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (libpulse().pa_stream_peek(s, &data, &n) < 0) break;
    // No data and no length means the server's buffer is empty, and there is nothing to drop. No
    // data with a length is a hole, which has to be dropped like a fragment.
    if (!data && n == 0) break;
    if (st->failure_.load(std::memory_order_acquire) == kOk) {
      const std::uint64_t w = st->write_pos_.load(std::memory_order_relaxed);
      // Pairs with the release in release_buffer: space counted as free here is space the reader
      // has finished with.
      const std::uint64_t r = st->read_pos_.load(std::memory_order_acquire);
      const std::uint64_t room = st->capacity_ - (w - r);
      std::uint64_t take = std::min<std::uint64_t>(n, room);
      // Only whole frames are stored, or later samples would land in the wrong channel. With room
      // for 20 bytes and 8-byte frames, 16 are taken.
      take -= take % st->bytes_per_frame_;
      if (take < n || !data) st->discontinuity_.store(true, std::memory_order_release);
      std::uint64_t done = 0;
      while (done < take) {
        const std::uint64_t at = (w + done) % st->capacity_;
        // A copy that crosses the end of the ring is split. With a capacity of 76800, a write of
        // 3840 bytes at 76000 copies 800 bytes to the end and 3040 to the start.
        const std::uint64_t chunk = std::min(take - done, st->capacity_ - at);
        if (data)
          std::memcpy(st->ring_.data() + at, static_cast<const std::byte*>(data) + done, chunk);
        else
          std::memset(st->ring_.data() + at, 0, chunk);  // a hole reads as silence
        done += chunk;
      }
      if (take) {
        // Published after the copy; the release order makes the bytes visible to a reader that
        // sees the new position.
        st->write_pos_.store(w + take, std::memory_order_release);
        wrote = true;
      }
    }
    // Each successful peek with data or a hole needs one drop, also when the bytes were not
    // stored, or the next peek would return the same fragment.
    libpulse().pa_stream_drop(s);
  }
  // One signal for the whole batch, so the reader has to keep asking for packets until none is
  // left.
  if (wrote && st->event_) st->event_->signal();
}

// Counts only the frames up to the end of the ring, because a packet is one contiguous span. With
// a capacity of 76800, 3840 queued bytes at 76000 give 800 bytes, or 100 frames of 8 bytes; the
// other 380 frames become the next packet. The read position is handed back so the caller works
// from the same value.
std::uint32_t CaptureState::available_frames(std::uint64_t& r) const {
  r = read_pos_.load(std::memory_order_relaxed);
  const std::uint64_t w = write_pos_.load(std::memory_order_acquire);
  const std::uint64_t contiguous = std::min(w - r, capacity_ - r % capacity_);
  return static_cast<std::uint32_t>(contiguous / bytes_per_frame_);
}

Result<std::uint32_t> CaptureState::next_packet_size() {
  if (!stream_) return std::unexpected(kNotInitialized);
  std::uint64_t r;
  const auto frames = available_frames(r);
  // A failure is reported only when the ring is empty, so audio captured before it still reaches
  // the reader.
  if (frames == 0) {
    if (auto f = failure_.load(std::memory_order_acquire); failed(f)) return std::unexpected(f);
  }
  return frames;
}

HRESULT CaptureState::get_buffer(CapturePacket& p) {
  if (!stream_) return kNotInitialized;
  std::uint64_t r;
  const auto frames = available_frames(r);
  if (frames == 0) {
    if (auto f = failure_.load(std::memory_order_acquire); failed(f)) return f;
    // An empty ring is no error: the caller gets an empty packet, and nothing counts as borrowed.
    p = CapturePacket{};
    borrowed_ = 0;
    return kOk;
  }
  p.data = ring_.data() + r % capacity_;
  p.frames = frames;
  // Exchanged and not just read, so one loss is reported on one packet.
  p.flags = discontinuity_.exchange(false, std::memory_order_acq_rel) ? kBufferFlagDataDiscontinuity : 0;
  // Frames since the stream began that reached the ring; dropped ones are not counted.
  p.device_position = r / bytes_per_frame_;
  const std::uint64_t now = monotonic_100ns();
  const std::uint64_t queued = (write_pos_.load(std::memory_order_acquire) - r) / bytes_per_frame_;
  // Estimates when the packet's first frame was captured by taking the play time of the queued
  // frames off the present time. 480 frames at 48000 Hz give 480 * 10000000 / 48000 = 100000
  // units, which is 10 ms.
  const std::uint64_t age = queued * 10000000u / rate_;
  p.qpc_position = now > age ? now - age : 0;
  borrowed_ = frames;
  return kOk;
}

HRESULT CaptureState::release_buffer(std::uint32_t frames) {
  if (!stream_) return kNotInitialized;
  // More frames than were borrowed would push the read position past data the reader was given.
  // Fewer are allowed; the rest stays in the ring and is offered again.
  if (frames > borrowed_) return kInvalidArg;
  // Frees the space for the writer. The borrowed pointer must not be used after this.
  read_pos_.fetch_add(static_cast<std::uint64_t>(frames) * bytes_per_frame_, std::memory_order_release);
  borrowed_ = 0;
  return kOk;
}

HRESULT CaptureState::position(std::uint64_t& pos, std::uint64_t& qpc) {
  if (!stream_) return kNotInitialized;
  // Counts the frames the reader has released, not those the server has delivered, and pairs them
  // with the present time.
  pos = read_pos_.load(std::memory_order_relaxed) / bytes_per_frame_;
  qpc = monotonic_100ns();
  return kOk;
}

void CaptureState::on_cork_done(pa_stream*, int, void* reply) { static_cast<Reply*>(reply)->finish(); }

HRESULT CaptureState::cork(bool corked) {
  if (!stream_) return kNotInitialized;
  // A failed stream reports its failure for stop as well as start, without asking the server.
  if (auto f = failure_.load(std::memory_order_acquire); failed(f)) return f;
  Reply reply;
  pa_operation* op = nullptr;
  {
    MainloopLock lk(conn_->mainloop());
    // Looked at under the lock, because the stream may have failed since the check above.
    if (libpulse().pa_stream_get_state(stream_) != PA_STREAM_READY) return kDeviceInvalidated;
    op = libpulse().pa_stream_cork(stream_, corked ? 1 : 0, &CaptureState::on_cork_done, &reply);
    if (!op) return hresult_from_pa_error(libpulse().pa_context_errno(conn_->context()));
  }
  const bool finished = reply.wait(conn_->options().operation_bound);
  MainloopLock lk(conn_->mainloop());
  // As in Connection::run, the reply is on this stack frame and must not be reached by a late
  // callback.
  if (!finished) libpulse().pa_operation_cancel(op);
  libpulse().pa_operation_unref(op);
  return finished ? kOk : kTimeout;
}

// ---- COM-like objects -------------------------------------------------------------

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<CaptureState> s) : s_(std::move(s)) {}
  Result<std::uint32_t> next_packet_size() override { return s_->next_packet_size(); }
  HRESULT get_buffer(CapturePacket& packet) override { return s_->get_buffer(packet); }
  HRESULT release_buffer(std::uint32_t frames) override { return s_->release_buffer(frames); }

 private:
  std::shared_ptr<CaptureState> s_;
};

class PulseClock final : public AudioClock {
 public:
  explicit PulseClock(std::shared_ptr<CaptureState> s) : s_(std::move(s)) {}
  HRESULT position(std::uint64_t& position, std::uint64_t& qpc) override { return s_->position(position, qpc); }

 private:
  std::shared_ptr<CaptureState> s_;
};

// One activation of an endpoint. It shares its CaptureState with the capture clients and clocks it
// hands out, so the stream is torn down when the last of them goes.
class PulseAudioClient final : public AudioClient {
 public:
  PulseAudioClient(std::shared_ptr<Connection> conn, DataFlow flow, std::string device, std::string record_from)
      : conn_(conn),
        flow_(flow),
        device_(device),
        state_(std::make_shared<CaptureState>(std::move(conn), flow, std::move(device), std::move(record_from))) {}

  Result<WaveFormat> mix_format() override {
    auto d = conn_->device(flow_, device_);
    if (!d) return std::unexpected(d.error());
    // The server converts; float at the device's own rate and channel count
    // loses nothing.
    return float_format(d->rate, d->channels);
  }
  // The third argument is ignored; the period stays fixed at kPeriod100ns.
  HRESULT initialize(std::uint32_t stream_flags, std::int64_t buffer_duration, std::int64_t,
                     const WaveFormat& format) override {
    return state_->initialize(stream_flags, buffer_duration, format);
  }
  Result<std::uint32_t> buffer_size() override {
    if (!state_->initialized()) return std::unexpected(kNotInitialized);
    return state_->buffer_frames();
  }
  Result<std::int64_t> device_period() override { return kPeriod100ns; }
  Result<std::int64_t> stream_latency() override {
    if (!state_->initialized()) return std::unexpected(kNotInitialized);
    return 2 * kPeriod100ns;
  }
  // May be called before or after initialize(). Without an event the ring still fills, but nobody
  // is woken.
  HRESULT set_event_handle(std::shared_ptr<Event> event) override {
    if (!event) return kInvalidArg;
    state_->set_event(std::move(event));
    return kOk;
  }
  Result<std::shared_ptr<CaptureClient>> capture_client() override {
    if (!state_->initialized()) return std::unexpected(kNotInitialized);
    return std::make_shared<PulseCaptureClient>(state_);
  }
  Result<std::shared_ptr<AudioClock>> audio_clock() override {
    if (!state_->initialized()) return std::unexpected(kNotInitialized);
    return std::make_shared<PulseClock>(state_);
  }
  HRESULT start() override { return state_->cork(false); }
  HRESULT stop() override { return state_->cork(true); }

 private:
  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::string device_;
  // Declared after conn_ and device_ on purpose: the constructor copies its arguments into those
  // first and then moves them into this one.
  std::shared_ptr<CaptureState> state_;
};

class Enumerator;

// A snapshot of one device as listed by the server. Its name and description do not follow later
// changes, and it stays tied to the connection it came from.
class PulseEndpointImpl final : public PulseEndpoint {
 public:
  PulseEndpointImpl(std::shared_ptr<Connection> conn, DataFlow flow, bool follows_default, DeviceInfo info)
      : conn_(std::move(conn)), flow_(flow), follows_default_(follows_default), info_(std::move(info)) {}

  Result<std::string> id() override { return info_.name; }
  Result<std::string> friendly_name() override { return info_.description; }
  Result<DataFlow> data_flow() override { return flow_; }
  Result<std::shared_ptr<AudioClient>> activate() override {
    // An endpoint from a dead connection does not reconnect; a new one has to be fetched from the
    // enumerator.
    if (!conn_->alive()) return std::unexpected(kServiceNotRunning);
    std::string from = flow_ == DataFlow::Render ? info_.monitor_source : info_.name;
    if (from.empty()) return std::unexpected(kEndpointCreateFailed);
    return std::make_shared<PulseAudioClient>(conn_, flow_, info_.name, std::move(from));
  }
  bool is_monitor() const override { return flow_ == DataFlow::Render; }
  bool follows_default() const override { return follows_default_; }

 private:
  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  bool follows_default_;
  DeviceInfo info_;
};

class Enumerator final : public PulseEnumerator {
 public:
  explicit Enumerator(PulseOptions options) : options_(std::move(options)) {}

  // Returns the live connection or opens a new one. The mutex is held while opening, so
  // simultaneous callers share one attempt, and may wait as long as it takes.
  Result<std::shared_ptr<Connection>> connection() {
    std::lock_guard lk(mu_);
    if (conn_ && conn_->alive()) return conn_;
    // Drops only this reference; endpoints and clients of the old connection keep it until they
    // are gone.
    conn_.reset();
    auto c = Connection::open(options_);
    if (!c) return std::unexpected(c.error());
    conn_ = *c;
    return conn_;
  }

  Result<std::vector<std::shared_ptr<Endpoint>>> endpoints() override {
    auto conn = connection();
    if (!conn) {
      // With this option a machine without a sound server looks like one without devices. Errors
      // after the connection is made are still reported.
      if (options_.empty_when_unreachable) return std::vector<std::shared_ptr<Endpoint>>{};
      return std::unexpected(conn.error());
    }
    auto sources = (*conn)->sources();
    if (!sources) return std::unexpected(sources.error());
    auto sinks = (*conn)->sinks();
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<std::shared_ptr<Endpoint>> out;
    for (auto& s : *sources) {
      if (s.is_monitor_source) continue;  // stands for its sink's loopback
      out.push_back(std::make_shared<PulseEndpointImpl>(*conn, DataFlow::Capture, false, std::move(s)));
    }
    for (auto& s : *sinks)
      out.push_back(std::make_shared<PulseEndpointImpl>(*conn, DataFlow::Render, false, std::move(s)));
    return out;
  }

  Result<std::shared_ptr<Endpoint>> default_endpoint(DataFlow flow) override {
    auto conn = connection();
    if (!conn) return std::unexpected(options_.empty_when_unreachable ? kNotFound : conn.error());
    auto defaults = (*conn)->server_defaults();
    if (!defaults) return std::unexpected(defaults.error());
    // Refers into the result above, which stays in scope until the return.
    const std::string& name = flow == DataFlow::Capture ? defaults->source : defaults->sink;
    if (name.empty()) return std::unexpected(kNotFound);
    auto info = (*conn)->device(flow, name);
    // The default can vanish between the two queries; this reads as having no default, not as an
    // error of a device in use.
    if (!info) return std::unexpected(info.error() == kDeviceInvalidated ? kNotFound : info.error());
    return std::make_shared<PulseEndpointImpl>(*conn, flow, true, std::move(*info));
  }

  HRESULT register_default_change(DataFlow flow, std::shared_ptr<Event> event) override {
    if (!event) return kInvalidArg;
    auto conn = connection();
    if (!conn) return options_.empty_when_unreachable ? kOk : conn.error();
    (*conn)->add_watch(flow, event);
    std::lock_guard lk(mu_);
    // Recorded with its connection, since connection() may return another one by the time the
    // watch is removed.
    watched_.emplace_back(event.get(), *conn);
    return kOk;
  }

  void unregister_default_change(const Event* event) override {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(watched_.begin(), watched_.end(), [&](const auto& w) { return w.first == event; });
      // An event with no recorded watch, such as one registered while the server was unreachable,
      // is ignored.
      if (it == watched_.end()) return;
      conn = std::move(it->second);
      watched_.erase(it);
    }
    // Called after mu_ is released, so the enumerator's mutex is not held while waiting for the
    // mainloop lock.
    conn->remove_watch(event);
  }

 private:
  PulseOptions options_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  // Each watch with the connection it was registered on.
  std::vector<std::pair<const Event*, std::shared_ptr<Connection>>> watched_;
};

}  // namespace

// Opens the connection at once, so an unreachable server is an error here even if
// empty_when_unreachable is set.
Result<std::shared_ptr<PulseEnumerator>> PulseEnumerator::connect(PulseOptions options) {
  auto e = std::make_shared<Enumerator>(std::move(options));
  auto c = e->connection();
  if (!c) return std::unexpected(c.error());
  return e;
}

// Makes no contact with the server; the first query or watch opens the connection.
std::shared_ptr<PulseEnumerator> PulseEnumerator::lazy(PulseOptions options) {
  return std::make_shared<Enumerator>(std::move(options));
}

std::shared_ptr<DeviceEnumerator> pulse_enumerator() {
  // Built on the first call and shared by the whole process; initialization of a local static is
  // thread-safe in C++.
  static std::shared_ptr<DeviceEnumerator> e = [] {
    PulseOptions o;
    o.empty_when_unreachable = true;
    return std::shared_ptr<DeviceEnumerator>(PulseEnumerator::lazy(std::move(o)));
  }();
  return e;
}

}  // namespace velto::platform::wasapi::pulse
