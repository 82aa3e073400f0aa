/*
 * libtranscribe: the speech engine library, version "0.4.2".
 *
 * A minimal C interface: opaque handles, one `*_init` function per parameter
 * or result structure that fills it with defaults (and its `struct_size`),
 * one status enumeration with a text per code, and ownership stated next to
 * every function that returns memory.
 *
 * Two back ends, chosen by the model file (a GGUF file of our own layout,
 * see README.md):
 *   - "pocketsphinx": offline English recognition with CMU PocketSphinx;
 *   - "scripted": a test engine whose every behaviour is scripted by JSON.
 *
 * Voice activity detection and spoken-language identification are our own
 * simple, deterministic algorithms:
 *   - VAD: per frame of 512 samples at 16 kHz, the probability of speech is a
 *     logistic function of the frame's RMS energy in dBFS (centre -42 dBFS,
 *     slope 0.35 per dB), weighted down for frames whose zero-crossing rate is
 *     noise-like (above 0.35). Segments are runs of frames at or above 0.5,
 *     reported in milliseconds from the start of the stream.
 *   - Language identification: the model's languages are the candidates;
 *     with one candidate it is that language with probability 1. With several
 *     the scores come from the spectral centroid and zero-crossing rate of the
 *     audio, deterministic for given samples; they do not really tell
 *     languages apart and are only meant to exercise the callers.
 *
 * Threads: the library may be called from any thread. Calls on one session
 * must not overlap; callers serialise calls on one model.
 *
 * Strings returned by the library belong to the library and stay valid until
 * the next call on the same handle (or, for process-wide texts, for the life
 * of the process). Callers copy them and never free them.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_EXPORT __attribute__((visibility("default")))

/* ---- status codes ------------------------------------------------------- */
typedef int32_t transcribe_status;
enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_MODEL_FORMAT = 4,        /* not a model file of ours */
  TRANSCRIBE_ERR_MODEL_ARCH = 5,          /* unknown architecture */
  TRANSCRIBE_ERR_MODEL_DATA = 6,          /* model data missing or corrupt */
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_INVALID_STATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_STREAMING = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_BAD_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 15,
  TRANSCRIBE_ERR_UNSUPPORTED_FEATURE = 16,
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
  TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
  TRANSCRIBE_ERR_UNSUPPORTED_ROLE = 20,
  TRANSCRIBE_ERR_INPUT_TOO_SHORT = 21
};

/* Library version text, "0.4.2". Static storage; may be null only in a
 * scripted library configuration. */
TRANSCRIBE_EXPORT const char* transcribe_version(void);
/* Text of a status code; null for codes the library does not know.
 * Static storage. */
TRANSCRIBE_EXPORT const char* transcribe_status_string(transcribe_status status);

/* ---- logging ------------------------------------------------------------ */
/* Levels: 1 info, 2 warn, 3 error, 4 debug, 5 continuation (info). The text
 * is valid for the duration of the call only. Called from any thread. */
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);
TRANSCRIBE_EXPORT void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---- back ends ---------------------------------------------------------- */
enum { TRANSCRIBE_BACKEND_AUTO = 0, TRANSCRIBE_BACKEND_CPU = 1, TRANSCRIBE_BACKEND_METAL = 2,
       TRANSCRIBE_BACKEND_VULKAN = 3, TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
       TRANSCRIBE_BACKEND_CUDA = 5, TRANSCRIBE_BACKEND_ROCM = 6 };

typedef struct transcribe_backend_init_params {
  uint32_t struct_size;
  const char* provider_dir; /* folder of back-end modules; null: beside the library */
  int32_t cpu_only;         /* 1: only the CPU back end */
} transcribe_backend_init_params;
TRANSCRIBE_EXPORT void transcribe_backend_init_params_init(transcribe_backend_init_params* p);
TRANSCRIBE_EXPORT transcribe_status transcribe_init_backends_default(void);
TRANSCRIBE_EXPORT transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* p);
/* Bit (1 << backend number) for every back end this build may use. */
TRANSCRIBE_EXPORT uint32_t transcribe_allowed_backends(void);

/* ---- devices ------------------------------------------------------------ */
typedef struct transcribe_device transcribe_device; /* owned by the library */
enum { TRANSCRIBE_DEVICE_CPU = 0, TRANSCRIBE_DEVICE_GPU = 1, TRANSCRIBE_DEVICE_IGPU = 2,
       TRANSCRIBE_DEVICE_ACCEL = 3 };
