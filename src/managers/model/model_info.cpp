/*
 * Holds the fixed tables of built-in and retired models, turns catalog listings into registry
 * records, and writes these records as JSON. The tables are built on first use and stay in memory
 * until the program ends, so references and pointers into them remain valid. The string functions
 * open a compact or pretty writer and pass it to the write_ functions, which hand each record to
 * its json::Codec; the to_json members only forward to them.
 */
#include "managers/model/model_info.hpp"

namespace velto::model {
namespace {

// One list shared by all built-in records; each record gets its own copy, so a later change to a
// record's languages does not reach the others.
const std::vector<std::string>& builtin_languages() {
  static const std::vector<std::string> langs = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return langs;
}

// Fills a record for a model fetched from the blob host. The download flags keep their defaults of
// false until the registry looks at the disk.
ModelInfo builtin(std::string id, std::string name, std::string description,
                  std::string filename, std::uint64_t size_mb, float accuracy, float speed,
                  bool translation, std::string sha256) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.description = std::move(description);
  // The URL is built from filename, so this must stay ahead of the move of filename into the
  // record below; after the move the URL could lack its last part.
  m.source = UrlSource{std::string(catalog::model_blob_host_url()) + "/" + filename,
                       std::move(sha256)};
  m.filename = std::move(filename);
  m.size_mb = size_mb;
  m.accuracy_score = accuracy;
  m.speed_score = speed;
  m.supports_translation = translation;
  m.supported_languages = builtin_languages();
  m.supports_language_selection = true;
  m.supports_language_detection = true;
  return m;
}

}  // namespace

// These records are templates: ModelManager::create copies them into its own table and changes
// only the copies. The numbers after the file name are the size in MB, then accuracy, speed and
// translation support, in the order of builtin's parameters.
const std::vector<ModelInfo>& builtin_models() {
  static const std::vector<ModelInfo> models = {
      builtin("small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", 465, 0.6f,
              0.85f, true, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"),
      builtin("medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
              469, 0.75f, 0.6f, true,
              "79283fc1f9fe12ca3248543fbd54b73292164d8df5a16e095e2bceeaaabddf57"),
      builtin("turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
              1549, 0.8f, 0.4f, false,
              "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"),
      builtin("large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", 1031,
              0.85f, 0.3f, true,
              "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1"),
      builtin("breeze-asr", "Breeze ASR",
              "Optimized for Taiwanese Mandarin. Code-switching support.", "breeze-asr-q5_k.bin",
              1030, 0.85f, 0.35f, false,
              "8efbf0ce8a3f50fe332b7617da787fb81354b358c288b008d3bdef8359df64c6"),
  };
  return models;
}

// The third column lists names looked for in the models folder, which may be files or folders. It
// is used when such leftovers are found and deleted, and is absent from the JSON form.
const std::vector<RetiredModel>& retired_models() {
  static const std::vector<RetiredModel> rows = {
      {"parakeet-tdt-0.6b-v2", "Parakeet V2", {"parakeet-tdt-0.6b-v2-int8"},
       "velto-computer/parakeet-tdt-0.6b-v2-gguf", 451},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", {"parakeet-tdt-0.6b-v3-int8"},
       "velto-computer/parakeet-tdt-0.6b-v3-gguf", 456},
      {"moonshine-base", "Moonshine Base", {"moonshine-base"}, "velto-computer/moonshine-base-gguf",
       55},
      {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", {"moonshine-tiny-streaming-en"},
       "velto-computer/moonshine-streaming-tiny-gguf", 31},
      {"moonshine-small-streaming-en", "Moonshine V2 Small", {"moonshine-small-streaming-en"},
       "velto-computer/moonshine-streaming-small-gguf", 99},
      {"moonshine-medium-streaming-en", "Moonshine V2 Medium", {"moonshine-medium-streaming-en"},
       "velto-computer/moonshine-streaming-medium-gguf", 192},
      {"sense-voice-int8", "SenseVoice", {"sense-voice-int8"}, "velto-computer/SenseVoiceSmall-gguf",
       152},
      {"gigaam-v3-e2e-ctc", "GigaAM v3", {"giga-am-v3-int8", "giga-am-v3.int8.onnx"},
       "velto-computer/gigaam-v3-e2e-ctc-gguf", 151},
      {"canary-180m-flash", "Canary 180M Flash", {"canary-180m-flash"},
       "velto-computer/canary-180m-flash-gguf", 146},
      {"canary-1b-v2", "Canary 1B v2", {"canary-1b-v2"}, "velto-computer/canary-1b-v2-gguf", 691},
      {"cohere-int8", "Cohere", {"cohere-int8"}, "velto-computer/cohere-transcribe-03-2026-gguf",
       1708},
  };
  return rows;
}

