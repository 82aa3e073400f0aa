/*
 * Plays the part of audio capture devices in memory, so that capture code can be driven step by
 * step without hardware. Activating an endpoint yields a client, which has to be initialised and
 * then started before push_bytes accepts data; each pushed packet is queued and signalled through
 * the client's event, then read with get_buffer and removed by release_buffer. The endpoint, its
 * clients and their capture objects share one mutex-guarded State, whose condition variable serves
 * the wait functions. Failures are scripted by step name and hooks run at fixed points of the
 * exchange. The enumerator keeps its own lock, the endpoint list, the defaults and the events to
 * signal when a default changes.
 */
#include "platform/wasapi/fake/fake_wasapi.hpp"

#include <algorithm>

namespace velto::platform::wasapi::fake {

// Derives the dependent fields from the basic ones. For 48000 Hz, 2 channels and 16 bits,
// block_align is 4 and avg_bytes_per_sec 192000, with the plain PCM tag. Above 16 bits the
// extensible tag and a cb_size of 22 are used. A valid_bits of 0 means that all bits are valid.
WaveFormat pcm_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                      std::uint16_t valid_bits) {
  WaveFormat f;
  f.format_tag = bits > 16 ? WaveFormat::kTagExtensible : WaveFormat::kTagPcm;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.valid_bits_per_sample = valid_bits ? valid_bits : bits;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.cb_size = f.format_tag == WaveFormat::kTagExtensible ? 22 : 0;
  f.sub_format = WaveFormat::SubFormat::Pcm;
  return f;
}

// One pushed block of audio; `position` is the number of frames pushed before it.
struct Packet {
  std::vector<std::byte> bytes;
  std::uint32_t frames;
  std::uint32_t flags;
  std::uint64_t position;
};

// Held by shared_ptr from the endpoint and its clients, so a client may outlive the endpoint. `mu`
// guards every field.
struct FakeEndpoint::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Keyed by step name, such as "start" or "get_buffer"; an entry stays in force until it is
  // cleared.
  std::map<std::string, HRESULT> failures;
  std::function<void()> activate_hook;
  std::function<void()> borrowed_hook;
  std::function<void()> released_hook;
  int activations = 0;
  int starts = 0;
  int stops = 0;
  int live_clients = 0;
  // The started stream.
  std::uint64_t started_client = 0;
  // Starts at 1 because a started_client of 0 means that no stream is running.
  std::uint64_t next_client = 1;
  // The started client's event, null while nothing runs; push_bytes and fail signal it.
  std::shared_ptr<Event> event;
  // The front packet stays here while it is borrowed and leaves only in release_buffer.
  std::deque<Packet> queue;
  bool borrowed = false;
  // Total frames pushed to this endpoint; it carries on across stops and new clients.
  std::uint64_t position = 0;

  // Takes `mu` itself, and the mutex is not recursive, so callers must not hold it. Methods that
  // already hold the lock look in `failures` directly.
  HRESULT failure(const std::string& step) const {
    std::lock_guard lk(mu);
    auto it = failures.find(step);
    return it == failures.end() ? kOk : it->second;
  }
};

namespace {

// One object serves as both capture client and clock, since both answer from the same State.
class FakeCaptureClient final : public CaptureClient, public AudioClock {
 public:
  FakeCaptureClient(std::shared_ptr<FakeEndpoint::State> s) : s_(std::move(s)) {}

