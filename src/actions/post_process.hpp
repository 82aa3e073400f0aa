#pragma once
// Post-processing: the optional rewrite of a finished transcription by a
// language-model provider (chat-completions with or without structured
// output, or the messages format), or by the product's cloud tidy service.
//
// post_process_timeout is what a dictation's outlets call: it never fails.
// Every failure, a 60-second overrun and a blank reply give back the
// unprocessed transcription with `ai_failed` set; the dictation then shows
// the PostProcessFailed warning after the paste. When the limit passes, the
// request in flight is cancelled (it ends within about a second).
//
// Threads: post_process_timeout blocks its caller for at most the limit (of
// the given clock) and runs the rewrite on one of kRewriteWorkers threads
// shared by all rewrites (an abandoned rewrite keeps its thread until its
// request ends); more rewrites wait for a free one, in order.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/ports.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"

namespace velto::actions {

inline constexpr std::chrono::seconds kPostProcessLimit{60};
// Threads that run rewrites.
inline constexpr std::size_t kRewriteWorkers = 4;
inline constexpr std::string_view kCloudTidyProviderId = "quibquibquib";

enum class PostProcessKind { Processed, Skipped, Failed };
struct PostProcessResult {
  PostProcessKind kind = PostProcessKind::Failed;
  std::string text;  // Processed only
  static PostProcessResult processed(std::string t) { return {PostProcessKind::Processed, std::move(t)}; }
  static PostProcessResult skipped() { return {PostProcessKind::Skipped, {}}; }
  static PostProcessResult failed() { return {PostProcessKind::Failed, {}}; }
};

// (wrong, right) word pairs learned from the user's corrections.
using KnownCorrections = std::vector<std::pair<std::string, std::string>>;

// The cloud tidy request; provided by the cloud client. It receives the
// learned corrections with the text and the focused application.
class CloudTidy {
 public:
  virtual ~CloudTidy() = default;
  virtual PostProcessResult tidy(const settings::AppSettings& settings, const std::string& text,
                                 const KnownCorrections& corrections, const FocusedApp& app,
                                 const platform::http::CancelToken& cancel) = 0;
};

struct PostProcessDeps {
  std::function<settings::AppSettings()> settings = [] { return settings::get_settings(); };
  // None when auto-learn has nothing (or is not part of the program).
  std::function<KnownCorrections()> known_corrections;
  // Null: the cloud tidy provider is not available.
  std::shared_ptr<CloudTidy> cloud_tidy;
  std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr();
};

// `still_wanted`, when given, is asked every 25 ms; once it answers false
// the request in flight is cancelled and the unprocessed text comes back at
// once (the caller has abandoned the dictation; nothing is logged as failed).
PostProcessOutput post_process_timeout(const PostProcessDeps& deps, const std::string& transcription, bool requested,
                                       const FocusedApp& app, const std::function<bool()>& still_wanted = {});

PostProcessResult post_process(const settings::AppSettings& settings, const std::string& transcription,
                               const KnownCorrections& corrections, const FocusedApp& app,
                               const PostProcessDeps& deps, const platform::http::CancelToken& cancel);

std::string fill_prompt_variables(std::string_view prompt, std::span<const std::string> custom_words,
                                  const KnownCorrections& corrections);
std::string system_prompt_from_template(std::string_view prompt);
std::string strip_think_block(std::string_view text);
std::string strip_invisible_chars(std::string_view text);
std::optional<std::string> non_empty_or_fallback(std::string_view text);

}  // namespace velto::actions
