/*
 * Answers the pages' model commands with finished JSON text, using the managers and callbacks
 * carried by ModelCommandDeps. Queries render what those return, while actions reply null or an
 * error text. Deleting the selected model and unloading by hand both refuse, with one shared text,
 * while file jobs are active.
 */
#include "commands/models/models.hpp"

#include "ipc/records/records.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "managers/model/list_models.hpp"
#include "utils/quote.hpp"

namespace velto::commands::models {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::commands::models";
const std::string kNull = "null";
constexpr std::string_view kFileJobRefusal = "The model can't change while a file is transcribing";

// Turns a success without a value into the JSON text null and passes an error through unchanged.
Reply unit(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return kNull;
}

// A JSON array of the items' texts, in order.
template <class Items, class ToJson>
std::string json_array(const Items& items, ToJson to_json) {
  std::string out = "[";
  for (const auto& item : items) {
    // The opening bracket makes the size 1, so a larger size means an item is already written. For
    // the texts 1 and 2, out grows from "[" to "[1" to "[1,2". This relies on to_json never
    // returning an empty text.
    if (out.size() > 1) out += ",";
    out += to_json(item);
  }
  return out + "]";
}

}  // namespace

Reply get_available_models(const ModelCommandDeps& d) {
  return json_array(d.models->get_available_models(), [](const auto& m) { return m.to_json(); });
}

Reply get_model_info(const ModelCommandDeps& d, const std::string& model_id) {
  auto info = d.models->get_model_info(model_id);
  // An id without model info is answered with null, not with an error.
  return info ? info->to_json() : kNull;
}

Reply get_current_model(const ModelCommandDeps& d) { return json::escape_string(d.selected_model()); }

Reply get_transcription_model_status(const ModelCommandDeps& d) {
  return ipc::optional_string_to_json(d.current_model_id());
}

// Derived from the current model id alone: true exactly while get_transcription_model_status has
// no id to report.
Reply is_model_loading(const ModelCommandDeps& d) { return d.current_model_id() ? "false" : "true"; }

Reply set_active_model(const ModelCommandDeps& d, const std::string& model_id) {
  return unit(velto::models::set_active_model(d.selection, model_id));
}

Reply download_model(const ModelCommandDeps& d, const std::string& model_id) {
  return unit(d.downloads->download_model_command(model_id));
}

Reply cancel_download(const ModelCommandDeps& d, const std::string& model_id) {
  d.models->cancel_download(model_id);
  return kNull;
}

Reply download_language_detector(const ModelCommandDeps& d) {
  return unit(d.downloads->download_language_detector_command());
}

Reply delete_model(const ModelCommandDeps& d, const std::string& model_id) {
  // Only the selected model needs these steps, and their order matters: refuse, unload, clear the
  // selection, then delete. Each failure ends the command, but earlier steps are not undone. If
  // the delete itself fails, the model is already unloaded and no longer selected.
  if (model_id == d.selected_model()) {
    if (d.file_jobs_active()) return std::unexpected(std::string(kFileJobRefusal));
    if (auto r = d.unload_model(); !r) return std::unexpected("Failed to unload model: " + r.error());
    // The files stay while the settings still name the model.
    if (auto cleared = d.clear_selected_model(); !cleared) return std::unexpected(cleared.error());
  }
  if (auto r = d.models->delete_model(model_id); !r) {
    log::error(kTarget, "Model delete failed for {}: {}", utils::quote_bounded(model_id), r.error());
    return std::unexpected(r.error());
  }
  return kNull;
}

Reply delete_retired_model(const ModelCommandDeps& d, const std::string& model_id) {
  if (auto r = d.models->delete_retired_model(model_id); !r) {
    log::error(kTarget, "Retired model delete failed for {}: {}", utils::quote_bounded(model_id), r.error());
    return std::unexpected(r.error());
  }
  return kNull;
}

Reply rescan_local_models(const ModelCommandDeps& d) {
  d.models->rescan();
  return kNull;
}

Reply get_retired_models(const ModelCommandDeps& d) {
  return json_array(d.models->present_retired_models(), [](const auto& m) { return model::retired_model_to_json(m); });
}

Reply get_unrunnable_models(const ModelCommandDeps& d) {
  std::vector<std::string> ids;
  for (const auto& m : d.models->get_available_models()) {
    // Only the presence of a reason counts; its content is dropped. If just the second of the
    // models a, b and c has one, the reply is ["b"].
    if (cli::unusable_reason(m)) ids.push_back(m.id);
  }
  return json_array(ids, [](const std::string& id) { return json::escape_string(id); });
}

Reply is_language_detector_downloaded(const ModelCommandDeps& d) {
  return d.models->find_language_detector_file() ? "true" : "false";
}

Reply unload_model_manually(const ModelCommandDeps& d) {
  // Checked before the release, so active file jobs keep their model. Unlike delete_model, this
  // path does not clear the selection.
  if (d.file_jobs_active()) return std::unexpected(std::string(kFileJobRefusal));
  d.release_model();
  return kNull;
}

}  // namespace velto::commands::models
