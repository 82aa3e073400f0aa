#pragma once
// The notices that tell the user something went wrong or came out
// differently than set up: one slot per source (dictation, file, model,
// settings),
// newest first. A notice stays until the same kind of work succeeds, a newer
// notice of its source replaces it, or the user dismisses it.
//
// The store is placed empty into the shared state at start-up; set-up then
// connects its hooks (events, tray refresh, overlay). Every change emits
// "notices-changed" with the whole list while the lock is held, so events
// leave in the order of the changes; the tray refresh is requested after the
// lock is released. Any thread may call any operation.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records/records.hpp"
#include "json/wire_enums.hpp"
#include "utils/inputs.hpp"

namespace velto::notices {

// The interface's notice record: code, level, source, optional detail.
using Notice = ipc::Notice;

// The level every raiser gives a code.
NoticeLevel level_of(NoticeCode code);
// A notice with the code's level.
Notice make_notice(NoticeCode code, NoticeSource source, std::optional<std::string> detail = std::nullopt);

// {"code":…,"level":…,"source":…,"detail":…|null}
std::string to_json(const Notice& n);
// [Notice, ...]
std::string notices_to_json(const std::vector<Notice>& list);

inline constexpr const char* kNoticesChangedEvent = "notices-changed";

struct NoticeHooks {
  // Sends the typed event "notices-changed" to every window; the error's
  // text on failure.
  utils::Required<std::function<std::expected<void, std::string>(const ipc::NoticesChanged& payload)>> emit_changed;
  utils::Required<std::function<void()>> tray_sync;
  utils::Required<std::function<void(const Notice&)>> overlay_show_notice;

  utils::InputStates inputs() const {
    return {utils::input("emit_changed", emit_changed), utils::input("tray_sync", tray_sync),
            utils::input("overlay_show_notice", overlay_show_notice)};
  }
};

// The store exists from the start of the run (the commands answer from it at
// once); the set-up connects it to the pages, the tray and the overlay once
// they exist. Until then changes are kept but not announced.
class NoticeStore {
 public:
  // A required input left empty throws utils::MissingInput.
  void set_hooks(NoticeHooks hooks);
  // The connected hooks' inputs; every one unfilled before set_hooks.
  utils::InputStates inputs() const;

  void raise(const Notice& n);
  // Shows a dictation notice in the overlay first, then raises it.
  void raise_and_show(const Notice& n);
  // Removes the notices of `source` (with `code`, or any code).
  void dismiss(NoticeSource source, std::optional<NoticeCode> code = std::nullopt);

  std::vector<Notice> active_notices() const;
  // The newest error, else the newest notice.
  std::optional<Notice> top_notice() const;
  bool empty() const;

 private:
  void emit_changed(const std::optional<Notice>& raised);  // requires mu_
  std::optional<NoticeHooks> hooks() const;

  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  mutable std::mutex hooks_mu_;
  std::optional<NoticeHooks> hooks_;
};

}  // namespace velto::notices
