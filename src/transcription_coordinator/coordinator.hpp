#pragma once
// The transcription coordinator: one thread that turns the presses and
// releases of the two dictation bindings, command-line toggles, cancel
// notices and pipeline-finished notices into at most one recording at a time.
//
// The end of the program is a message too (notify_end): taken after every
// input sent before it, it stops a recording still running as a stop does
// (the dictation is kept), forgets a press remembered while busy, and from
// then on no input starts a recording.
//
// Everything reaches it as a CoordinatorMessage on one unbounded channel,
// consumed strictly in arrival order. Instants are stamped by the sender
// (send_input), so the 30 ms debounce, the 50 ms release confirmation and
// the hold threshold measure the time between the physical events.
//
// A cancel is a message on that channel as well, whoever sends it (the
// cancel shortcut, the tray, the overlay, a forwarded "--cancel"): the
// coordinator thread takes it after every input sent before it has been
// handled, and only then abandons the dictation through its host. So a
// cancel never overtakes a press whose start is still under way; it ends
// the recording that press began.
//
// The thread owns all of its state; no lock guards it. While a release waits
// for confirmation it waits on the channel until the confirmation deadline
// (through the injectable clock); otherwise it blocks until a message
// arrives, re-arming an hour-long bound without doing any work.
//
// Log target: "velto_app_lib::transcription_coordinator".

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/wire_enums.hpp"
#include "utils/clock.hpp"
#include "utils/channel.hpp"

namespace velto::transcription_coordinator {

inline constexpr const char* kLogTarget = "velto_app_lib::transcription_coordinator";
inline constexpr std::string_view kTranscribe = "transcribe";
inline constexpr std::string_view kTranscribeWithPostProcess = "transcribe_with_post_process";
inline constexpr std::chrono::milliseconds kDebounce{30};
inline constexpr std::chrono::milliseconds kReleaseConfirm{50};

using SteadyTime = utils::Clock::SteadyTime;
using Duration = std::chrono::nanoseconds;

// How a binding's key events drive a recording.
enum class Activation { Toggle, PushToTalk, HoldOrToggle };

struct BindingInput {
  std::string binding_id;
  std::string shortcut;  // "CLI" for command-line toggles
  Duration hold_threshold{};
  SteadyTime at{};
  bool pressed = false;
  bool skip_debounce = false;
  Activation activation = Activation::Toggle;
};

struct CoordinatorMessage {
  enum class Kind { Input, Cancel, PipelineDone, End };
  Kind kind = Kind::Input;
  BindingInput input;  // Input
  // End: called on the coordinator thread once the end is carried out.
  std::function<void()> done;
};

// The interface's phase: "started", "locked", "stopped", "cancelled".
using RecordingPhase = velto::RecordingPhase;
std::string_view phase_wire_name(RecordingPhase phase);
// Debug form: Started, Locked, Stopped, Cancelled.
std::string_view phase_debug_name(RecordingPhase phase);
// {"phase":"started"}: the compact RecordingStateEvent.
std::string recording_state_payload(RecordingPhase phase);
inline constexpr std::string_view kRecordingStateEvent = "recording-state-event";

// A start/stop pair looked up by binding id.
class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(std::string_view binding_id, std::string_view shortcut) = 0;
  virtual void stop(std::string_view binding_id, std::string_view shortcut) = 0;
};

// What the coordinator drives.
class CoordinatorHost {
 public:
  virtual ~CoordinatorHost() = default;
  // The action of a binding id, or null.
  virtual std::shared_ptr<ShortcutAction> find_action(std::string_view id) = 0;
  virtual bool is_recording() = 0;
  virtual std::expected<void, std::string> emit_recording_state(RecordingPhase phase) = 0;
  // Abandons whatever dictation is in progress and returns every part of the
  // pipeline to idle; called on the coordinator thread for a Cancel message.
  // True when a recording (or a stopped dictation's pipeline) was abandoned:
  // the cancel is then reported.
  virtual bool cancel_operation() = 0;
};

