/*
 * Delivers a text by owning the clipboard for a while, sending a paste chord and watching who
 * reads before giving the clipboard back. The starting call spawns a detached thread, waits for
 * its publication answer and then sends the chord. The thread finishes an unsettled predecessor,
 * saves, publishes, and then alternates between serving requests and checking whether to settle.
 * Both sides share one state object whose changing parts are split over four mutexes. The order
 * matters: save before publishing, publish before noting the chord time, and note that time before
 * pressing keys.
 */
#include "clipboard/paste_tx/paste_tx.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clipboard/services.hpp"
#include "logging/log.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace velto::paste_tx {

namespace {

namespace pc = platform::clipboard;
using TimePoint = utils::Clock::SteadyTime;

// One read of the transcript; `after_chord` tells whether it came once the
// chord was about to be sent (reads are ordered by arrival, so a read at the
// very instant of publication is still before the chord).
struct Read {
  TimePoint at;
  bool after_chord = false;
};

// Written by the starting call (the chord fields) as well as by transaction threads, so it is
// touched only under the owning state's settle_mu once the thread runs.
struct SettleRecord {
  std::vector<Read> reads;
  TimePoint published_at{};
  std::optional<TimePoint> chord_at;
  bool chord_failed = false;
  bool ownership_lost = false;
  bool settled = false;
  bool auto_submit_done = false;
  bool first_read_logged = false;

  bool read_after_chord() const { return latest_read_after_chord().has_value(); }
  // Reads before the chord are passed over because they need not come from the paste target, for
  // instance when another program inspects each new clipboard owner.
  std::optional<TimePoint> latest_read_after_chord() const {
    std::optional<TimePoint> latest;
    for (const auto& r : reads)
      if (r.after_chord && (!latest || r.at > *latest)) latest = r.at;
    return latest;
  }
  // With kQuiet at 200 ms, reads after the chord at 1000 and 1150 ms settle at 1350 ms, since a
  // new read restarts the quiet time. The time-out counts from publication instead, so a target
  // that keeps reading still settles after 8 s, or after 500 ms when the chord failed.
  bool settles(TimePoint now) const {
    if (ownership_lost || settled) return true;
    if (auto last = latest_read_after_chord(); last && now - *last >= kQuiet) return true;
    return now - published_at >= (chord_failed ? std::chrono::nanoseconds(kFailedChordTimeout)
                                               : std::chrono::nanoseconds(kTimeout));
  }
};

// Held by the starting call, the thread and, through the slot, a newer transaction; shared
// ownership keeps it alive for whichever lasts longest. The fields above settle_mu are filled
// before the thread starts and not assigned afterwards, so they need no lock.
struct TransactionState {
  platform::shell::AppHandle app;
  std::string text;
  std::shared_ptr<utils::Clock> clock;
  bool auto_submit = false;
  ClipboardHandling handling = ClipboardHandling::DontModify;
  AutoSubmitKey key = AutoSubmitKey::Enter;

  std::mutex settle_mu;
  SettleRecord settle;

  std::mutex saved_mu;
  pc::Snapshot saved;

  // The publication answer from the thread to the starting call.
  std::mutex start_mu;
  std::condition_variable start_cv;
  std::optional<std::expected<void, std::string>> published;
  // Set on whatever path the thread ends, so the starting call does not sit out its full limit for
  // an answer that cannot come.
  bool thread_gone = false;
  bool abandoned = false;

  // A newer transaction asks this one's thread to finish.
  std::mutex finish_mu;
  std::condition_variable finish_cv;
  bool finish_requested = false;
  bool finish_done = false;
};

using StatePtr = std::shared_ptr<TransactionState>;

// The current transaction: published and not yet settled.
std::mutex slot_mu;
// A transaction that has settled and only serves restored data has left the slot, so a newer one
// does not wait for it.
StatePtr slot;

std::mutex live_mu;
std::condition_variable live_cv;
// Raised before the thread is created and lowered by the thread's exit guard, so shutdown also
// waits for a thread that is just starting.
std::size_t live = 0;
std::atomic<bool> stopping{false};

// Runs as the connection's read callback. With the chord at 500 ms, a read at 540 ms counts as
// after the chord and logs 40ms; later reads are stored but not logged.
void record_read(TransactionState& st) {
  std::lock_guard<std::mutex> g(st.settle_mu);
  const auto now = st.clock->now();
  auto& s = st.settle;
  const bool after_chord = s.chord_at && now >= *s.chord_at;
  s.reads.push_back(Read{now, after_chord});
  if (!s.first_read_logged && after_chord) {
    s.first_read_logged = true;
    log::info(kLogTarget, "[reliable-paste] clipboard read {}ms after chord",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.chord_at).count());
  }
}

