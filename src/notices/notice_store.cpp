/*
 * Keeps the current notices in memory and announces changes through hooks that may be connected
 * later. `mu_` guards the list and `hooks_mu_` the hooks; where both are needed, `mu_` is taken
 * first. A change edits the list and emits under `mu_`, then asks for the tray refresh once that
 * lock is free.
 */
#include "notices/notice_store.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace velto::notices {
namespace {
constexpr std::string_view kTarget = "velto_app_lib::notices";
}

NoticeLevel level_of(NoticeCode code) {
  switch (code) {
    case NoticeCode::PostProcessFailed:
    case NoticeCode::FilePostProcessFailed:
    case NoticeCode::AiUnavailable:
    case NoticeCode::AiIncomplete:
    case NoticeCode::NotSaved:
      return NoticeLevel::Warning;
    // A code not listed above counts as an error, so a new warning code needs its own case here.
    default:
      return NoticeLevel::Error;
  }
}

Notice make_notice(NoticeCode code, NoticeSource source, std::optional<std::string> detail) {
  return Notice{code, level_of(code), source, std::move(detail)};
}

std::string to_json(const Notice& n) { return ipc::to_json(n); }

std::string notices_to_json(const std::vector<Notice>& list) { return ipc::to_json(list); }

void NoticeStore::set_hooks(NoticeHooks hooks) {
  // Checked before anything is stored: when this throws, the hooks connected earlier stay in
  // place.
  utils::require_inputs("NoticeStore", hooks.inputs());
  std::lock_guard<std::mutex> lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so a hook runs without `hooks_mu_` held.
std::optional<NoticeHooks> NoticeStore::hooks() const {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  return hooks_;
}

utils::InputStates NoticeStore::inputs() const {
  if (auto h = hooks()) return h->inputs();
  return {{"emit_changed", false, true}, {"tray_sync", false, true}, {"overlay_show_notice", false, true}};
}

// Runs with `mu_` held, so the hook must not call back into the store: std::mutex is not
// recursive. A failed send is only logged and the list keeps its change.
void NoticeStore::emit_changed(const std::optional<Notice>& raised) {
  auto h = hooks();
  if (!h) return;
  if (auto sent = h->emit_changed(ipc::NoticesChanged{notices_, raised}); !sent) {
    log::warn(kTarget, "Failed to emit notices-changed: {}", sent.error());
  }
}

void NoticeStore::raise(const Notice& n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing first keeps one notice per source: raising a new file notice on [model, file] gives
    // [file, model].
    std::erase_if(notices_, [&](const Notice& o) { return o.source == n.source; });
    notices_.insert(notices_.begin(), n);
    emit_changed(n);
  }
  if (auto h = hooks()) h->tray_sync();
}

void NoticeStore::raise_and_show(const Notice& n) {
  if (n.source == NoticeSource::Dictation) {
    if (auto h = hooks()) h->overlay_show_notice(n);
  }
  raise(n);
}

void NoticeStore::dismiss(NoticeSource source, std::optional<NoticeCode> code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto before = notices_.size();
    std::erase_if(notices_, [&](const Notice& o) { return o.source == source && (!code || o.code == *code); });
    // Nothing matched, so neither an event nor a tray refresh goes out.
    if (notices_.size() == before) return;
    emit_changed(std::nullopt);
  }
  if (auto h = hooks()) h->tray_sync();
}

std::vector<Notice> NoticeStore::active_notices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}

std::optional<Notice> NoticeStore::top_notice() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The list is newest first, so the first error found is the newest; [warning, error] gives the
  // error.
  for (const auto& n : notices_) {
    if (n.level == NoticeLevel::Error) return n;
  }
  if (notices_.empty()) return std::nullopt;
  return notices_.front();
}

bool NoticeStore::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_.empty();
}

}  // namespace velto::notices