typedef struct transcribe_device_info {
  uint32_t struct_size;
  const char* name;
  const char* description;
  const char* kind;
  const char* device_id; /* null or empty: none */
  uint64_t memory_total;
  uint64_t memory_free;
  int32_t device_type;   /* TRANSCRIBE_DEVICE_*; other numbers are unknown types */
} transcribe_device_info;
TRANSCRIBE_EXPORT void transcribe_device_info_init(transcribe_device_info* info);
TRANSCRIBE_EXPORT int32_t transcribe_device_count(void);
/* Device handle valid for the life of the process; null for a bad index. */
TRANSCRIBE_EXPORT transcribe_device* transcribe_device_get(int32_t index);
/* Texts valid for the life of the process. */
TRANSCRIBE_EXPORT transcribe_status transcribe_device_get_info(const transcribe_device* device,
                                                               transcribe_device_info* info);

/* ---- models ------------------------------------------------------------- */
typedef struct transcribe_model transcribe_model;
typedef struct transcribe_model_load_params {
  uint32_t struct_size;
  int32_t backend;                  /* TRANSCRIBE_BACKEND_* */
  const transcribe_device* device;  /* null: the library chooses */
  uint8_t skip_warmup;              /* 1: no warm-up decode after loading */
} transcribe_model_load_params;
TRANSCRIBE_EXPORT void transcribe_model_load_params_init(transcribe_model_load_params* p);
/* On success *out_model is a new model; free it with transcribe_model_free. */
TRANSCRIBE_EXPORT transcribe_status transcribe_model_load_file(const char* path,
                                                               const transcribe_model_load_params* p,
                                                               transcribe_model** out_model);
TRANSCRIBE_EXPORT void transcribe_model_free(transcribe_model* model);
/* The device the model runs on (library-owned), or null when unresolved. */
TRANSCRIBE_EXPORT const transcribe_device* transcribe_model_device(const transcribe_model* model);
/* Texts owned by the model, or null. */
TRANSCRIBE_EXPORT const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_EXPORT const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_EXPORT const char* transcribe_model_variant_string(const transcribe_model* model);

enum { TRANSCRIBE_TS_NONE = 0, TRANSCRIBE_TS_AUTO = 1, TRANSCRIBE_TS_SEGMENT = 2,
       TRANSCRIBE_TS_WORD = 3, TRANSCRIBE_TS_TOKEN = 4 };
typedef struct transcribe_capabilities {
  uint32_t struct_size;
  int32_t native_sample_rate;
  const char* const* languages; /* owned by the model */
  int32_t n_languages;
  const char* const* translate_target_languages;
  int32_t n_translate_target_languages;
  int32_t max_timestamp_kind;   /* TRANSCRIBE_TS_* */
  uint8_t supports_language_detect;
  uint8_t supports_translate;
  uint8_t supports_streaming;
  uint8_t supports_spec_decode;
  int64_t max_audio_ms;
} transcribe_capabilities;
TRANSCRIBE_EXPORT void transcribe_capabilities_init(transcribe_capabilities* c);
TRANSCRIBE_EXPORT transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                      transcribe_capabilities* c);
/* Features: 0 initial prompt, 2 long-form audio, 7 custom vocabulary. */
TRANSCRIBE_EXPORT uint8_t transcribe_model_supports(const transcribe_model* model, int32_t feature);

/* ---- sessions ----------------------------------------------------------- */
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_session_params {
  uint32_t struct_size;
  const char* cache_dir; /* reserved; null */
  int32_t n_threads;     /* 0: automatic */
} transcribe_session_params;
TRANSCRIBE_EXPORT void transcribe_session_params_init(transcribe_session_params* p);
/* On success *out is a new session; free it with transcribe_session_free
 * before the model. */
TRANSCRIBE_EXPORT transcribe_status transcribe_session_init(transcribe_model* model,
                                                            const transcribe_session_params* p,
                                                            transcribe_session** out);
TRANSCRIBE_EXPORT void transcribe_session_free(transcribe_session* session);

/* ---- runs --------------------------------------------------------------- */
enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1, TRANSCRIBE_TASK_INSTRUCT = 2 };
enum { TRANSCRIBE_SWITCH_DEFAULT = 0, TRANSCRIBE_SWITCH_OFF = 1, TRANSCRIBE_SWITCH_ON = 2 };