// The unbounded channel; closes when the last TranscriptionCoordinator
// handle is gone.
using MessageChannel = utils::Channel<CoordinatorMessage>;

// The state machine, without the thread (the thread feeds it).
class CoordinatorCore {
 public:
  explicit CoordinatorCore(std::shared_ptr<CoordinatorHost> host) : host_(std::move(host)) {}

  void handle(const CoordinatorMessage& m);
  // The confirmation wait of a pending release timed out.
  void on_deadline();
  std::optional<SteadyTime> deadline() const;

  enum class PhaseKind { Idle, Recording, Busy };
  PhaseKind phase() const { return phase_; }
  bool locked() const { return phase_ == PhaseKind::Recording && started_at_ && locked_; }

 private:
  struct PendingRelease {
    std::string binding_id, shortcut;
    SteadyTime deadline, released_at;
    Duration threshold{};
  };
  struct RememberedPress {
    std::string binding_id, shortcut;
    SteadyTime pressed_at;
    bool locked = false;
  };
  struct Transition {
    enum class Kind { None, Start, Stop } kind = Kind::None;
    std::string binding_id, shortcut, action_id;
  };

  Transition on_input(const BindingInput& in);
  Transition dispatch(const BindingInput& in, bool counting_release);
  Transition release_decision(SteadyTime now, Duration threshold);
  Transition begin(const std::string& binding, const std::string& shortcut, SteadyTime at, bool locked);
  Transition end_recording();
  Transition drain();
  Transition end_of_program();
  void cancel(PhaseKind before);
  void apply(const Transition& t);
  void emit(RecordingPhase phase);

  std::shared_ptr<CoordinatorHost> host_;
  PhaseKind phase_ = PhaseKind::Idle;
  std::string binding_id_;  // Recording
  std::string shortcut_;    // Recording
  std::optional<SteadyTime> started_at_;
  bool locked_ = false;
  std::optional<PendingRelease> pending_;
  std::optional<RememberedPress> remembered_;
  std::optional<SteadyTime> last_press_at_;
  bool upgrade_ = false;
  bool ended_ = false;  // the program is ending: no recording starts
};

// The sending handle; any thread may copy and use it.
class TranscriptionCoordinator {
 public:
  // Called on the coordinator thread after every message or deadline it
  // handled, with the confirmation deadline it will wait for next (tests).
  using HandledHook = std::function<void(std::optional<SteadyTime> next_deadline)>;

  // Starts the coordinator thread. Stops the program with "failed to spawn
  // thread" when the thread cannot start.
  static TranscriptionCoordinator spawn(std::shared_ptr<CoordinatorHost> host,
                                        std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr(),
                                        HandledHook on_handled = {});

  void send_input(std::string binding_id, std::string shortcut, bool pressed, Activation activation,
                  Duration hold_threshold, bool skip_debounce) const;
  void notify_pipeline_done() const;
  // Asks for a cancel: queued behind everything sent before it, carried out
  // on the coordinator thread (CoordinatorHost::cancel_operation). Returns
  // at once.
  void notify_cancel() const;
  // The program is ending: queued behind everything sent before it; `done`
  // runs on the coordinator thread once a running recording was stopped
  // (see the header comment). Returns at once.
  void notify_end(std::function<void()> done) const;
  // Sends a prepared message (its instant as given).
  void send(CoordinatorMessage m) const;

  utils::Clock& clock() const { return *state_->clock; }

 private:
  struct Sender {
    std::shared_ptr<MessageChannel> channel;
    std::shared_ptr<utils::Clock> clock;
    ~Sender() { channel->close(); }
  };
  explicit TranscriptionCoordinator(std::shared_ptr<Sender> s) : state_(std::move(s)) {}
  std::shared_ptr<Sender> state_;
};

}  // namespace velto::transcription_coordinator
