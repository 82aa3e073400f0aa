#pragma once
// One watch of a text field after a paste: the pasted text, the texts read
// since, and the corrections found so far.
//
// A changed text is evaluated only once it has stayed the same for the
// settle delay (1.5 s), or when the watch ends. Differences the learner
// already finds between the pasted text and the first reading (the field held
// other text, or the application changed the text while inserting it) form
// the baseline and are never reported. Corrections are kept one per key, in
// byte order of the key; a later evaluation replaces an earlier one of the
// same key, and nothing found is ever removed.
// A session belongs to one watch thread.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auto_learn/learner.hpp"

namespace velto::auto_learn {

class WatchSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSettleDelay{1500};

  explicit WatchSession(std::string pasted) : pasted_(std::move(pasted)) {}

  void set_baseline(const std::string& text);
  // Records one reading taken at `now`: a changed text becomes pending with
  // a new settle deadline; an unchanged one does nothing.
  void note_text(const std::string& text, TimePoint now);
  // The pending text once its settle deadline has come (taken out of the
  // session), else nothing.
  std::optional<std::string> take_settled(TimePoint now);
  void evaluate(const std::string& text);
  // Evaluates a text still pending and returns the corrections in key order.
  std::vector<ObservedCorrection> finish() &&;

  const std::optional<std::string>& pending_text() const { return pending_text_; }

 private:
  std::string pasted_;
  std::optional<std::string> last_text_;
  std::optional<std::string> pending_text_;
  TimePoint settle_deadline_{};
  std::set<std::string> baseline_keys_;
  std::map<std::string, ObservedCorrection> found_;
};

}  // namespace velto::auto_learn