  Result<std::uint32_t> next_packet_size() override {
    std::lock_guard lk(s_->mu);
    if (auto it = s_->failures.find("next_packet_size"); it != s_->failures.end())
      return std::unexpected(it->second);
    return s_->queue.empty() ? 0u : s_->queue.front().frames;
  }
  // Lends out the front packet without copying it. `p.data` stays valid while later packets are
  // pushed, because appending to a deque does not move its elements. A second call before
  // release_buffer returns the same packet; an empty queue gives kFail.
  HRESULT get_buffer(CapturePacket& p) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(s_->mu);
      if (auto it = s_->failures.find("get_buffer"); it != s_->failures.end()) return it->second;
      if (s_->queue.empty()) return kFail;
      auto& front = s_->queue.front();
      p.data = front.bytes.data();
      p.frames = front.frames;
      p.flags = front.flags;
      p.device_position = front.position;
      p.qpc_position = 0;
      s_->borrowed = true;
      hook = s_->borrowed_hook;
      // Kept with the borrow, so the matching release runs the hook that was set at this moment
      // even if the hooks are replaced in between.
      released_hook_ = s_->released_hook;
    }
    // Runs after the lock is dropped, so the hook may call back into the endpoint, for example to
    // push another packet.
    if (hook) hook();
    return kOk;
  }
  HRESULT release_buffer(std::uint32_t) override {
    // Called before the packet is popped and without the lock: the bytes are still there, and
    // wait_consumed cannot see this packet as consumed until the hook has returned.
    if (released_hook_) released_hook_();
    std::lock_guard lk(s_->mu);
    // A scripted failure leaves the packet queued and still marked as borrowed.
    if (auto it = s_->failures.find("release_buffer"); it != s_->failures.end()) return it->second;
    // The queue can be empty despite a borrow, because destroying the started client clears it.
    if (s_->borrowed && !s_->queue.empty()) s_->queue.pop_front();
    s_->borrowed = false;
    s_->cv.notify_all();
    return kOk;
  }
  HRESULT position(std::uint64_t& pos, std::uint64_t& qpc) override {
    std::lock_guard lk(s_->mu);
    // Counts what was pushed, not what the reader has released.
    pos = s_->position;
    qpc = 0;
    return kOk;
  }

 private:
  std::shared_ptr<FakeEndpoint::State> s_;
  std::function<void()> released_hook_;  // capture thread only
};

class FakeAudioClient final : public AudioClient {
 public:
  FakeAudioClient(std::shared_ptr<FakeEndpoint::State> s, WaveFormat mix,
                  std::optional<std::pair<std::int64_t, std::int64_t>> limits)
      : s_(std::move(s)), mix_(mix), limits_(limits), capture_(std::make_shared<FakeCaptureClient>(s_)) {
    std::lock_guard lk(s_->mu);
    id_ = s_->next_client++;
    ++s_->live_clients;
  }
  // Only the client that is currently started clears the queue and the event, so destroying an
  // older one leaves a newer stream alone.
  ~FakeAudioClient() override {
    std::lock_guard lk(s_->mu);
    --s_->live_clients;
    if (s_->started_client == id_) {
      s_->started_client = 0;
      s_->queue.clear();
      s_->event.reset();
    }
    s_->cv.notify_all();
  }

  Result<WaveFormat> mix_format() override {
    if (auto hr = s_->failure("mix_format"); failed(hr)) return std::unexpected(hr);
    return mix_;
  }
  // Accepts only the mix format's channels, rate, sample size and float or integer kind, and only
  // once. A format that is refused leaves the client uninitialised, so another attempt is
  // possible.
  HRESULT initialize(std::uint32_t, std::int64_t duration, std::int64_t, const WaveFormat& f) override {
    if (auto hr = s_->failure("initialize"); failed(hr)) return hr;
    if (initialized_) return kAlreadyInitialized;
    if (f.channels != mix_.channels || f.samples_per_sec != mix_.samples_per_sec ||
        f.bits_per_sample != mix_.bits_per_sample || f.is_float() != mix_.is_float())
      return kUnsupportedFormat;
    initialized_ = true;
    // Durations are in units of 100 ns: 1000000 at 48000 Hz gives 4800 frames. Zero or less falls
    // back to a hundredth of a second, 480 frames at that rate.
    buffer_frames_ = duration > 0 ? static_cast<std::uint32_t>(duration * mix_.samples_per_sec / 10000000)
                                  : mix_.samples_per_sec / 100;
    return kOk;
  }
  Result<std::uint32_t> buffer_size() override {
    if (auto hr = s_->failure("buffer_size"); failed(hr)) return std::unexpected(hr);
    if (!initialized_) return std::unexpected(kNotInitialized);
    return buffer_frames_;
  }
  Result<std::int64_t> device_period() override {
    if (auto hr = s_->failure("device_period"); failed(hr)) return std::unexpected(hr);
    return std::int64_t{100000};
  }
  Result<std::pair<std::int64_t, std::int64_t>> buffer_size_limits(const WaveFormat&) override {
    if (auto hr = s_->failure("buffer_size_limits"); failed(hr)) return std::unexpected(hr);
    // Endpoints scripted without limits answer as if the query were not supported.
    if (!limits_) return std::unexpected(kNoInterface);
    return *limits_;
  }
  Result<std::int64_t> stream_latency() override {
    if (auto hr = s_->failure("stream_latency"); failed(hr)) return std::unexpected(hr);
    return std::int64_t{100000};
  }
  HRESULT set_event_handle(std::shared_ptr<Event> e) override {
    if (auto hr = s_->failure("set_event_handle"); failed(hr)) return hr;
    // Only stored here; it reaches the shared State, and so push_bytes, at the next start().
    event_ = std::move(e);
    return kOk;
  }
  Result<std::shared_ptr<CaptureClient>> capture_client() override {
    if (auto hr = s_->failure("capture_client"); failed(hr)) return std::unexpected(hr);
    return std::shared_ptr<CaptureClient>(capture_);
  }
  Result<std::shared_ptr<AudioClock>> audio_clock() override {
    if (auto hr = s_->failure("audio_clock"); failed(hr)) return std::unexpected(hr);
    return std::shared_ptr<AudioClock>(capture_);
  }
  HRESULT start() override {
    if (auto hr = s_->failure("start"); failed(hr)) return hr;
    if (!initialized_) return kNotInitialized;
    // Locked only now because failure() above takes the same mutex.
    std::lock_guard lk(s_->mu);
    ++s_->starts;
    // The latest start wins: it replaces whichever client was started before.
    s_->started_client = id_;
    s_->event = event_;
    s_->cv.notify_all();
    return kOk;
  }
  HRESULT stop() override {
    if (auto hr = s_->failure("stop"); failed(hr)) return hr;
    std::lock_guard lk(s_->mu);
    // Counted even when this client is not the started one. Packets already queued stay in the
    // queue.
    ++s_->stops;
    if (s_->started_client == id_) {
      s_->started_client = 0;
      s_->event.reset();
    }
    s_->cv.notify_all();
    return kOk;
  }

