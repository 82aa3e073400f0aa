// Post-processing of a finished transcription.
#include "actions/post_process.hpp"

#include <condition_variable>
#include <mutex>

#include "actions/dictation.hpp"
#include "fmt/format.h"
#include "json/json.hpp"
#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"
#include "text/text_util.hpp"
#include "transcription_coordinator/duration_text.hpp"
#include "utils/utf8.hpp"
#include "utils/work_queue.hpp"

namespace velto::actions {

namespace {

using text_util::trim;

// The threads rewrites run on, shared by every caller. A rewrite is never
// dropped: one that waits past the limit is answered with the unprocessed
// text like any overrun. The queue lives as long as the process.
utils::WorkQueue& rewrite_queue() {
  // The queue is allocated once and not deleted, so no static destructor tears it down at exit
  // while a worker is still inside a request.
  static auto* queue = new utils::WorkQueue(utils::WorkQueue::Options{
      .name = "post-process", .workers = kRewriteWorkers, .capacity = 16,
      .overflow = utils::WorkQueue::Overflow::KeepAll, .clock = nullptr});
  return *queue;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes gives one per
  // character. The three bytes E3 80 81 count as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Searches only the source text and resumes after each match, so inserted text is not scanned
// again: a replacement that itself holds `what` cannot loop. `what` must not be empty, since an
// empty match would not move `pos` forward.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view trim_start(std::string_view s) {
  const std::string_view t = trim(s);
  // An empty view need not point into `s`, so the pointer subtraction below is done only for a
  // non-empty one. For "  ab " the offset is 2 and the result "ab " keeps its trailing space.
  if (t.empty()) return t;
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// The error text for warning and error records (a reply body can echo the
// dictation: it goes to a debug record only).
std::string logged_error(const std::string& error) {
  std::string shown = llm_client::without_reply_body(error);
  // The two differ only when a reply body was cut out; an error without one is not logged a second
  // time.
  if (shown != error) log::debug(kLogTarget, "Provider reply: {}", error);
  return shown;
}

// Sends the prompt as system message and the transcription as user message, and reads the rewrite
// from a JSON reply. `fall_through` becomes true only when the request itself fails; post_process
// then discards the returned result and tries the plain request. Every other outcome is final,
// including a reply that is not the expected JSON.
PostProcessResult structured_or_fallthrough(const settings::PostProcessProvider& provider, const std::string& key,
                                            const std::string& model, const std::string& prompt,
                                            const std::string& transcription, bool reasoning,
                                            const platform::http::CancelToken& cancel,
                                            const std::shared_ptr<utils::Clock>& clock, bool& fall_through) {
  fall_through = false;
  log::debug(kLogTarget, "Using structured outputs for provider '{}'", provider.id);
  const std::string system = system_prompt_from_template(prompt);
  if (provider.id == "apple_intelligence") {
    log::debug(kLogTarget, "Apple Intelligence provider selected on unsupported platform");
    return PostProcessResult::failed();
  }
  auto reply = llm_client::send_chat_completion(provider, key, model, system, transcription,
                                                llm_client::transcription_schema(), reasoning, cancel, clock);
  if (!reply) {
    log::warn(kLogTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider.id,
              logged_error(reply.error()));
    fall_through = true;
    return PostProcessResult::failed();
  }
  // Two levels: the outer test above covers a failed request, this one a successful reply that
  // carries no content.
  if (!*reply) {
    log::error(kLogTarget, "LLM API response has no content");
    return PostProcessResult::failed();
  }
  // The reasoning block has to go before parsing, because text in front of the JSON would make the
  // parse fail.
  const std::string content = strip_think_block(**reply);
  auto parsed = json::Value::parse(content);
  if (!parsed) {
    log::error(kLogTarget, "Failed to parse structured output JSON: {}. Returning raw content.",
               llm_client::decode_error(parsed.error()).description);
    // The model did answer, so its text is used as it stands instead of paying for a second
    // request.
    return PostProcessResult::processed(strip_invisible_chars(content));
  }
  const json::Value* member = parsed->find("transcription");
  if (member && member->is_string()) {
    std::string text = strip_invisible_chars(*member->as_string());
    log::debug(kLogTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
               provider.id, char_count(text));
    return PostProcessResult::processed(std::move(text));
  }
  log::error(kLogTarget, "Structured output response missing 'transcription' field");
  return PostProcessResult::processed(strip_invisible_chars(content));
}

}  // namespace

// Fills the two list variables and leaves ${output} for the later steps. Corrections are filled
// after the words, into the already expanded text, so a custom word that spells
// ${known_corrections} would be expanded too.
std::string fill_prompt_variables(std::string_view prompt, std::span<const std::string> custom_words,
                                  const KnownCorrections& corrections) {
  std::string out(prompt);
  if (out.find("${custom_words}") != std::string::npos) {
    std::string words;
    for (auto w : text_util::trimmed_non_blank(custom_words)) {
      // The separator goes before every word but the first: "A" and "B" give "A、B", a single word
      // gives no separator.
      if (!words.empty()) words += "\xE3\x80\x81";  // 、
      words.append(w);
    }
    // With no words a fixed marker is inserted, so the prompt does not have a gap where the list
    // belongs.
    out = replace_all(out, "${custom_words}", words.empty() ? "\xEF\xBC\x88\xE7\x84\xA1\xEF\xBC\x89" : words);
  }
  if (out.find("${known_corrections}") != std::string::npos) {
    std::string lines;
    for (const auto& [wrong, right] : corrections) {
      if (!lines.empty()) lines += '\n';
      lines += wrong + " \xE2\x86\x92 " + right;  // →
    }
    out = replace_all(out, "${known_corrections}", lines.empty() ? "\xEF\xBC\x88\xE7\x84\xA1\xEF\xBC\x89" : lines);
  }
  return out;
}

// The structured request carries the transcription in its own message, so the placeholder is
// removed, not filled: "Fix this: ${output}" becomes "Fix this:".
std::string system_prompt_from_template(std::string_view prompt) {
  return std::string(trim(replace_all(prompt, "${output}", "")));
}

// Removes one reasoning block, and only at the start of the text, leading whitespace aside.
// "<think>a</think> Hi" gives " Hi". Text without such a block, or with one that is never closed,
// comes back unchanged.
std::string strip_think_block(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  const std::string_view t = trim_start(text);
  if (!t.starts_with(kOpen)) return std::string(text);
  const std::string_view rest = t.substr(kOpen.size());
  const auto close = rest.find(kClose);
  if (close == std::string_view::npos) return std::string(text);
  return std::string(rest.substr(close + kClose.size()));
}

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utils::decode_utf8_at(text, pos);
    // The decoder is expected to advance `pos`; if it does not, the byte is stepped over here and
    // copied below, so malformed input passes through and the loop still ends.
    if (pos == start) ++pos;  // never stall on a broken byte
    // Zero-width space, non-joiner, joiner and the byte order mark, wherever they occur in the
    // text.
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Blank includes whitespace only. Text that is not blank is returned untrimmed; on nullopt
// post_process_timeout keeps the transcription and sets `ai_failed`.
std::optional<std::string> non_empty_or_fallback(std::string_view text) {
  if (!blank(text)) return std::string(text);
  log::warn(kLogTarget, "Post-processing returned an empty response. Falling back to original transcription.");
  return std::nullopt;
}

// Runs on a rewrite worker and works only from the settings copy it is given. A blank
// transcription is Skipped, which raises no warning; incomplete configuration is Failed, which
// post_process_timeout reports as `ai_failed`.
PostProcessResult post_process(const settings::AppSettings& s, const std::string& transcription,
                               const KnownCorrections& corrections, const FocusedApp& app,
                               const PostProcessDeps& deps, const platform::http::CancelToken& cancel) {
  if (blank(transcription)) {
    log::debug(kLogTarget, "Post-processing skipped because the transcription is empty");
    return PostProcessResult::skipped();
  }
  // Handled before the provider lookup, so this service needs no entry in the provider list, no
  // model and no selected prompt.
  if (s.post_process_provider_id == kCloudTidyProviderId) {
    if (!deps.cloud_tidy) {
      log::debug(kLogTarget, "Post-processing skipped because the cloud tidy service is not available");
      return PostProcessResult::failed();
    }
    return deps.cloud_tidy->tidy(s, transcription, corrections, app, cancel);
  }
  const settings::PostProcessProvider* found = nullptr;
  for (const auto& p : s.post_process_providers)
    if (p.id == s.post_process_provider_id) {
      found = &p;
      break;
    }
  if (!found) {
    log::debug(kLogTarget, "Post-processing enabled but no provider is selected");
    return PostProcessResult::failed();
  }
  const settings::PostProcessProvider provider = *found;
  std::string model;
  // A provider without an entry leaves `model` empty, so the blank test below covers both a
  // missing and an empty model.
  if (auto it = s.post_process_models.find(provider.id); it != s.post_process_models.end()) model = it->second;
  if (blank(model)) {
    log::debug(kLogTarget, "Post-processing skipped because provider '{}' has no model configured", provider.id);
    return PostProcessResult::failed();
  }
  if (!s.post_process_selected_prompt_id) {
    log::debug(kLogTarget, "Post-processing skipped because no prompt is selected");
    return PostProcessResult::failed();
  }
  const settings::LLMPrompt* selected = nullptr;
  for (const auto& p : s.post_process_prompts)
    if (p.id == *s.post_process_selected_prompt_id) {
      selected = &p;
      break;
    }
  if (!selected) {
    log::debug(kLogTarget, "Post-processing skipped because prompt '{}' was not found",
               *s.post_process_selected_prompt_id);
    return PostProcessResult::failed();
  }
  if (blank(selected->prompt)) {
    log::debug(kLogTarget, "Post-processing skipped because the selected prompt is empty");
    return PostProcessResult::failed();
  }
  const std::string prompt = fill_prompt_variables(selected->prompt, s.custom_words, corrections);
  std::string key;
  // Unlike the model, a missing key does not stop the rewrite; the request is made with an empty
  // one.
  if (auto it = s.post_process_api_keys.find(provider.id); it != s.post_process_api_keys.end()) key = it->second;
  log::debug(kLogTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider.id, model);
  const bool reasoning = provider.id == "openrouter" || provider.id == "custom";

  // This attempt uses the chat-completions call whatever `api_format` says; the format only
  // matters for the plain request below.
  if (provider.supports_structured_output) {
    bool fall_through = false;
    auto r = structured_or_fallthrough(provider, key, model, prompt, transcription, reasoning, cancel, deps.clock,
                                       fall_through);
    if (!fall_through) return r;
  }

  // Here the text travels inside the prompt, with no system message or schema: "Fix: ${output}"
  // and "helo" give "Fix: helo". The other variables were filled earlier, so a transcription that
  // contains ${custom_words} is sent as it is.
  const std::string message = replace_all(prompt, "${output}", transcription);
  log::debug(kLogTarget, "Processed prompt length: {} chars", char_count(message));
  auto reply = provider.api_format == PostProcessApiFormat::Anthropic
                   ? llm_client::send_messages_request(provider, key, model, message, cancel, deps.clock)
                   : llm_client::send_chat_completion(provider, key, model, std::nullopt, message, std::nullopt,
                                                      reasoning, cancel, deps.clock);
  if (!reply) {
    log::error(kLogTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               provider.id, logged_error(reply.error()));
    return PostProcessResult::failed();
  }
  if (!*reply) {
    log::error(kLogTarget, "LLM API response has no content");
    return PostProcessResult::failed();
  }
  // The result may be blank and still counts as Processed; post_process_timeout makes that
  // decision.
  std::string text = strip_invisible_chars(strip_think_block(**reply));
  log::debug(kLogTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider.id,
             char_count(text));
  return PostProcessResult::processed(std::move(text));
}

PostProcessOutput post_process_timeout(const PostProcessDeps& deps, const std::string& transcription, bool requested,
                                       const FocusedApp& app, const std::function<bool()>& still_wanted) {
  // One snapshot serves both the rewrite and the prompt recorded at the end, so a settings change
  // during the request cannot make them disagree.
  const settings::AppSettings s = requested ? deps.settings() : settings::AppSettings{};
  PostProcessOutput out;
  out.final_text = transcription;
  if (!requested) return out;
  const KnownCorrections corrections = deps.known_corrections ? deps.known_corrections() : KnownCorrections{};

  utils::Clock& clock = *deps.clock;
  // Fixed before the work is queued, so waiting for a free worker uses up the limit: 20 s in the
  // queue leaves 40 s for the request.
  const auto deadline = clock.now() + kPostProcessLimit;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PostProcessResult> result;
  };
  // Owned jointly with the worker, which may still store its result after this function has
  // returned.
  auto shared = std::make_shared<Shared>();
  auto cancel = platform::http::make_cancel_token();
  // Everything is captured by value for the same reason: the caller's references may be gone
  // before the worker starts or finishes.
  const auto posted = rewrite_queue().post([shared, cancel, deps, s, transcription, corrections, app] {
    PostProcessResult r = post_process(s, transcription, corrections, app, deps, cancel);
    {
      std::lock_guard<std::mutex> g(shared->mu);
      shared->result = std::move(r);
    }
    shared->cv.notify_all();
  });
  if (posted == utils::WorkQueue::Posted::OverBound)
    log::warn(kLogTarget, "Many post-processing requests are waiting; this one runs after them");

