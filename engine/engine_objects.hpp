// The model and session objects behind the library's opaque handles.
#pragma once

#include "engine_internal.hpp"
#include "ps_backend.hpp"

using transcribe_engine::GgufFile;
using transcribe_engine::ScriptValue;
using transcribe_engine::Results;
using transcribe_engine::PsRecognizer;
using transcribe_engine::kSampleRate;

struct transcribe_model {
  std::string engine;  // "pocketsphinx" or "scripted"
  GgufFile file;
  ScriptValue script;
  std::string arch, variant, backend;
  bool backend_null = false;
  const transcribe_device* device = nullptr;
  std::vector<std::string> languages, translate;
  std::vector<const char*> language_ptrs, translate_ptrs;
  int32_t native_rate = kSampleRate;
  int32_t max_ts = TRANSCRIBE_TS_WORD;
  bool lang_detect = false, can_translate = false, streaming = false, spec_decode = false;
  int64_t max_audio_ms = 0;
  std::vector<int64_t> features;
  // Makes the model movable but not copyable. Destroying it joins a last pass still running before
  // the decoder is freed.
  std::unique_ptr<PsRecognizer> ps;
};

struct transcribe_session {
  // Not owned, so the model must outlive the session's use of it. Sessions on one model share its
  // single recogniser, where a new decode or stream aborts the stream in progress.
  transcribe_model* model = nullptr;
  Results results;
  int32_t stream_state = TRANSCRIBE_STREAM_IDLE;
  int32_t commit_policy = TRANSCRIBE_COMMIT_AUTO;
  std::string full, committed, tentative;
  int32_t revision = 0;
  size_t run_index = 0, feed_index = 0;
  int64_t stream_samples = 0;
  // While a last pass runs, it can still replace the completed words from settled_words() on.
  size_t committed_words = 0;  // pocketsphinx: completed words already committed
};

