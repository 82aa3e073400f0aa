// The table of libtranscribe functions the binding calls. The library is
// loaded with dlopen from the folder of the running executable
// (/proc/self/exe), once per process; tests may install a table of their own
// to script the engine.
#pragma once

#include <expected>
#include <string>

#include "transcribe.h"

namespace velto::engine {

#define VELTO_ENGINE_FUNCTIONS(X)                                                              \
  X(version) X(status_string) X(log_set) X(init_backends_default) X(init_backends_ex)            \
  X(backend_init_params_init) X(allowed_backends) X(device_count) X(device_get)                 \
  X(device_get_info) X(device_info_init) X(model_load_params_init) X(model_load_file)           \
  X(model_free) X(model_device) X(model_backend) X(model_arch_string) X(model_variant_string)    \
  X(capabilities_init) X(model_get_capabilities) X(model_supports) X(session_params_init)       \
  X(session_init) X(session_free) X(run_params_init) X(whisper_run_ext_init) X(run)             \
  X(segment_init) X(word_init) X(token_init) X(speaker_segment_init) X(timings_init)            \
  X(n_segments) X(n_words) X(n_tokens) X(n_speaker_segments) X(full_text) X(raw_text)           \
  X(detected_language) X(returned_timestamp_kind) X(get_segment) X(get_word) X(get_token)       \
  X(get_speaker_segment) X(get_timings) X(parakeet_stream_ext_init)                            \
  X(parakeet_buffered_stream_ext_init) X(moonshine_streaming_stream_ext_init)                   \
  X(voxtral_realtime_stream_ext_init) X(stream_params_init) X(stream_update_init)               \
  X(stream_text_init) X(stream_begin) X(stream_feed) X(stream_get_state) X(stream_finalize)     \
  X(stream_reset) X(stream_get_text) X(vad_info_init) X(vad_session_params_init)                \
  X(vad_result_init) X(vad_segment_init) X(vad_get_info) X(vad_session_init)                    \
  X(vad_stream_feed) X(vad_get_result) X(vad_probs) X(vad_get_segment) X(vad_stream_reset)      \
  X(vad_session_free) X(langid_session_params_init) X(langid_params_init)                       \
  X(langid_result_init) X(langid_candidate_init) X(langid_session_init) X(langid_run)           \
  X(langid_get_result) X(langid_get_candidate) X(langid_session_free)

struct Api {
#define VELTO_ENGINE_MEMBER(name) decltype(&::transcribe_##name) name = nullptr;
  VELTO_ENGINE_FUNCTIONS(VELTO_ENGINE_MEMBER)
#undef VELTO_ENGINE_MEMBER
};

inline constexpr const char* kLibraryFileName = "libtranscribe.so";

// Loads the library at `path` and resolves every function; the library stays
// loaded for the life of the process.
std::expected<Api, std::string> load_api(const std::string& path);

// The folder of the running executable.
std::string executable_dir();

// The process-wide table: a table installed for testing, or else the library
// beside the executable, loaded on first use (a failure is remembered).
std::expected<const Api*, std::string> api();

// Installs (or, with nullptr, removes) a table that api() returns instead of
// the library. The table must outlive its use.
void set_api_for_testing(const Api* table);

}  // namespace velto::engine