// Returns a pointer into the static table, which the caller must not free, or null when the id is
// not a retired one.
const RetiredModel* find_retired(std::string_view id) {
  for (const auto& r : retired_models()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

ModelInfo scan_entry_to_model_info(const catalog::CatalogListing& listing,
                                   const catalog::QuantFile* file, DownloadState state) {
  const catalog::QuantFile* def = listing.default_file();
  // No file given means the default record. When the listing has no default file, a given file
  // always takes the longer id below.
  const bool is_default = !file || (def && file->filename == def->filename);
  ModelInfo m;
  if (is_default) {
    m.id = listing.id;
    m.name = listing.name;
  } else {
    // A non-default file needs an id of its own beside the listing's: repository "org/voice" with
    // file "voice-Q4.gguf" gives "org/voice/voice-Q4.gguf", and a quant of "Q4" adds " (Q4)" to
    // the name.
    m.id = listing.repo_id + "/" + file->filename;
    m.name = listing.name + " (" + file->quant + ")";
  }
  m.description = listing.description;
  m.filename = file ? file->filename : std::string();
  m.source = HuggingFaceSource{listing.repo_id, listing.revision};
  // Whole MB, rounded down: 3000000 bytes give 2, and a file under 1048576 bytes gives 0.
  m.size_mb = file ? file->size / 1048576u : 0;
  m.accuracy_score = listing.accuracy_score;
  m.speed_score = listing.speed_score;
  m.supports_translation = listing.translate;
  m.supports_streaming = listing.streaming;
  m.supports_language_detection = listing.language_detection;
  // Only the default record carries the recommendation, so other quantisations of the same listing
  // do not show up as recommended too.
  m.is_recommended = is_default && listing.recommended;
  m.supported_languages = catalog::normalize_language_list(listing.languages);
  // Counted after normalising, so what matters is the length of the stored list; with a single
  // language there is nothing to choose.
  m.supports_language_selection = m.supported_languages.size() >= 2;
  m.is_custom = false;
  m.is_downloaded = state.downloaded;
  m.is_downloading = state.downloading;
  m.partial_size = state.partial_size;
  return m;
}

void write_source(json::Writer& w, const ModelSource& source) { json::Codec<ModelSource>::write(w, source); }
void write_model_info(json::Writer& w, const ModelInfo& m) { json::Codec<ModelInfo>::write(w, m); }
void write_retired_model(json::Writer& w, const RetiredModel& r) { json::Codec<RetiredModel>::write(w, r); }

// Each record must be announced with element() before it is written into the array. The writer
// passed in decides between compact and pretty output, so both list forms share this loop.
void write_model_list(json::Writer& w, std::span<const ModelInfo> models) {
  w.begin_array();
  for (const auto& m : models) {
    w.element();
    write_model_info(w, m);
  }
  w.end_array();
}

std::string source_to_json(const ModelSource& s) {
  return json::to_compact([&](json::Writer& w) { write_source(w, s); });
}
std::string source_to_json_pretty(const ModelSource& s) {
  return json::to_pretty([&](json::Writer& w) { write_source(w, s); });
}
std::string model_info_to_json(const ModelInfo& m) {
  return json::to_compact([&](json::Writer& w) { write_model_info(w, m); });
}
std::string model_info_to_json_pretty(const ModelInfo& m) {
  return json::to_pretty([&](json::Writer& w) { write_model_info(w, m); });
}
std::string retired_model_to_json(const RetiredModel& r) {
  return json::to_compact([&](json::Writer& w) { write_retired_model(w, r); });
}
std::string model_list_to_json(std::span<const ModelInfo> models) {
  return json::to_compact([&](json::Writer& w) { write_model_list(w, models); });
}

std::string model_state_event_to_json(const ModelStateEvent& e) {
  return json::to_compact([&](json::Writer& w) { json::Codec<ModelStateEvent>::write(w, e); });
}

std::string ModelInfo::to_json() const { return model_info_to_json(*this); }
std::string ModelInfo::to_json_pretty() const { return model_info_to_json_pretty(*this); }
std::string RetiredModel::to_json() const { return retired_model_to_json(*this); }
std::string ModelStateEvent::to_json() const { return model_state_event_to_json(*this); }

}  // namespace velto::model

namespace velto::cli {

// Shares write_model_list with the compact reply, so the command line and the IPC lists hold the
// same fields.
std::string write_model_list_json(std::span<const model::ModelInfo> models) {
  return json::to_pretty([&](json::Writer& w) { model::write_model_list(w, models); });
}

}  // namespace velto::cli
