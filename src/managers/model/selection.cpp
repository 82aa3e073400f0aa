/*
 * Stores a new model choice and, unless models are set to unload at once, loads it. The refusals
 * come before the save, so a refused request leaves the settings untouched. Once the id is saved,
 * a failed load is answered by writing the earlier id back. The loading mark is held from its
 * claim to the return, so lookup, save, load and rollback all happen under it.
 */
#include "managers/model/selection.hpp"

#include "logging/log.hpp"
#include "utils/quote.hpp"

namespace velto::models {

std::expected<void, std::string> set_active_model(const SelectionDeps& deps, std::string_view id_view) {
  const std::string id(id_view);
  if (deps.file_job_active && deps.file_job_active()) {
    return std::unexpected(std::string("The model can't change while a file is transcribing"));
  }
  if (deps.try_begin_loading && !deps.try_begin_loading()) {
    return std::unexpected(std::string("Model load already in progress"));
  }
  // Set up only after the mark is claimed: a refusal above must not end the load that holds it.
  // Each later return releases it.
  struct LoadingGuard {
    const std::function<void()>& end;
    ~LoadingGuard() {
      if (end) end();
    }
  } guard{deps.end_loading};

  auto info = deps.models ? deps.models->get_model_info(id) : std::nullopt;
  if (!info) return std::unexpected("Model not found: " + utils::quote_bounded(id));
  if (!info->is_downloaded) return std::unexpected("Model not downloaded: " + id);

  // Read before the save overwrites it; the rollback needs it.
  const std::string previous = deps.host.get_selected_model ? deps.host.get_selected_model() : "";
  // A choice that cannot be saved is answered with the store's reason; the
  // stored model stays selected, and nothing is announced or loaded.
  if (auto saved = deps.host.set_selected_model(id); !saved) return std::unexpected(saved.error());

  if (deps.unload_immediately && deps.unload_immediately()) {
    if (deps.host.emit) {
      deps.host.emit("model-state-changed",
                     model::model_state_event_to_json({"selection_changed", id, info->name, std::nullopt}));
    }
    log::info(kLogTarget, "Model selection changed to {} (not loading \u2014 unload set to Immediately).", id);
    return {};
  }

  auto loaded = deps.load_model ? deps.load_model(id)
                                : std::expected<void, std::string>(std::unexpected(std::string("no loader")));
  if (loaded) return {};
  const std::string message = info->name + ": " + loaded.error();
  if (deps.raise_load_notice) deps.raise_load_notice(message);
  // A rollback that fails is only logged, and the caller still gets the load's error.
  if (auto restored = deps.host.set_selected_model(previous); !restored) {
    log::error(kLogTarget, "The model selection could not be put back to '{}' after the load failed: {}", previous,
               restored.error());
  }
  return std::unexpected(loaded.error());
}

}  // namespace velto::models
