/*
 * Gives decorators of Outlets a base that hands each operation to a wrapped object, with
 * arguments, results and errors unchanged. The wrapped object is itself an Outlets, so decorators
 * can be stacked, and a call travels inwards until an override handles it or the innermost object
 * does. No locking is added here.
 */
#pragma once
// Outlets that pass every call on to other outlets; decorators derive from it
// and override only the outlets they provide (history, delivery, ...).

#include <memory>

#include "actions/ports.hpp"

namespace velto::actions {

class ForwardingOutlets : public Outlets {
 public:
  // `inner` must not be null, since the methods dereference it unchecked.
  explicit ForwardingOutlets(std::shared_ptr<Outlets> inner) : inner_(std::move(inner)) {}

  std::filesystem::path recordings_dir() override { return inner_->recordings_dir(); }
  std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                             std::span<const float> samples) override {
    return inner_->write_wav(path, samples);
  }
  std::expected<void, std::string> verify_wav(const std::filesystem::path& path,
                                              std::uint64_t expected_samples) override {
    return inner_->verify_wav(path, expected_samples);
  }
  std::expected<void, std::string> save_dictation(const HistoryRecord& record) override {
    return inner_->save_dictation(record);
  }
  PostProcessOutput post_process(const std::string& text, bool post_process, const FocusedApp& app) override {
    return inner_->post_process(text, post_process, app);
  }
  PasteResult paste(const std::string& text) override { return inner_->paste(text); }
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
  // Taking the code also resets it inside, so an override that calls this has to pass the result
  // on or the notice is lost.
  std::optional<NoticeCode> take_pending_ai_notice() override { return inner_->take_pending_ai_notice(); }
  // Outlets has default bodies for this and forget_unfinished(), so leaving out either forward
  // would still compile, but the call would stop here and nothing would be kept.
  bool keep_unfinished(const HistoryRecord& record) override { return inner_->keep_unfinished(record); }
  void forget_unfinished(const std::string& file_name) override { inner_->forget_unfinished(file_name); }

 protected:
  // Open to derived classes, so an override can do its own step and still call the wrapped
  // operation.
  std::shared_ptr<Outlets> inner_;
};

}  // namespace velto::actions
