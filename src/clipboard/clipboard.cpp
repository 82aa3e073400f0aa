/*
 * Delivers one transcript at a time by the configured paste method and reports the result. paste
 * takes the delivery lock, loads the settings, picks the route, and then handles auto-submit and
 * the final clipboard copy. Keyboard work is passed to the main thread through on_main, where each
 * operation locks the shared input simulator for itself; clipboard access, sleeps and the external
 * script stay on the calling thread. A reliable paste that succeeds ends the delivery early, while
 * one that fails falls through to legacy_paste. close_at_exit is separate and runs once the
 * program is ending.
 */
#include "clipboard/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "clipboard/input.hpp"
#include "clipboard/main_thread.hpp"
#include "clipboard/services.hpp"
#include "logging/log.hpp"
#include "clipboard/paste_tx/paste_tx.hpp"
#include "platform/process/process.hpp"

namespace velto::clipboard {

namespace {

using platform::shell::AppHandle;
using input::kLogTarget;

// Held for the whole of paste, sleeps included. If two deliveries overlapped, the second could
// save the first one's transcript as the user's clipboard and later restore that.
std::mutex delivery_mu;

std::expected<void, std::string> on_main(const AppHandle& app, utils::Clock& clock, std::chrono::milliseconds limit,
                                         std::function<std::expected<void, std::string>()> op) {
  return run_on_main(app, clock, limit, std::move(op));
}

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Decides only whether legacy_paste logs an image restore; the restore itself is the same for
// every target. PIXMAP and BITMAP are the X11 target names that lack the "image/" prefix.
bool is_image_target(std::string_view t) { return t.starts_with("image/") || t == "PIXMAP" || t == "BITMAP"; }

// Save, write, chord, wait, restore.
std::expected<void, std::string> legacy_paste(const AppHandle& app, DeliveryServices& services,
                                              const std::string& text, PasteMethod method,
                                              const settings::AppSettings& s) {
  auto& clock = *services.clock;
  // The save must come before the write, which replaces what the clipboard held. A failed save
  // does not stop the paste; it only means nothing is restored afterwards.
  auto saved = services.clipboard->save();
  if (auto w = services.clipboard->write_text(text); !w)
    return std::unexpected(fmt::format("Failed to write to clipboard: {}", w.error()));
  clock.sleep_for(std::chrono::milliseconds(s.paste_delay_ms));
  // The result is kept rather than returned at once, so that the user's clipboard is put back even
  // when the chord fails.
  auto chord = on_main(app, clock, kMainThreadLimit, [app, method] { return send_paste_chord(app, method); });
  // The focused application reads the clipboard some time after the keys arrive. Restoring without
  // this wait could make it paste the old contents.
  clock.sleep_for(std::chrono::milliseconds(s.paste_delay_after_ms));
  if (saved) {
    const bool image = std::any_of(saved->targets.begin(), saved->targets.end(),
                                   [](const auto& t) { return is_image_target(t.target); });
    if (image) log::info(kLogTarget, "Restoring image to clipboard");
    (void)services.clipboard->restore(*saved);
  }
  // A clipboard that could not be read is left holding the transcript
  // rather than emptied.
  return chord;
}

// Writes `text` to the child's standard input and closes it. Stops early
// when the child closes its input or ends, and at `deadline`: a script that
// never reads cannot hold the delivery past its limit.
void feed_input(platform::process::Child& child, std::string_view text, utils::Clock& clock,
                utils::Clock::SteadyTime deadline) {
  // `in` closes the pipe on every return path, and that close is the end of file the script reads
  // up to. Non-blocking mode makes a full pipe give EAGAIN instead of holding the thread past the
  // deadline.
  platform::process::UniqueFd in = child.take_stdin();
  if (!in) return;
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  while (!text.empty()) {
    const ssize_t n = ::write(in.get(), text.data(), text.size());
    if (n > 0) {
      // A write may take only part of the text. With 100000 bytes and an empty 65536-byte pipe,
      // the first write can leave 34464 bytes for later rounds.
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;  // EPIPE: the script closed its input
    // Reached when the pipe is full. The deadline and the child's state are checked here, then the
    // loop polls again every 5 ms until the script has read something.
    if (clock.now() >= deadline) return;
    if (auto ended = child.try_wait(); !ended || *ended) return;
    clock.sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<void, std::string> run_external_script(const std::optional<std::string>& path, const std::string& text,
                                                     utils::Clock& clock) {
  // The empty case must be ruled out here because p.front() below needs at least one character.
  if (!path || path->empty()) return std::unexpected(std::string("External script path is not configured"));
  const std::string& p = *path;
  log::info(kLogTarget, "Pasting via external script: {}", p);
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file is accepted. Directories
  // can carry the execute bit too, which is why S_ISREG is tested as well.
  if (p.front() != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0)
    return std::unexpected(fmt::format("External script '{}' is not an absolute path to an executable file", p));

  platform::process::SpawnOptions opts;
  opts.program = p;
  // The text goes to the script's standard input, never onto its command
  // line, which every local user can read (/proc/PID/cmdline).
  opts.pipe_stdin = true;
  opts.pipe_stdout = opts.pipe_stderr = false;
  opts.null_unpiped = true;
  // Makes the child's pid its group id as well, which the kill(-pid) at the time limit depends on.
  opts.own_process_group = true;
  auto child = platform::process::Child::spawn(opts);
  if (!child) return std::unexpected(fmt::format("Failed to execute external script '{}': {}", p, os_error(child.error())));

  // One deadline covers both feeding the text and waiting for the exit, so a script that takes 20
  // s to read its input has 10 s left to finish.
  const auto deadline = clock.now() + kScriptLimit;
  feed_input(*child, text, clock, deadline);
  auto status = child->wait_until(clock, deadline);
  // `status` has three outcomes: an error, an empty optional for a script still running, or an
  // exit status. Both of the first two must be dealt with before the double dereference below.
  if (status && !*status) {
    // Still running at the limit: stop it with everything it started.
    ::kill(-child->pid(), SIGKILL);
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(
        fmt::format("External script '{}' did not finish within {} s and was stopped", p, kScriptLimit.count()));
  }
  if (!status) return std::unexpected(fmt::format("Failed to execute external script '{}': {}", p, os_error(status.error())));
  const auto& exit = **status;
  if (exit.success()) return {};
  // Exit code 3 is reported as "Some(3)"; a script ended by a signal has no code and is reported
  // as "None".
  const std::string code = exit.signaled ? "None" : fmt::format("Some({})", static_cast<std::int32_t>(exit.code));
  return std::unexpected(fmt::format("External script '{}' failed with exit code {}", p, code));
}

// The simulator stays locked until the chord is finished, so no other holder can put keys between
// its steps. Methods without a chord end in the default error.
std::expected<void, std::string> send_paste_chord(const AppHandle& app, PasteMethod method) {
  auto sim = input::lock_simulator(app);
  if (!sim) return std::unexpected(sim.error());
  switch (method) {
    case PasteMethod::CtrlV: return input::send_ctrl_v(*sim);
    case PasteMethod::ShiftInsert: return input::send_shift_insert(*sim);
    case PasteMethod::CtrlShiftV: return input::send_ctrl_shift_v(*sim);
    default: return std::unexpected(std::string("Invalid paste method for clipboard paste"));
  }
}

std::expected<void, std::string> type_text(const AppHandle& app, const std::string& text) {
  auto sim = input::lock_simulator(app);
  if (!sim) return std::unexpected(sim.error());
  if (auto r = sim->simulator().text(text); !r)
    return std::unexpected(fmt::format("Failed to send text directly: {}", r.error()));
  return {};
}

std::expected<void, std::string> press_auto_submit(const AppHandle& app, AutoSubmitKey key) {
  auto sim = input::lock_simulator(app);
  if (!sim) return std::unexpected(sim.error());
  return input::press_auto_submit_key(*sim, key);
}

// Keeps the simulator locked for the whole transaction and passes the lock on. Code inside must
// use that `sim`: calling send_paste_chord or press_auto_submit from there would lock the same
// mutex twice on one thread.
std::expected<void, std::string> run_reliable_paste(const AppHandle& app, const std::string& text, PasteMethod method,
                                                    ClipboardHandling clipboard_handling, bool auto_submit,
                                                    AutoSubmitKey auto_submit_key) {
  auto sim = input::lock_simulator(app);
  if (!sim) return std::unexpected(sim.error());
  return paste_tx::reliable_paste(app, text, method, *sim, auto_submit, auto_submit_key, clipboard_handling);
}

PasteOutcome paste(const std::string& original, const AppHandle& app) {
  std::lock_guard<std::mutex> delivery(delivery_mu);
  auto& services = app.state_of<DeliveryServices>();
  auto& clock = *services.clock;
  const settings::AppSettings s = services.load_settings();
  const PasteMethod method = s.paste_method;

  // Stays false for the methods that neither type nor press a paste chord, and when no probe is
  // installed.
  bool elevated = false;
  if (method != PasteMethod::None && method != PasteMethod::ExternalScript && services.focused_window_integrity)
    elevated = services.focused_window_integrity();

  const std::string text = s.append_trailing_space ? original + " " : original;
  log::info(kLogTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms", method_log_name(method),
            s.paste_delay_ms, s.paste_delay_after_ms);

  // Turns a step's result into the outcome. For an elevated window a failure is only logged and
  // the outcome is still true, so the caller learns of the elevation instead of getting an error.
  auto finish = [&](std::expected<void, std::string> r) -> PasteOutcome {
    if (elevated) {
      if (!r) log::warn(kLogTarget, "Paste into an elevated window failed: {}", r.error());
      return true;
    }
    if (!r) return std::unexpected(r.error());
    return false;
  };

  std::expected<void, std::string> delivered;
  switch (method) {
    case PasteMethod::None:
      log::info(kLogTarget, "PasteMethod::None selected - skipping paste action");
      break;
    case PasteMethod::Direct: {
      // The limit grows with the bytes, not the characters: 500 bytes give 10000 + 500 * 10 =
      // 15000 ms. The lambda copies `app` and `text`, so it holds no reference into this frame.
      const auto limit = kMainThreadLimit + kTypingLimitPerByte * static_cast<long>(text.size());
      delivered = on_main(app, clock, limit, [app, text] { return type_text(app, text); });
      break;
    }
    case PasteMethod::ExternalScript:
      delivered = run_external_script(s.external_script_path, text, clock);
      break;
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      if (s.reliable_paste) {
        auto r = on_main(app, clock, kMainThreadLimit,
                         [app, text, method, h = s.clipboard_handling, a = s.auto_submit, k = s.auto_submit_key] {
                           return run_reliable_paste(app, text, method, h, a, k);
                         });
        // The transaction was given the auto-submit and clipboard choices itself, so the steps at
        // the end of this function are skipped.
        if (r) return finish({});
        log::warn(kLogTarget, "Reliable paste unavailable ({}); falling back to legacy paste", r.error());
      }
      delivered = legacy_paste(app, services, text, method, s);
      break;
    }
  }
  if (!delivered) return finish(std::move(delivered));

  if (method != PasteMethod::None && s.auto_submit) {
    clock.sleep_for(kAutoSubmitPause);
    auto r = on_main(app, clock, kMainThreadLimit, [app, k = s.auto_submit_key] { return press_auto_submit(app, k); });
    // The text has already been delivered, so a failed submit key is logged and does not turn the
    // paste into an error.
    if (!r) log::warn(kLogTarget, "Paste succeeded, but auto-submit failed: {}", r.error());
  }
  // Has to come after legacy_paste, whose restore would otherwise overwrite the transcript. It
  // applies to the other methods too, including None.
  if (s.clipboard_handling == ClipboardHandling::CopyToClipboard) {
    if (auto w = services.clipboard->write_text(text); !w)
      return finish(std::unexpected(fmt::format("Failed to write to clipboard: {}", w.error())));
  }
  return finish({});
}

void close_at_exit(const AppHandle& app) {
  auto services = app.try_state<DeliveryServices>();
  if (!services || !services->clipboard) return;
  auto handed = services->clipboard->shutdown_at_exit();
  // An error is logged with its reason, true is logged as handed over, and false passes without a
  // message.
  if (!handed)
    log::info(kLogTarget, "The clipboard was not handed to a clipboard manager: {}", handed.error());
  else if (*handed)
    log::info(kLogTarget, "Handed the clipboard to the clipboard manager");
}

}  // namespace velto::clipboard