 private:
  // Must be declared before capture_: members are initialised in declaration order and capture_ is
  // built from s_.
  std::shared_ptr<FakeEndpoint::State> s_;
  WaveFormat mix_;
  std::optional<std::pair<std::int64_t, std::int64_t>> limits_;
  std::shared_ptr<FakeCaptureClient> capture_;
  std::shared_ptr<Event> event_;
  std::uint64_t id_ = 0;
  bool initialized_ = false;
  std::uint32_t buffer_frames_ = 0;
};

}  // namespace

FakeEndpoint::FakeEndpoint(EndpointScript script)
    : script_(std::move(script)), state_(std::make_shared<State>()) {}

Result<std::string> FakeEndpoint::id() {
  if (!script_.id) return std::unexpected(kNotFound);
  return *script_.id;
}
Result<std::string> FakeEndpoint::friendly_name() {
  if (!script_.name) return std::unexpected(kNotFound);
  return *script_.name;
}
Result<DataFlow> FakeEndpoint::data_flow() { return script_.flow; }

Result<std::shared_ptr<AudioClient>> FakeEndpoint::activate() {
  std::function<void()> hook;
  {
    std::lock_guard lk(state_->mu);
    // Counted before the hook and the failure check, so failed attempts are included.
    ++state_->activations;
    hook = state_->activate_hook;
  }
  // Runs unlocked and ahead of the failure check, so a hook that calls fail("activate", ...)
  // affects this very attempt.
  if (hook) hook();
  if (auto hr = state_->failure("activate"); failed(hr)) return std::unexpected(hr);
  return std::shared_ptr<AudioClient>(std::make_shared<FakeAudioClient>(state_, script_.format, script_.buffer_limits));
}

void FakeEndpoint::fail(const std::string& step, HRESULT hr) {
  std::lock_guard lk(state_->mu);
  state_->failures[step] = hr;
  // Wakes a capture thread waiting for its event, so that it meets the failure without another
  // packet being pushed.
  if (state_->event) state_->event->signal();
}
void FakeEndpoint::clear_failure(const std::string& step) {
  std::lock_guard lk(state_->mu);
  state_->failures.erase(step);
}
void FakeEndpoint::set_activate_hook(std::function<void()> hook) {
  std::lock_guard lk(state_->mu);
  state_->activate_hook = std::move(hook);
}
// Both take effect from the next get_buffer; a packet already borrowed keeps the released hook it
// was lent with.
void FakeEndpoint::set_packet_hooks(std::function<void()> borrowed, std::function<void()> released) {
  std::lock_guard lk(state_->mu);
  state_->borrowed_hook = std::move(borrowed);
  state_->released_hook = std::move(released);
}