  std::optional<PostProcessResult> result;
  bool abandoned = false;
  {
    std::unique_lock<std::mutex> g(shared->mu);
    for (;;) {
      // Asked before each wait, so a dictation already abandoned at the start does not wait at
      // all.
      if (still_wanted && !still_wanted()) {
        abandoned = true;
        break;
      }
      // The slice is cut at the deadline: 10 ms before it, the wait lasts 10 ms and not 25.
      // Without `still_wanted` a single wait can run to the deadline.
      const auto until = still_wanted ? std::min(deadline, clock.now() + kStageSlice) : deadline;
      if (clock.wait_until(g, shared->cv, until, [&] { return shared->result.has_value(); })) break;
      if (clock.now() >= deadline) break;
    }
    result = std::move(shared->result);
  }
  if (abandoned) {
    // `ai_failed` stays false here, unlike on a timeout, because nobody is waiting for this text.
    cancel->store(true);
    log::debug(kLogTarget, "Post-processing abandoned; its request is dropped");
    return out;
  }
  if (!result) {
    cancel->store(true);
    log::warn(kLogTarget, "Post-processing timed out after {}; pasting the original transcription",
              transcription_coordinator::duration_debug(kPostProcessLimit));
    out.ai_failed = true;
    return out;
  }
  switch (result->kind) {
    case PostProcessKind::Failed: out.ai_failed = true; break;
    case PostProcessKind::Skipped: break;
    case PostProcessKind::Processed:
      if (auto text = non_empty_or_fallback(result->text)) {
        // Copied first, since the next line moves the string out.
        out.final_text = *text;
        out.post_processed_text = std::move(*text);
        if (s.post_process_selected_prompt_id) {
          for (const auto& p : s.post_process_prompts)
            if (p.id == *s.post_process_selected_prompt_id) {
              // This is the stored template, with its variables unfilled, not the text that was
              // sent.
              out.post_process_prompt = p.prompt;
              break;
            }
        }
      } else {
        out.ai_failed = true;
      }
      break;
  }
  return out;
}

}  // namespace velto::actions
