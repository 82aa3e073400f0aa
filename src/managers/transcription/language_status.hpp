#pragma once
// The body of the command `get_language_status`: what the language policy
// will do for one model under the current settings.

#include <string_view>

#include "language_detection/policy.hpp"
#include "managers/model/model_manager.hpp"
#include "settings/settings.hpp"

namespace velto::language_detection {

// The policy's inputs for a registry record (an unknown id: no languages,
// both capabilities false).
policy::ModelLanguageInfo model_language_info(const model::ModelManager& models, std::string_view model_id);

// The detector's languages as the catalog writes them (empty without one).
std::vector<std::string> detector_languages(const model::ModelManager& models);

// Never fails.
policy::LanguageStatus get_language_status(const model::ModelManager& models, std::string_view model_id,
                                           const settings::AppSettings& settings);
// Same, reading the settings store.
policy::LanguageStatus get_language_status(const model::ModelManager& models, std::string_view model_id);

}  // namespace velto::language_detection