// Returns false, with nothing queued and the position unchanged, unless a client was started with
// an event set. Two pushes of 480 frames on a new endpoint get positions 0 and 480. `frames` is
// not compared with `bytes`.
bool FakeEndpoint::push_bytes(const void* data, std::size_t bytes, std::uint32_t frames,
                              std::uint32_t flags) {
  std::lock_guard lk(state_->mu);
  if (state_->started_client == 0 || !state_->event) return false;
  Packet p;
  p.bytes.resize(bytes);
  // With zero bytes `data` is not touched and may be null.
  if (bytes) std::memcpy(p.bytes.data(), data, bytes);
  p.frames = frames;
  p.flags = flags;
  p.position = state_->position;
  state_->position += frames;
  state_->queue.push_back(std::move(p));
  state_->event->signal();
  return true;
}

// True once each queued packet has been released, and at once when none was pushed; false when the
// bound passes first.
bool FakeEndpoint::wait_consumed(std::chrono::milliseconds bound) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, bound, [&] { return state_->queue.empty() && !state_->borrowed; });
}
bool FakeEndpoint::wait_started(std::chrono::milliseconds bound) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, bound, [&] { return state_->started_client != 0; });
}
// Waits for the clients to be destroyed, not merely stopped.
bool FakeEndpoint::wait_released(std::chrono::milliseconds bound) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, bound, [&] { return state_->live_clients == 0; });
}
int FakeEndpoint::activations() const {
  std::lock_guard lk(state_->mu);
  return state_->activations;
}
int FakeEndpoint::starts() const {
  std::lock_guard lk(state_->mu);
  return state_->starts;
}
int FakeEndpoint::stops() const {
  std::lock_guard lk(state_->mu);
  return state_->stops;
}
int FakeEndpoint::live_clients() const {
  std::lock_guard lk(state_->mu);
  return state_->live_clients;
}
bool FakeEndpoint::started() const {
  std::lock_guard lk(state_->mu);
  return state_->started_client != 0;
}

std::shared_ptr<FakeEndpoint> FakeEnumerator::add(EndpointScript script) {
  auto e = std::make_shared<FakeEndpoint>(std::move(script));
  std::lock_guard lk(mu_);
  endpoints_.push_back(e);
  return e;
}
// The endpoint need not have been added to the list, and null removes the default. Watchers of
// this flow are signalled after the change, so a woken one reads the new value.
void FakeEnumerator::set_default(DataFlow flow, std::shared_ptr<FakeEndpoint> endpoint) {
  std::lock_guard lk(mu_);
  (flow == DataFlow::Capture ? default_capture_ : default_render_) = std::move(endpoint);
  for (auto& [f, e] : watches_)
    if (f == flow) e->signal();
}
HRESULT FakeEnumerator::register_default_change(DataFlow flow, std::shared_ptr<Event> event) {
  std::lock_guard lk(mu_);
  // A listing failure makes registration fail as well, and no watch is kept.
  if (failed(listing_failure_)) return listing_failure_;
  watches_.emplace_back(flow, std::move(event));
  return kOk;
}
void FakeEnumerator::unregister_default_change(const Event* event) {
  std::lock_guard lk(mu_);
  // Matches by address and removes every watch that holds this event; an unknown one changes
  // nothing.
  std::erase_if(watches_, [&](const auto& w) { return w.second.get() == event; });
}
std::size_t FakeEnumerator::watches() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}
void FakeEnumerator::set_audio_system(std::string name) {
  std::lock_guard lk(mu_);
  audio_system_ = std::move(name);
}
std::string FakeEnumerator::audio_system() const {
  std::lock_guard lk(mu_);
  return audio_system_;
}
// Stays in force until a success code is set; default_endpoint is not affected.
void FakeEnumerator::fail_listing(HRESULT hr) {
  std::lock_guard lk(mu_);
  listing_failure_ = hr;
}
Result<std::vector<std::shared_ptr<Endpoint>>> FakeEnumerator::endpoints() {
  std::lock_guard lk(mu_);
  if (failed(listing_failure_)) return std::unexpected(listing_failure_);
  // A copy of the list, so endpoints added later do not appear in it.
  return std::vector<std::shared_ptr<Endpoint>>(endpoints_.begin(), endpoints_.end());
}
Result<std::shared_ptr<Endpoint>> FakeEnumerator::default_endpoint(DataFlow flow) {
  std::lock_guard lk(mu_);
  auto& d = flow == DataFlow::Capture ? default_capture_ : default_render_;
  if (!d) return std::unexpected(kNotFound);
  return std::shared_ptr<Endpoint>(d);
}

}  // namespace velto::platform::wasapi::fake