void auto_submit(TransactionState& st) {
  {
    std::lock_guard<std::mutex> g(st.settle_mu);
    if (st.settle.auto_submit_done) return;
    // Set before the attempt, so two threads cannot both press the key; a missing or busy
    // simulator uses up the only try.
    st.settle.auto_submit_done = true;
  }
  auto state = st.app.try_state<input::InputSimulatorState>();
  if (!state) return;
  // Does not wait, because a newer transaction's thread can arrive here while its starting call
  // holds this lock and waits for the publication; blocking would hold that publication up.
  auto locked = state->try_lock();
  if (!locked) {
    log::warn(kTxLogTarget, "[reliable-paste] skipping auto-submit: input state busy");
    return;
  }
  (void)input::press_auto_submit_key(*locked, st.key);
}

// Puts back what was on the clipboard, or leaves the transcript on it.
void finish(TransactionState& st, pc::Connection& conn) {
  if (st.handling == ClipboardHandling::CopyToClipboard) {
    pc::Offer offer;
    offer.text = st.text;
    if (!conn.own(std::move(offer))) {
      log::warn(kTxLogTarget, "[reliable-paste] could not open clipboard to leave transcript");
      return;
    }
    log::info(kTxLogTarget, "[reliable-paste] left transcript on clipboard as plain text");
    return;
  }
  pc::Snapshot saved;
  {
    std::lock_guard<std::mutex> g(st.saved_mu);
    // Moved rather than copied since the saved targets can be large, and the lock is released
    // before the clipboard is touched.
    saved = std::move(st.saved);
    st.saved = {};
  }
  std::expected<void, std::string> put_back;
  // Without a previous owner, or with one that offered nothing, there is nothing to serve, so the
  // clipboard is emptied rather than left holding the transcript.
  if (saved.had_owner && !saved.targets.empty()) {
    pc::Offer offer;
    offer.fixed = std::move(saved.targets);
    put_back = conn.own(std::move(offer));
  } else {
    put_back = conn.clear();
  }
  if (!put_back) {
    log::warn(kTxLogTarget, "[reliable-paste] could not open clipboard to restore");
    return;
  }
  log::info(kTxLogTarget, "[reliable-paste] restored previous clipboard");
}

// Compares first because a newer transaction may already be in the slot; clearing that one would
// hide it from its own successor.
void leave_slot(const StatePtr& st) {
  std::lock_guard<std::mutex> g(slot_mu);
  if (slot == st) slot.reset();
}

// Finishes an unsettled predecessor before this transaction saves the
// clipboard, so that what it saves is what the predecessor put back.
void take_over_predecessor() {
  StatePtr prev;
  {
    std::lock_guard<std::mutex> g(slot_mu);
    // Moving it out under the lock means that only one newer transaction takes over a given
    // predecessor, even when two start together.
    prev = std::move(slot);
    slot.reset();
  }
  if (!prev) return;
  bool had_read = false;
  {
    std::lock_guard<std::mutex> g(prev->settle_mu);
    prev->settle.settled = true;
    had_read = prev->settle.read_after_chord();
  }
  if (prev->auto_submit && had_read) auto_submit(*prev);
  std::unique_lock<std::mutex> lk(prev->finish_mu);
  prev->finish_requested = true;
  prev->finish_cv.notify_all();
  // The predecessor looks for the request about every 25 ms, between serves. If the limit passes,
  // this transaction carries on regardless.
  prev->clock->wait_for(lk, prev->finish_cv, kTakeOverLimit, [&] { return prev->finish_done; });
}

void answer(TransactionState& st, std::expected<void, std::string> result) {
  {
    std::lock_guard<std::mutex> g(st.start_mu);
    st.published = std::move(result);
  }
  st.start_cv.notify_all();
}

