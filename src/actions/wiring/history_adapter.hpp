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

#include "actions/forwarding_outlets.hpp"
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

class HistoryOutlets final : public ForwardingOutlets {
 public:
  HistoryOutlets(std::shared_ptr<history::HistoryManager> history, std::shared_ptr<Outlets> inner,
                 AppLabeler labeler = {})
      : ForwardingOutlets(std::move(inner)), history_(std::move(history)), labeler_(std::move(labeler)) {}

  std::filesystem::path recordings_dir() override { return history_->recordings_dir(); }
  std::expected<void, std::string> save_dictation(const HistoryRecord& record) override {
    return save_dictation_record(*history_, record, labeler_);
  }

 private:
  std::shared_ptr<history::HistoryManager> history_;
  AppLabeler labeler_;
};

}  // namespace velto::actions::wiring
