// The program's folders in a private home on a test desktop, the settings a
// dictation test starts from (the bundled English model, loaded for good,
// onboarding done, the terms agreed to, the frame predictor as voice
// detector), and the log the program writes there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "shell/private_home.hpp"
#include "settings/settings.hpp"

namespace velto::test {

inline void use_dictation_home(const std::filesystem::path& home) {
  use_private_home(home);
  settings::update([](settings::AppSettings& s) {
    s.selected_model = "velto-en-us";
    s.onboarding_completed = true;
    s.vad_backend = VadBackend::FramePredictor;
    s.model_unload_timeout = ModelUnloadTimeout::Never;
  });
  // The user agreed to the current terms during onboarding: the page opens
  // the main view (and starts the shortcuts and the input simulator).
  std::ofstream(settings::store_path().parent_path() / "quib_cloud.json")
      << R"({"consent_terms": "2026-12-06", "consent_improve": null, "consent_at": 1, "consent_synced": true})";
}

// The program's data folder in that home.
inline std::filesystem::path program_data_dir(const std::filesystem::path& home) {
  return home / "data" / "tw.ornel.quibquibquib";
}

// Every log file the program wrote in that home, one after the other (a full
// one is moved aside, so lines once written stay in the text).
inline std::string program_log(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(program_data_dir(home) / "logs", ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A member of the settings record as the running program last wrote it to
// its file (compact JSON), "<missing>" when there is none. Read from the file
// itself: this process's settings store keeps what it loaded.
inline std::string stored_setting(std::string_view name) {
  std::ifstream in(settings::store_path(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::Value::parse(text);
  const json::Value* s = doc ? doc->find("settings") : nullptr;
  const json::Value* v = s ? s->find(name) : nullptr;
  return v ? v->to_string() : "<missing>";
}

}  // namespace velto::test
