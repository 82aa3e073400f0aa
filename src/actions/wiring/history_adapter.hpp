#pragma once
// The dictation's history outlet on the real history: a finished dictation's
// record becomes an entry of HistoryManager (which then applies retention),
// and recordings are written into the manager's recordings folder.
//
// HistoryOutlets decorates the program's other outlets: recordings_dir() and
// save_dictation() go to the history manager, everything else to `inner`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actions/ports.hpp"
#include "managers/history/manager.hpp"

namespace velto::actions::wiring {

// The display label of the application a dictation was spoken into; by
// default its process name.
using AppLabeler = std::function<std::optional<std::string>(const FocusedApp&)>;

// HistoryManager::save_dictation for one record. A retention failure after
// the entry was stored is returned like any other failure: the entry stays
// stored and announced, and callers must not save it again.
std::expected<void, std::string> save_dictation_record(history::HistoryManager& history, const HistoryRecord& record,
                                                       const AppLabeler& labeler = {});

class HistoryOutlets final : public Outlets {
 public:
  HistoryOutlets(std::shared_ptr<history::HistoryManager> history, std::shared_ptr<Outlets> inner,
                 AppLabeler labeler = {})
      : history_(std::move(history)), inner_(std::move(inner)), labeler_(std::move(labeler)) {}

  std::filesystem::path recordings_dir() override { return history_->recordings_dir(); }
  std::expected<void, std::string> save_dictation(const HistoryRecord& record) override {
    return save_dictation_record(*history_, record, labeler_);
  }

  std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                             std::span<const float> samples) override {
    return inner_->write_wav(path, samples);
  }
  std::expected<void, std::string> verify_wav(const std::filesystem::path& path,
                                              std::uint64_t expected_samples) override {
    return inner_->verify_wav(path, expected_samples);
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
  std::optional<NoticeCode> take_pending_ai_notice() override { return inner_->take_pending_ai_notice(); }

 private:
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<Outlets> inner_;
  AppLabeler labeler_;
};

}  // namespace velto::actions::wiring
