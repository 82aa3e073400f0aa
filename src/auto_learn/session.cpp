/*
 * Holds the state between the readings of one watch. A new text waits in pending_text_ until its
 * deadline, is then compared with the pasted text by the learner, and the corrections whose key is
 * not in the baseline are stored by key.
 */
#include "auto_learn/session.hpp"

#include "text/text_util.hpp"

namespace velto::auto_learn {

void WatchSession::set_baseline(const std::string& text) {
  baseline_keys_.clear();
  for (const auto& c : learner::extract_corrections(pasted_, text)) {
    baseline_keys_.insert(session::correction_key(c));
  }
  last_text_ = text;
}

void WatchSession::note_text(const std::string& text, TimePoint now) {
  // last_text_ outlives the pending copy, so a text already evaluated does not become pending
  // again while it stays unchanged.
  if (last_text_ && *last_text_ == text) return;
  last_text_ = text;
  pending_text_ = text;
  settle_deadline_ = now + kSettleDelay;
}

std::optional<std::string> WatchSession::take_settled(TimePoint now) {
  if (!pending_text_ || now < settle_deadline_) return std::nullopt;
  std::optional<std::string> out = std::move(pending_text_);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would hand out a text again.
  pending_text_.reset();
  return out;
}

void WatchSession::evaluate(const std::string& text) {
  if (text_util::trim(text).empty()) return;
  for (auto& c : learner::extract_corrections(pasted_, text)) {
    std::string key = session::correction_key(c);
    if (!baseline_keys_.empty() && baseline_keys_.contains(key)) continue;
    found_.insert_or_assign(std::move(key), std::move(c));
  }
}

std::vector<ObservedCorrection> WatchSession::finish() && {
  if (pending_text_) {
    std::string text = std::move(*pending_text_);
    pending_text_.reset();
    evaluate(text);
  }
  std::vector<ObservedCorrection> out;
  out.reserve(found_.size());
  for (auto& [key, c] : found_) out.push_back(std::move(c));
  return out;
}

}  // namespace velto::auto_learn
