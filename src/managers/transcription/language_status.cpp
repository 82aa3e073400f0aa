/*
 * Gathers what the language policy needs, namely the model's record, the detector's languages,
 * whether its file is present and the user's settings, and lets the policy work out the status.
 * The shorter overload fetches the current settings and calls the other.
 */
#include "managers/transcription/language_status.hpp"

namespace velto::language_detection {

policy::ModelLanguageInfo model_language_info(const model::ModelManager& models, std::string_view model_id) {
  policy::ModelLanguageInfo info;
  // An unknown id leaves info at its defaults instead of reporting an error.
  if (auto m = models.get_model_info(model_id)) {
    info.supported_languages = m->supported_languages;
    info.supports_language_detection = m->supports_language_detection;
    info.supports_streaming = m->supports_streaming;
  }
  return info;
}

std::vector<std::string> detector_languages(const model::ModelManager& models) {
  const auto& det = models.catalog().language_detector();
  return det ? det->languages : std::vector<std::string>{};
}

policy::LanguageStatus get_language_status(const model::ModelManager& models, std::string_view model_id,
                                           const settings::AppSettings& s) {
  const auto info = model_language_info(models, model_id);
  const bool downloaded = models.find_language_detector_file().has_value();
  const auto detector = detector_languages(models);
  // Only the Always mode passes true here; the other detection modes look alike to the policy.
  return policy::language_status(s.selected_language, s.spoken_languages, info,
                                 s.language_detection == LanguageDetectionMode::Always, detector, downloaded);
}

policy::LanguageStatus get_language_status(const model::ModelManager& models, std::string_view model_id) {
  return get_language_status(models, model_id, settings::get_settings());
}

}  // namespace velto::language_detection