// One settle check; true once the transaction has finished.
bool tick(const StatePtr& st, pc::Connection& conn) {
  bool requested = false;
  {
    std::lock_guard<std::mutex> g(st->finish_mu);
    requested = st->finish_requested;
  }
  if (requested) {
    // A newer transaction settled this one and ran its auto-submit.
    if (conn.owns()) {
      finish(*st, conn);
    } else {
      log::info(kTxLogTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
    }
    {
      std::lock_guard<std::mutex> g(st->finish_mu);
      // Set even when nothing was restored, because the newer transaction waits for this flag.
      st->finish_done = true;
    }
    st->finish_cv.notify_all();
    return true;
  }

  std::string_view reason;
  bool had_read = false, lost = false;
  {
    std::lock_guard<std::mutex> g(st->settle_mu);
    auto& s = st->settle;
    if (!s.settles(st->clock->now())) return false;
    s.settled = true;
    had_read = s.read_after_chord();
    lost = s.ownership_lost;
    // Tested first since reads may have happened as well; the log then names the event that ended
    // the transaction.
    if (s.ownership_lost) {
      reason = "[reliable-paste] settling: clipboard ownership lost";
    } else if (had_read) {
      reason = "[reliable-paste] settling: reads went quiet";
    } else if (s.chord_failed) {
      reason = "[reliable-paste] settling: chord injection failed, restoring quickly";
    } else {
      reason = "[reliable-paste] settling: no read within timeout, restoring anyway";
    }
  }
  log::info(kTxLogTarget, fmt::runtime(reason));
  // Depends on reads alone: losing the clipboard after the paste was read still submits, while an
  // unread paste does not, as the key would then go out without the text.
  if (st->auto_submit && had_read) auto_submit(*st);
  // Ownership is asked again because another client may have taken the clipboard since the loop's
  // check, and restoring would overwrite its content.
  if (lost || !conn.owns()) {
    log::info(kTxLogTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  } else {
    finish(*st, conn);
  }
  leave_slot(st);
  return true;
}

void transaction_thread(StatePtr st, pc::ConnectionFactory connect) {
  pthread_setname_np(pthread_self(), "paste-tx");
  // Covers each return below. It is declared before the connection and therefore destroyed after
  // it, so the connection is already closed when the live count drops.
  struct Gone {
    StatePtr st;
    ~Gone() {
      {
        std::lock_guard<std::mutex> g(st->start_mu);
        st->thread_gone = true;
      }
      st->start_cv.notify_all();
      {
        std::lock_guard<std::mutex> g(live_mu);
        --live;
      }
      live_cv.notify_all();
    }
  } gone{st};

  take_over_predecessor();

  auto made = connect ? connect() : std::unexpected(std::string("no clipboard connection"));
  if (!made) {
    answer(*st, std::unexpected("Failed to connect to the clipboard: " + made.error()));
    return;
  }
  auto conn = std::move(*made);
  auto saved = conn->save();
  if (!saved) {
    answer(*st, std::unexpected("Failed to save the clipboard: " + saved.error()));
    return;
  }
  {
    std::lock_guard<std::mutex> g(st->saved_mu);
    st->saved = std::move(*saved);
  }
  std::weak_ptr<TransactionState> weak = st;
  conn->on_text_read = [weak](std::string_view) {
    if (auto s = weak.lock()) record_read(*s);
  };
  {
    // Publication and abandonment by the starting call exclude each other:
    // a transaction whose caller gave up never takes the clipboard.
    std::unique_lock<std::mutex> g(st->start_mu);
    if (st->abandoned) return;
    pc::Offer offer;
    offer.text = st->text;
    offer.hidden = true;
    // start_mu stays held across this call, so the starting call's time-out cannot fall between
    // taking the clipboard and answering.
    auto owned = conn->own(std::move(offer));
    if (!owned) {
      st->published = std::unexpected("Failed to publish the transcript: " + owned.error());
      g.unlock();
      st->start_cv.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> sg(st->settle_mu);
      // Restarts the time-out here, so that time spent on the predecessor and on saving does not
      // count.
      st->settle.published_at = st->clock->now();
    }
    {
      std::lock_guard<std::mutex> sg(slot_mu);
      // Entered before the answer is given, so a transaction started right after this one returns
      // can find it.
      slot = st;
    }
    st->published = std::expected<void, std::string>{};
  }
  st->start_cv.notify_all();

  bool finished = false;
  // After settling, the loop goes on only to serve what was put back. If another client takes the
  // clipboard earlier, one pass marks the loss and settles without restoring, and the next pass
  // breaks.
  while (!stopping.load()) {
    conn->serve(kTick);
    if (!conn->owns()) {
      if (finished) break;
      std::lock_guard<std::mutex> g(st->settle_mu);
      st->settle.ownership_lost = true;
    }
    if (!finished) finished = tick(st, *conn);
  }
  leave_slot(st);
}

}  // namespace

std::expected<void, std::string> reliable_paste(const platform::shell::AppHandle& app, const std::string& text,
                                                PasteMethod method, input::Locked& sim, bool auto_submit,
                                                AutoSubmitKey auto_submit_key, ClipboardHandling clipboard_handling) {
  auto& services = app.state_of<clipboard::DeliveryServices>();
  auto st = std::make_shared<TransactionState>();
  st->app = app;
  st->text = text;
  st->clock = services.clock ? services.clock : utils::real_clock_ptr();
  st->auto_submit = auto_submit;
  st->handling = clipboard_handling;
  st->key = auto_submit_key;
  st->settle.published_at = st->clock->now();

  {
    std::lock_guard<std::mutex> g(live_mu);
    ++live;
  }
  try {
    std::thread(transaction_thread, st, services.transaction_connections).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> g(live_mu);
      --live;
    }
    return std::unexpected(fmt::format("Failed to start the reliable paste thread: {}", e.what()));
  }

  {
    std::unique_lock<std::mutex> lk(st->start_mu);
    st->clock->wait_for(lk, st->start_cv, kPublishLimit, [&] { return st->published.has_value() || st->thread_gone; });
    // The answer is examined before thread_gone because a thread that failed has set both, and its
    // own message says more.
    if (!st->published) {
      if (st->thread_gone) return std::unexpected(std::string("reliable paste worker died before publishing"));
      st->abandoned = true;
      return std::unexpected(
          fmt::format("reliable paste did not publish within {} ms", kPublishLimit.count()));
    }
    if (!*st->published) return std::unexpected(st->published->error());
  }
  log::info(kTxLogTarget, "[reliable-paste] published transcript (delayed render)");

  {
    std::lock_guard<std::mutex> g(st->settle_mu);
    // Noted before the keys are pressed, since the target may read while the chord is still in
    // progress.
    st->settle.chord_at = st->clock->now();
  }
  std::expected<void, std::string> chord;
  switch (method) {
    case PasteMethod::CtrlV: chord = input::send_ctrl_v(sim); break;
    case PasteMethod::ShiftInsert: chord = input::send_shift_insert(sim); break;
    case PasteMethod::CtrlShiftV: chord = input::send_ctrl_shift_v(sim); break;
    default:
      chord = std::unexpected(
          fmt::format("Invalid paste method for clipboard paste: {}", clipboard::method_log_name(method)));
  }
  if (!chord) {
    {
      std::lock_guard<std::mutex> g(st->settle_mu);
      // Shortens the time-out, also for a method that has no chord. The call still succeeds
      // because the transcript is already published, and an error would send the caller to its
      // fallback paste.
      st->settle.chord_failed = true;
    }
    log::error(kTxLogTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
  } else {
    log::info(kTxLogTarget, "[reliable-paste] paste chord sent ({})", clipboard::method_log_name(method));
  }
  return {};
}

std::size_t live_transactions() {
  std::lock_guard<std::mutex> g(live_mu);
  return live;
}

// Threads notice the flag after their current serve, at the head of the loop. The wait runs on
// real time, not on a transaction's clock.
void shutdown(std::chrono::milliseconds limit) {
  stopping = true;
  {
    std::unique_lock<std::mutex> lk(live_mu);
    live_cv.wait_for(lk, limit, [] { return live == 0; });
  }
  {
    std::lock_guard<std::mutex> g(slot_mu);
    slot.reset();
  }
  stopping = false;
}

}  // namespace velto::paste_tx