typedef struct transcribe_whisper_run_ext {
  uint32_t struct_size;
  const char* initial_prompt;
  uint8_t condition_on_prev_tokens;
  float temperature;
  float temperature_inc;
  float compression_ratio_thold;
  float logprob_thold;
  float no_speech_thold;
  int32_t max_prev_context_tokens;
  uint32_t seed;
  float max_initial_timestamp;
} transcribe_whisper_run_ext;
TRANSCRIBE_EXPORT void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* e);

typedef struct transcribe_run_params {
  uint32_t struct_size;
  int32_t task;       /* TRANSCRIBE_TASK_* */
  int32_t timestamps; /* TRANSCRIBE_TS_* */
  int32_t pnc;        /* TRANSCRIBE_SWITCH_* */
  int32_t itn;
  int32_t diarize;
  const char* language;        /* null: the model decides */
  const char* target_language; /* null: none */
  uint8_t keep_special_tags;
  int32_t spec_k_drafts;       /* -1: model default */
  const transcribe_whisper_run_ext* whisper; /* null: defaults */
  const char* const* vocabulary;
  int32_t n_vocabulary;
  const char* prompt;
  const char* prefix;
} transcribe_run_params;
TRANSCRIBE_EXPORT void transcribe_run_params_init(transcribe_run_params* p);

/* Transcribes mono samples at the model's native rate. The results stay in
 * the session until the next run or stream. */
TRANSCRIBE_EXPORT transcribe_status transcribe_run(transcribe_session* s, const float* samples,
                                                   int32_t n_samples, const transcribe_run_params* p);

typedef struct transcribe_segment {
  uint32_t struct_size;
  int64_t t0_ms, t1_ms;
  int32_t first_word, n_words, first_token, n_tokens;
  const char* text; /* owned by the session */
  int32_t speaker_id;
} transcribe_segment;
typedef struct transcribe_word {
  uint32_t struct_size;
  int64_t t0_ms, t1_ms;
  int32_t seg_index, first_token, n_tokens;
  const char* text;
} transcribe_word;
typedef struct transcribe_token {
  uint32_t struct_size;
  int32_t id;
  float p;
  int64_t t0_ms, t1_ms;
  int32_t seg_index, word_index;
  const char* text;
} transcribe_token;
typedef struct transcribe_speaker_segment {
  uint32_t struct_size;
  int64_t t0_ms, t1_ms;
  int32_t speaker_id;
  float p;
} transcribe_speaker_segment;
typedef struct transcribe_timings {
  uint32_t struct_size;
  float load_ms, mel_ms, encode_ms, decode_ms;
} transcribe_timings;
TRANSCRIBE_EXPORT void transcribe_segment_init(transcribe_segment* x);
TRANSCRIBE_EXPORT void transcribe_word_init(transcribe_word* x);
TRANSCRIBE_EXPORT void transcribe_token_init(transcribe_token* x);
TRANSCRIBE_EXPORT void transcribe_speaker_segment_init(transcribe_speaker_segment* x);
TRANSCRIBE_EXPORT void transcribe_timings_init(transcribe_timings* x);

TRANSCRIBE_EXPORT int32_t transcribe_n_segments(const transcribe_session* s);
TRANSCRIBE_EXPORT int32_t transcribe_n_words(const transcribe_session* s);
TRANSCRIBE_EXPORT int32_t transcribe_n_tokens(const transcribe_session* s);
TRANSCRIBE_EXPORT int32_t transcribe_n_speaker_segments(const transcribe_session* s);
/* Texts owned by the session, valid until its next run or stream; or null. */
TRANSCRIBE_EXPORT const char* transcribe_full_text(const transcribe_session* s);
TRANSCRIBE_EXPORT const char* transcribe_raw_text(const transcribe_session* s);
TRANSCRIBE_EXPORT const char* transcribe_detected_language(const transcribe_session* s);
TRANSCRIBE_EXPORT int32_t transcribe_returned_timestamp_kind(const transcribe_session* s);
TRANSCRIBE_EXPORT transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t i, transcribe_segment* out);
TRANSCRIBE_EXPORT transcribe_status transcribe_get_word(const transcribe_session* s, int32_t i, transcribe_word* out);
TRANSCRIBE_EXPORT transcribe_status transcribe_get_token(const transcribe_session* s, int32_t i, transcribe_token* out);
TRANSCRIBE_EXPORT transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t i,
                                                                   transcribe_speaker_segment* out);
TRANSCRIBE_EXPORT transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out);

