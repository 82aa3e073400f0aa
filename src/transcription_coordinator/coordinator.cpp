/*
 * Runs the recording state machine on one detached thread fed by a message channel. A handle
 * stamps and queues a message; the thread passes it to CoordinatorCore::handle, or calls
 * on_deadline when a release confirmation runs out. Both work in two steps: the decision methods
 * change the state and return a Transition, then apply carries it out through the host's actions
 * and reports the phase. The cycle is Idle, Recording, Busy, and only a pipeline-done message
 * leaves Busy. One press made while Busy can be remembered and started at that point.
 */
#include "transcription_coordinator/coordinator.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ipc/records/records.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "transcription_coordinator/duration_text.hpp"

namespace velto::transcription_coordinator {

namespace {

// Senders stamp an input before queueing it, so inputs from two threads can arrive with their
// instants reversed; a difference of -5 ms then counts as 0.
Duration non_negative(Duration d) { return d.count() < 0 ? Duration(0) : d; }

bool is_hold_style(Activation a) { return a == Activation::PushToTalk || a == Activation::HoldOrToggle; }
}  // namespace

std::string_view phase_wire_name(RecordingPhase phase) { return json::wire_name(phase); }

std::string_view phase_debug_name(RecordingPhase phase) {
  switch (phase) {
    case RecordingPhase::Started: return "Started";
    case RecordingPhase::Locked: return "Locked";
    case RecordingPhase::Stopped: return "Stopped";
    case RecordingPhase::Cancelled: return "Cancelled";
  }
  return "Started";
}

std::string recording_state_payload(RecordingPhase phase) { return ipc::to_json(ipc::RecordingStateEvent{phase}); }

// ---- state machine -------------------------------------------------------------------

std::optional<SteadyTime> CoordinatorCore::deadline() const {
  if (pending_) return pending_->deadline;
  return std::nullopt;
}

void CoordinatorCore::emit(RecordingPhase phase) {
  // A failed report is only logged. The state has already changed and is not rolled back.
  auto r = host_->emit_recording_state(phase);
  if (!r) {
    log::warn(kLogTarget, "Failed to emit recording state {}: {}", phase_debug_name(phase), r.error());
    return;
  }
  log::debug(kLogTarget, "Sent recording state {}", phase_wire_name(phase));
}

void CoordinatorCore::handle(const CoordinatorMessage& m) {
  // Taken before anything changes, so that Locked is reported once, on the change from unlocked to
  // locked.
  const bool was_locked = locked();
  const PhaseKind before = phase_;
  Transition t;
  switch (m.kind) {
    case CoordinatorMessage::Kind::Input: t = on_input(m.input); break;
    case CoordinatorMessage::Kind::PipelineDone: t = drain(); break;
    case CoordinatorMessage::Kind::Cancel: cancel(before); break;
    case CoordinatorMessage::Kind::End: t = end_of_program(); break;
  }
  apply(t);
  // Checked after apply: a toggle start reports Started and then Locked, while a start that failed
  // has cleared the lock and reports neither.
  if (!was_locked && locked()) emit(RecordingPhase::Locked);
  // Comes after apply, so the stop action has returned by the time the sender is told.
  if (m.kind == CoordinatorMessage::Kind::End && m.done) m.done();
}

void CoordinatorCore::on_deadline() {
  const bool was_locked = locked();
  Transition t;
  if (pending_) {
    // Taken out and cleared first; a pending release left in place would keep its expired deadline
    // and wake the thread again at once.
    PendingRelease p = std::move(*pending_);
    pending_.reset();
    // Also covers a pipeline that drained during the wait: the remembered press has become a
    // recording by now and is judged here.
    if (phase_ == PhaseKind::Recording && binding_id_ == p.binding_id) {
      t = release_decision(p.released_at, p.threshold);
    } else if (phase_ == PhaseKind::Busy && remembered_ && remembered_->binding_id == p.binding_id) {
      // Same rule as release_decision, applied to a press that has no recording yet. With a 300 ms
      // threshold, a 200 ms tap stays remembered as locked, while a 400 ms hold is over and is
      // forgotten.
      Duration held = non_negative(p.released_at - remembered_->pressed_at);
      if (held < p.threshold) {
        remembered_->locked = true;
        log::debug(kLogTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                   duration_debug(held), p.binding_id);
      } else {
        log::debug(kLogTarget, "Forgetting remembered press for '{}': released after a {} hold while busy",
                   p.binding_id, duration_debug(held));
        remembered_.reset();
      }
    }
  }
  apply(t);
  if (!was_locked && locked()) emit(RecordingPhase::Locked);
}

CoordinatorCore::Transition CoordinatorCore::on_input(const BindingInput& in) {
  if (ended_) {
    log::debug(kLogTarget, "Ignoring input for '{}': the program is ending", in.binding_id);
    return {};
  }
  // 1-2. Hold-style handling.
  const bool hold = is_hold_style(in.activation) && !locked() && !(remembered_ && remembered_->locked);
  const bool counting_release = hold;  // non-hold-style releases do not count
  if (hold) {
    if (in.pressed && pending_ && pending_->binding_id == in.binding_id) {
      pending_.reset();  // the release was spurious
      return {};
    }
    // A release matters only to the binding that is recording or remembered; another key's release
    // must not end this dictation.
    const bool owns = (phase_ == PhaseKind::Recording && binding_id_ == in.binding_id) ||
                      (phase_ == PhaseKind::Busy && remembered_ && remembered_->binding_id == in.binding_id);
    if (!in.pressed && owns && !pending_) {
      PendingRelease p;
      p.binding_id = in.binding_id;
      p.shortcut = in.shortcut;
      p.released_at = in.at;
      // The release is not acted on yet. One at 200 ms waits until 250 ms, and a press of the same
      // binding handled before then cancels it, so the recording continues unbroken.
      p.deadline = in.at + kReleaseConfirm;
      // Zero for push-to-talk: no hold is shorter than that, so its release always stops and never
      // locks.
      p.threshold = in.activation == Activation::HoldOrToggle ? in.hold_threshold : Duration(0);
      pending_ = std::move(p);
      return {};
    }
  }
  // 3. AI-cleanup upgrade.
  if (in.pressed && in.binding_id == kTranscribeWithPostProcess && phase_ == PhaseKind::Recording &&
      binding_id_ == kTranscribe) {
    if (!upgrade_) log::debug(kLogTarget, "AI cleanup pressed during a plain recording: this one gets AI cleanup");
    // Only a mark; end_recording reads it when choosing the stop action. The recording itself goes
    // on under the plain binding.
    upgrade_ = true;
    return {};
  }
  // 5. Debounce (presses only).
  if (in.pressed && !in.skip_debounce) {
    // One instant is shared by all bindings. After a press accepted at 100 ms, one at 120 ms is
    // dropped and one at 130 ms passes. A dropped press does not extend the window, and inputs
    // that skip the debounce neither check nor move it.
    if (last_press_at_ && in.at < *last_press_at_ + kDebounce) {
      log::debug(kLogTarget, "Debounced press for '{}'", in.binding_id);
      return {};
    }
    last_press_at_ = in.at;
  }
  return dispatch(in, counting_release);
}

CoordinatorCore::Transition CoordinatorCore::dispatch(const BindingInput& in, bool counting_release) {
  switch (phase_) {
    case PhaseKind::Busy:
      if (remembered_ && remembered_->binding_id == in.binding_id) {
        // A second press takes back a remembered toggle or locked tap. For an unlocked hold-style
        // press it is ignored, as the key still counts as held.
        if (in.pressed && (remembered_->locked || in.activation == Activation::Toggle)) {
          log::debug(kLogTarget, "Forgetting remembered press for '{}'", in.binding_id);
          remembered_.reset();
        } else {
          log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
        }
      } else if (remembered_) {
        log::debug(kLogTarget, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                   remembered_->binding_id);
      } else if (in.pressed) {
        // There is room for one press only, and the first one keeps it. A toggle is remembered as
        // locked because its release will not count.
        remembered_ = RememberedPress{in.binding_id, in.shortcut, in.at, in.activation == Activation::Toggle};
        log::debug(kLogTarget, "Remembering press for '{}': pipeline busy", in.binding_id);
      } else {
        log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
      }
      return {};
    case PhaseKind::Idle:
      if (in.pressed) return begin(in.binding_id, in.shortcut, in.at, in.activation == Activation::Toggle);
      return {};
    case PhaseKind::Recording:
      if (in.pressed) {
        if (in.binding_id != binding_id_) {
          log::debug(kLogTarget, "Ignoring press for '{}': another binding is recording", in.binding_id);
          return {};
        }
        if (locked() || in.activation == Activation::Toggle) return end_recording();
        log::debug(kLogTarget, "Ignoring press for '{}': key is held", in.binding_id);
        return {};
      }
      // on_input normally parks such a release, so this is reached only when another release is
      // already waiting; this one is then decided without a further wait.
      if (counting_release && in.binding_id == binding_id_) {
        Duration threshold = in.activation == Activation::HoldOrToggle ? in.hold_threshold : Duration(0);
        return release_decision(in.at, threshold);
      }
      return {};
  }
  return {};
}

CoordinatorCore::Transition CoordinatorCore::release_decision(SteadyTime now, Duration threshold) {
  // An absent start counts as held longer than any threshold.
  Duration elapsed = started_at_ ? non_negative(now - *started_at_) : Duration::max();
  // Uses the instant of release, not of confirmation, so the 50 ms wait does not lengthen a tap.
  // With a 300 ms threshold, 299 ms locks the recording and 300 ms ends it.
  if (elapsed < threshold) {
    locked_ = true;
    log::debug(kLogTarget, "Tap ({}) for '{}': recording locked on until the next press", duration_debug(elapsed),
               binding_id_);
    return {};
  }
  return end_recording();
}

CoordinatorCore::Transition CoordinatorCore::begin(const std::string& binding, const std::string& shortcut,
                                                   SteadyTime at, bool locked) {
  // The state says Recording before the action has run; apply returns it to Idle if the start does
  // not take hold.
  phase_ = PhaseKind::Recording;
  binding_id_ = binding;
  shortcut_ = shortcut;
  started_at_ = at;
  locked_ = locked;
  upgrade_ = false;
  Transition t;
  t.kind = Transition::Kind::Start;
  t.binding_id = binding;
  t.shortcut = shortcut;
  return t;
}

CoordinatorCore::Transition CoordinatorCore::end_recording() {
  phase_ = PhaseKind::Busy;
  // Read and cleared together, so the upgrade applies to this recording alone.
  const bool upgraded = std::exchange(upgrade_, false);
  Transition t;
  t.kind = Transition::Kind::Stop;
  t.binding_id = binding_id_;
  t.shortcut = shortcut_;
  // Only the action changes on an upgrade: binding_id stays the plain one, so stop is told which
  // binding began the recording.
  t.action_id = (upgraded && binding_id_ == kTranscribe) ? std::string(kTranscribeWithPostProcess) : binding_id_;
  return t;
}

// Frees the machine for the next recording and starts the remembered press, if there is one.
CoordinatorCore::Transition CoordinatorCore::drain() {
  phase_ = PhaseKind::Idle;
  started_at_.reset();
  locked_ = false;
  if (!remembered_) return {};
  RememberedPress r = std::move(*remembered_);
  remembered_.reset();
  log::debug(kLogTarget, "Pipeline drained; starting remembered press for '{}'", r.binding_id);
  // Keeps the original press time, so time the key was held while busy counts towards the hold
  // threshold.
  return begin(r.binding_id, r.shortcut, r.pressed_at, r.locked);
}

CoordinatorCore::Transition CoordinatorCore::end_of_program() {
  // From here on_input turns every input away, so nothing can be remembered again and a later
  // drain finds nothing to start.
  ended_ = true;
  pending_.reset();
  remembered_.reset();
  if (phase_ != PhaseKind::Recording) return {};
  log::info(kLogTarget, "The program is ending: the recording of '{}' stops and is kept", binding_id_);
  return end_recording();
}

void CoordinatorCore::cancel(PhaseKind before) {
  // Every input sent before this cancel has been handled (a start included):
  // whatever recording they began is abandoned now.
  const bool was_recording = host_->cancel_operation();
  pending_.reset();
  remembered_.reset();
  // Busy is deliberately left alone: the pipeline-done message still has to arrive before another
  // recording can start.
  if (phase_ == PhaseKind::Recording) {
    phase_ = PhaseKind::Idle;
    started_at_.reset();
    locked_ = false;
    upgrade_ = false;
  }
  if (was_recording || before == PhaseKind::Busy) emit(RecordingPhase::Cancelled);
}

void CoordinatorCore::apply(const Transition& t) {
  if (t.kind == Transition::Kind::Start) {
    auto action = host_->find_action(t.binding_id);
    bool began = false;
    if (action) {
      action->start(t.binding_id, t.shortcut);
      // start returns no result, so the host is asked whether recording really began.
      if (host_->is_recording()) {
        began = true;
        emit(RecordingPhase::Started);
      } else {
        log::debug(kLogTarget, "Start for '{}' did not begin recording; staying idle", t.binding_id);
      }
    } else {
      log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", t.binding_id);
    }
    // Undoes what begin set. Without this, later presses would be treated as if a recording were
    // running.
    if (!began && phase_ == PhaseKind::Recording && binding_id_ == t.binding_id) {
      phase_ = PhaseKind::Idle;
      started_at_.reset();
      locked_ = false;
    }
  } else if (t.kind == Transition::Kind::Stop) {
    // Looked up by action_id, which differs from binding_id after an upgrade.
    auto action = host_->find_action(t.action_id);
    if (action) {
      action->stop(t.binding_id, t.shortcut);
    } else {
      log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", t.action_id);
    }
    emit(RecordingPhase::Stopped);
  }
}

// ---- thread and handle -------------------------------------------------------------------

TranscriptionCoordinator TranscriptionCoordinator::spawn(std::shared_ptr<CoordinatorHost> host,
                                                         std::shared_ptr<utils::Clock> clock,
                                                         HandledHook on_handled) {
  auto channel = std::make_shared<MessageChannel>();
  auto sender = std::make_shared<Sender>();
  sender->channel = channel;
  sender->clock = clock;
  try {
    // The thread holds the channel but not the Sender. Holding the Sender would keep the channel
    // open, and the loop could not end when the last handle goes.
    std::thread([channel, clock, host = std::move(host), on_handled = std::move(on_handled)]() mutable {
      CoordinatorCore core(std::move(host));
      for (;;) {
        CoordinatorMessage m;
        // Without a pending release there is no deadline to pass; a wake-up without a message then
        // reaches on_deadline, which changes nothing.
        auto r = channel->recv_until(*clock, core.deadline(), m);
        if (r == MessageChannel::Recv::Closed) break;
        if (r == MessageChannel::Recv::Item) {
          core.handle(m);
        } else {
          core.on_deadline();
        }
        if (on_handled) on_handled(core.deadline());
      }
      log::debug(kLogTarget, "Transcription coordinator exited");
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return TranscriptionCoordinator(std::move(sender));
}

void TranscriptionCoordinator::send(CoordinatorMessage m) const {
  if (!state_->channel->send(std::move(m))) log::warn(kLogTarget, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::send_input(std::string binding_id, std::string shortcut, bool pressed,
                                          Activation activation, Duration hold_threshold,
                                          bool skip_debounce) const {
  CoordinatorMessage m;
  m.kind = CoordinatorMessage::Kind::Input;
  m.input.binding_id = std::move(binding_id);
  m.input.shortcut = std::move(shortcut);
  m.input.pressed = pressed;
  m.input.activation = activation;
  m.input.hold_threshold = hold_threshold;
  m.input.skip_debounce = skip_debounce;
  // Stamped here rather than on the coordinator thread, so time spent queued behind a slow start
  // or stop does not count as holding the key.
  m.input.at = state_->clock->now();
  send(std::move(m));
}

void TranscriptionCoordinator::notify_pipeline_done() const {
  CoordinatorMessage m;
  m.kind = CoordinatorMessage::Kind::PipelineDone;
  send(std::move(m));
}

void TranscriptionCoordinator::notify_end(std::function<void()> done) const {
  CoordinatorMessage m;
  m.kind = CoordinatorMessage::Kind::End;
  m.done = std::move(done);
  send(std::move(m));
}

void TranscriptionCoordinator::notify_cancel() const {
  CoordinatorMessage m;
  m.kind = CoordinatorMessage::Kind::Cancel;
  send(std::move(m));
}

}  // namespace velto::transcription_coordinator
