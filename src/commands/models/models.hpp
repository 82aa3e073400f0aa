#pragma once
// Bodies of the model commands of the settings page: listing, inspecting,
// selecting, downloading, cancelling, deleting and rescanning speech models,
// downloading the language detector, the retired models and the detector's
// presence, and unloading the model by hand. Each returns its reply as
// compact JSON text, or the error text the interface receives. Commands that
// wait (downloads, model loads, unloading, the rescan) block the calling
// thread; the command layer runs them on its blocking pool.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "managers/model/download/downloads.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/model/selection.hpp"

namespace velto::commands::models {

using Reply = std::expected<std::string, std::string>;

struct ModelCommandDeps {
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<download::ModelDownloads> downloads;
  velto::models::SelectionDeps selection;
  // The transcription manager's side.
  std::function<std::optional<std::string>()> current_model_id;
  std::function<bool()> file_jobs_active;
  std::function<std::expected<void, std::string>()> unload_model;
  // Drops the loaded model without waiting for the engine (announces
  // "model-state-changed" "unloaded" also when none was loaded).
  std::function<void()> release_model;
  // The settings record's `selected_model`, and clearing it (the store's
  // reason when that cannot be saved).
  std::function<std::string()> selected_model;
  std::function<std::expected<void, std::string>()> clear_selected_model;
};

Reply get_available_models(const ModelCommandDeps& d);
Reply get_model_info(const ModelCommandDeps& d, const std::string& model_id);
Reply get_current_model(const ModelCommandDeps& d);
Reply get_transcription_model_status(const ModelCommandDeps& d);
Reply is_model_loading(const ModelCommandDeps& d);
Reply set_active_model(const ModelCommandDeps& d, const std::string& model_id);
Reply download_model(const ModelCommandDeps& d, const std::string& model_id);
Reply cancel_download(const ModelCommandDeps& d, const std::string& model_id);
Reply download_language_detector(const ModelCommandDeps& d);
// Deleting the selected model unloads it and clears the selection first; a
// selection that cannot be cleared is answered with the store's reason and
// the model's files stay.
Reply delete_model(const ModelCommandDeps& d, const std::string& model_id);
Reply delete_retired_model(const ModelCommandDeps& d, const std::string& model_id);
Reply rescan_local_models(const ModelCommandDeps& d);
// The retired models still on disk, in table order.
Reply get_retired_models(const ModelCommandDeps& d);
Reply is_language_detector_downloaded(const ModelCommandDeps& d);
// The ids of the models this build's speech engine cannot run, in the
// registry's order (the rule of the command-line model list): the interface
// never recommends them nor offers their download.
Reply get_unrunnable_models(const ModelCommandDeps& d);
// Refused with "The model can't change while a file is transcribing" while
// a file job runs or waits; an engine failure while unloading is not answered.
Reply unload_model_manually(const ModelCommandDeps& d);

}  // namespace velto::commands::models