/* ---- streams ------------------------------------------------------------ */
enum { TRANSCRIBE_COMMIT_AUTO = 0, TRANSCRIBE_COMMIT_ON_FINALIZE = 1, TRANSCRIBE_COMMIT_STABLE_PREFIX = 2 };
enum { TRANSCRIBE_STREAM_IDLE = 0, TRANSCRIBE_STREAM_ACTIVE = 1, TRANSCRIBE_STREAM_FINALIZING = 2,
       TRANSCRIBE_STREAM_ENDED = 3 };
/* Stream family extensions: each begins with struct_size and family. */
enum { TRANSCRIBE_FAMILY_PARAKEET_STREAM = 1, TRANSCRIBE_FAMILY_PARAKEET_BUFFERED = 2,
       TRANSCRIBE_FAMILY_MOONSHINE_STREAMING = 3, TRANSCRIBE_FAMILY_VOXTRAL_REALTIME = 4 };
typedef struct transcribe_parakeet_stream_ext {
  uint32_t struct_size; int32_t family; int32_t att_context_right;
} transcribe_parakeet_stream_ext;
typedef struct transcribe_parakeet_buffered_stream_ext {
  uint32_t struct_size; int32_t family; int32_t left_ms, chunk_ms, right_ms;
} transcribe_parakeet_buffered_stream_ext;
typedef struct transcribe_moonshine_streaming_stream_ext {
  uint32_t struct_size; int32_t family; int32_t min_decode_interval_ms;
} transcribe_moonshine_streaming_stream_ext;
typedef struct transcribe_voxtral_realtime_stream_ext {
  uint32_t struct_size; int32_t family; int32_t num_delay_tokens, min_decode_interval_ms;
} transcribe_voxtral_realtime_stream_ext;
TRANSCRIBE_EXPORT void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* e);
TRANSCRIBE_EXPORT void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* e);
TRANSCRIBE_EXPORT void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* e);
TRANSCRIBE_EXPORT void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* e);

typedef struct transcribe_stream_params {
  uint32_t struct_size;
  int32_t commit_policy;              /* TRANSCRIBE_COMMIT_* */
  uint32_t stable_prefix_agreement_n; /* 0: library default */
  const void* family_ext;             /* one of the extensions above, or null */
} transcribe_stream_params;
TRANSCRIBE_EXPORT void transcribe_stream_params_init(transcribe_stream_params* p);

typedef struct transcribe_stream_update {
  uint32_t struct_size;
  uint8_t result_changed;
  uint8_t is_final;
  int32_t revision;
  int64_t input_received_ms;
  int64_t audio_committed_ms;
  int64_t buffered_ms;
  uint8_t committed_changed;
  uint8_t tentative_changed;
} transcribe_stream_update;
TRANSCRIBE_EXPORT void transcribe_stream_update_init(transcribe_stream_update* u);

typedef struct transcribe_stream_text {
  uint32_t struct_size;
  const char* full;      /* owned by the session, valid until its next stream call */
  const char* committed;
  const char* tentative;
} transcribe_stream_text;
TRANSCRIBE_EXPORT void transcribe_stream_text_init(transcribe_stream_text* t);

TRANSCRIBE_EXPORT transcribe_status transcribe_stream_begin(transcribe_session* s, const transcribe_run_params* rp,
                                                            const transcribe_stream_params* sp);
TRANSCRIBE_EXPORT transcribe_status transcribe_stream_feed(transcribe_session* s, const float* samples,
                                                           int32_t n_samples, transcribe_stream_update* u);
TRANSCRIBE_EXPORT int32_t transcribe_stream_get_state(const transcribe_session* s);
/* Ends the stream; the session's transcript then holds the whole stream. */
TRANSCRIBE_EXPORT transcribe_status transcribe_stream_finalize(transcribe_session* s, transcribe_stream_update* u);
TRANSCRIBE_EXPORT void transcribe_stream_reset(transcribe_session* s);
TRANSCRIBE_EXPORT void transcribe_stream_get_text(const transcribe_session* s, transcribe_stream_text* t);

