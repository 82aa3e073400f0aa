#pragma once
// Active-model selection: the body of the command `set_active_model` and of
// the tray's model choice.
//
// The transcription manager, the notice list and the unload setting belong to
// other parts of the program; they are reached through SelectionDeps, which
// set-up fills with the real objects (tests with fakes).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "managers/model/model_manager.hpp"

namespace velto::models {

inline constexpr std::string_view kLogTarget = "velto_app_lib::commands::models";

struct SelectionDeps {
  model::ModelManager* models{nullptr};
  model::ModelHost host;  // selected_model and events
  // TranscriptionManager::file_job_active.
  std::function<bool()> file_job_active;
  // TranscriptionManager::try_begin_loading: false when a load is in progress;
  // on true the caller owns the loading mark until end_loading.
  std::function<bool()> try_begin_loading;
  std::function<void()> end_loading;
  // model_unload_timeout == immediately.
  std::function<bool()> unload_immediately;
  // TranscriptionManager::load_model.
  std::function<std::expected<void, std::string>(const std::string& id)> load_model;
  // Raises the ModelLoadFailed notice (level error, source model) with this message.
  std::function<void(const std::string& message)> raise_load_notice;
};

// Refuses, in this order, while a file is transcribing, while a load is in
// progress, an unknown id and a model not on disk. A choice the settings
// cannot save is answered with the store's reason ("The settings cannot be
// saved: ...") and changes nothing else. A failed load puts the previous
// choice back and is answered with the load's error.
std::expected<void, std::string> set_active_model(const SelectionDeps& deps, std::string_view id);

}  // namespace velto::models
