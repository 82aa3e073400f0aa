#pragma once
// Where a finished dictation goes: the WAV copy in the recordings folder,
// post-processing through the language-model provider, auto-learn's watch of
// the field the text went into, and the hand-over of the text to delivery.
// History and delivery wrap these outlets (HistoryOutlets, DeliveringOutlets);
// statistics and improvement samples do nothing in this build.
//
// Delivery: the text goes to the TextDelivery in the shared state (placed by
// the delivery code); without one the hand-over is logged (length only, never
// the text) and counts as delivered.

#include <functional>
#include <memory>

#include "actions/ports.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

struct TextDelivery {
  std::function<actions::PasteResult(const std::string& text)> deliver;
};

class AppOutlets final : public actions::Outlets {
 public:
  explicit AppOutlets(platform::shell::AppHandle app) : app_(std::move(app)) {}

  std::filesystem::path recordings_dir() override;
  std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> samples) override;
  std::expected<void, std::string> verify_wav(const std::filesystem::path& path,
                                              std::uint64_t expected_samples) override;
  std::expected<void, std::string> save_dictation(const actions::HistoryRecord& record) override;
  actions::PostProcessOutput post_process(const std::string& text, bool post_process,
                                          const actions::FocusedApp& app) override;
  actions::PasteResult paste(const std::string& text) override;
  void record_dictation(std::uint64_t, const std::string&, bool) override {}
  void capture_improvement_sample(const actions::ImprovementSample&, const actions::FocusedApp&) override {}
  void emit_dictation_result(const std::string&, const std::string&, bool, bool) override {}
  void start_auto_learn(const std::string& delivered_text) override;
  void advance_auto_learn_watch() override;
  std::optional<actions::NoticeCode> take_pending_ai_notice() override { return std::nullopt; }

 private:
  platform::shell::AppHandle app_;
};

}  // namespace velto::app
