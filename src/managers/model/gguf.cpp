/*
 * Reads what a model file's header says about itself into a record of optional fields. The key
 * lists choose what is asked of the header reader, the returned values are copied field by field,
 * gaps are filled from the velto.* keys, and the architecture is checked against the fixed name
 * table.
 */
#include "managers/model/gguf.hpp"

#include <algorithm>
#include <array>

namespace velto::gguf {
namespace {

// The length is spelled out, so it must change with the list: a number larger than the count of
// names would leave empty entries at the end, and an empty name would then count as recognised.
constexpr std::array<std::string_view, 22> kArchitectures = {
    "moss",        "cohere",       "canary",         "gigaam",
    "medasr",      "whisper",      "voxtral",        "granite",
    "parakeet",    "qwen3_asr",    "moonshine",      "cohere_asr",
    "sensevoice",  "sortformer",   "canary_qwen",    "granite_nar",
    "funasr_nano", "granite5_ctc", "granite_speech", "voxtral_realtime",
    "granite_speech_nar", "moonshine_streaming",
};

constexpr std::array<std::string_view, 7> kWantedKeys = {
    "general.architecture",     "general.name",
    "stt.variant",              "general.languages",
    "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect",
};

// Keys of our own engine's model files, stored when met on the way.
constexpr std::array<std::string_view, 4> kExtraKeys = {
    "general.description", "velto.languages", "velto.streaming", "velto.translate",
};

}  // namespace

bool is_recognised_architecture(std::string_view name) {
  return std::find(kArchitectures.begin(), kArchitectures.end(), name) != kArchitectures.end();
}

std::span<const std::string_view> recognised_architectures() { return kArchitectures; }

std::optional<ModelFileMetadata> read_model_metadata(const std::filesystem::path& path,
                                                     const ReadHook& hook) {
  auto parsed = read_file_header(path, kWantedKeys, kExtraKeys, kMaxRead, hook);
  if (!parsed) return std::nullopt;
  const ValueMap& map = *parsed;
  ModelFileMetadata md;
  md.architecture = model_metadata::get_string(map, "general.architecture");
  md.name = model_metadata::get_string(map, "general.name");
  md.variant = model_metadata::get_string(map, "stt.variant");
  md.languages = model_metadata::get_string_list(map, "general.languages");
  md.streaming = model_metadata::lookup_key(map, "stt.capability.streaming");
  md.translate = model_metadata::lookup_key(map, "stt.capability.translate");
  md.lang_detect = model_metadata::lookup_key(map, "stt.capability.lang_detect");
  md.description = model_metadata::get_string(map, "general.description");
  // Our own engine's files state languages and capabilities under velto.*.
  if (!md.languages) md.languages = model_metadata::get_string_list(map, "velto.languages");
  // This tests for a missing value, not a false one: a file that states stt.capability.streaming
  // as false keeps false even if velto.streaming is true.
  if (!md.streaming) md.streaming = model_metadata::lookup_key(map, "velto.streaming");
  if (!md.translate) md.translate = model_metadata::lookup_key(map, "velto.translate");
  // A missing, an empty and an unlisted name all count as unknown. The match is exact, so
  // "Whisper" is unknown while "whisper" is not.
  md.unknown_architecture =
      !md.architecture || md.architecture->empty() || !is_recognised_architecture(*md.architecture);
  return md;
}

}  // namespace velto::gguf