/* ---- voice activity detection ------------------------------------------- */
typedef struct transcribe_vad_session transcribe_vad_session;
typedef struct transcribe_vad_info {
  uint32_t struct_size; int32_t sample_rate; int32_t frame_size;
} transcribe_vad_info;
typedef struct transcribe_vad_session_params {
  uint32_t struct_size; int32_t streaming; /* 1: keep state between feeds */
} transcribe_vad_session_params;
typedef struct transcribe_vad_result {
  uint32_t struct_size;
  int32_t n_probs;       /* probabilities of the frames of the last feed */
  int32_t n_segments;    /* speech segments closed so far */
  int64_t samples_seen;  /* samples received since the start or last reset */
} transcribe_vad_result;
typedef struct transcribe_vad_segment {
  uint32_t struct_size; int64_t start_ms; int64_t end_ms;
} transcribe_vad_segment;
TRANSCRIBE_EXPORT void transcribe_vad_info_init(transcribe_vad_info* x);
TRANSCRIBE_EXPORT void transcribe_vad_session_params_init(transcribe_vad_session_params* x);
TRANSCRIBE_EXPORT void transcribe_vad_result_init(transcribe_vad_result* x);
TRANSCRIBE_EXPORT void transcribe_vad_segment_init(transcribe_vad_segment* x);
TRANSCRIBE_EXPORT transcribe_status transcribe_vad_get_info(const transcribe_model* m, transcribe_vad_info* info);
/* On success *out is a new VAD session; free it with transcribe_vad_session_free. */
TRANSCRIBE_EXPORT transcribe_status transcribe_vad_session_init(transcribe_model* m, const transcribe_vad_session_params* p,
                                                                transcribe_vad_session** out);
TRANSCRIBE_EXPORT transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* v, const float* samples,
                                                               int32_t n_samples);
TRANSCRIBE_EXPORT transcribe_status transcribe_vad_get_result(const transcribe_vad_session* v, transcribe_vad_result* r);
/* n_probs floats owned by the session, valid until its next feed; or null. */
TRANSCRIBE_EXPORT const float* transcribe_vad_probs(const transcribe_vad_session* v);
TRANSCRIBE_EXPORT transcribe_status transcribe_vad_get_segment(const transcribe_vad_session* v, int32_t i,
                                                               transcribe_vad_segment* out);
TRANSCRIBE_EXPORT void transcribe_vad_stream_reset(transcribe_vad_session* v);
TRANSCRIBE_EXPORT void transcribe_vad_session_free(transcribe_vad_session* v);

/* ---- spoken-language identification ------------------------------------- */
typedef struct transcribe_langid_session transcribe_langid_session;
typedef struct transcribe_langid_session_params {
  uint32_t struct_size; int32_t n_threads; /* 0: automatic */
} transcribe_langid_session_params;
typedef struct transcribe_langid_params {
  uint32_t struct_size;
  const char* const* allowed; /* null: every language of the model */
  int32_t n_allowed;
} transcribe_langid_params;
typedef struct transcribe_langid_result {
  uint32_t struct_size; int32_t n_candidates; float audio_ms;
} transcribe_langid_result;
typedef struct transcribe_langid_candidate {
  uint32_t struct_size;
  const char* label; /* owned by the session, valid until its next run */
  const char* name;
  int32_t index;
  float probability;
  float score;
} transcribe_langid_candidate;
TRANSCRIBE_EXPORT void transcribe_langid_session_params_init(transcribe_langid_session_params* x);
TRANSCRIBE_EXPORT void transcribe_langid_params_init(transcribe_langid_params* x);
TRANSCRIBE_EXPORT void transcribe_langid_result_init(transcribe_langid_result* x);
TRANSCRIBE_EXPORT void transcribe_langid_candidate_init(transcribe_langid_candidate* x);
/* On success *out is a new session; free it with transcribe_langid_session_free. */
TRANSCRIBE_EXPORT transcribe_status transcribe_langid_session_init(transcribe_model* m,
                                                                   const transcribe_langid_session_params* p,
                                                                   transcribe_langid_session** out);
TRANSCRIBE_EXPORT transcribe_status transcribe_langid_run(transcribe_langid_session* l, const float* samples,
                                                          int32_t n_samples, const transcribe_langid_params* p);
TRANSCRIBE_EXPORT transcribe_status transcribe_langid_get_result(const transcribe_langid_session* l,
                                                                 transcribe_langid_result* r);
TRANSCRIBE_EXPORT transcribe_status transcribe_langid_get_candidate(const transcribe_langid_session* l, int32_t i,
                                                                    transcribe_langid_candidate* out);
TRANSCRIBE_EXPORT void transcribe_langid_session_free(transcribe_langid_session* l);

#ifdef __cplusplus
}
#endif
#endif
