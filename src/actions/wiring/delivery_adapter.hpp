#pragma once
// The dictation's delivery into the focused application through text
// delivery (clipboard::paste): `DeliveringOutlets` wraps the program's other
// outlets and answers paste() with the real delivery; every other outlet is
// passed through unchanged. `make_delivery_services` builds what delivery
// needs on the X display (set-up places it into the shared state).

#include <memory>

#include "actions/ports.hpp"
#include "clipboard/services.hpp"
#include "platform/shell/shell.hpp"

namespace velto::actions::wiring {

// Clipboard connections and the owner service on $DISPLAY, the privilege
// test of the focused window, the stored settings and the real clock.
std::shared_ptr<clipboard::DeliveryServices> make_delivery_services();

class DeliveringOutlets final : public Outlets {
 public:
  DeliveringOutlets(std::shared_ptr<Outlets> inner, platform::shell::AppHandle app);

  PasteResult paste(const std::string& text) override;

  std::filesystem::path recordings_dir() override { return inner_->recordings_dir(); }
  std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                             std::span<const float> samples) override {
    return inner_->write_wav(path, samples);
  }
  std::expected<void, std::string> verify_wav(const std::filesystem::path& path, std::uint64_t n) override {
    return inner_->verify_wav(path, n);
  }
  std::expected<void, std::string> save_dictation(const HistoryRecord& record) override {
    return inner_->save_dictation(record);
  }
  PostProcessOutput post_process(const std::string& text, bool post_process, const FocusedApp& app) override {
    return inner_->post_process(text, post_process, app);
  }
  void record_dictation(std::uint64_t samples, const std::string& text, bool ai_used) override {
    inner_->record_dictation(samples, text, ai_used);
  }
  void capture_improvement_sample(const ImprovementSample& sample, const FocusedApp& app) override {
    inner_->capture_improvement_sample(sample, app);
  }
  void emit_dictation_result(const std::string& raw, const std::string& final_text, bool ai_used,
                             bool ai_failed) override {
    inner_->emit_dictation_result(raw, final_text, ai_used, ai_failed);
  }
  void start_auto_learn(const std::string& delivered_text) override { inner_->start_auto_learn(delivered_text); }
  void advance_auto_learn_watch() override { inner_->advance_auto_learn_watch(); }
  std::optional<NoticeCode> take_pending_ai_notice() override { return inner_->take_pending_ai_notice(); }

 private:
  std::shared_ptr<Outlets> inner_;
  platform::shell::AppHandle app_;
};

}  // namespace velto::actions::wiring
