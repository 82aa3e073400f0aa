// Internal types of libtranscribe shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gguf_reader.hpp"
#include "script_value.hpp"
#include "transcribe.h"

struct transcribe_device {
  std::string name, description, kind, device_id;
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
  int32_t device_type = TRANSCRIBE_DEVICE_CPU;
  int32_t info_status = TRANSCRIBE_OK;  // scripted: the status of get_info
};

namespace transcribe_engine {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kVadFrame = 512;

// Emits one message through the installed log callback (if any).
void emit_log(int32_t level, const std::string& text);

// Carries out the side effects of one scripted action (log lines, output on
// the standard streams, delays, hangs, crashes) and returns its status.
int32_t perform_action(const ScriptValue& action);

struct WordTime {
  int64_t t0_ms = 0, t1_ms = 0;
  std::string text;
  float p = 1.0f;
};

struct Results {
  std::string text, raw_text;
  std::optional<std::string> language;
  int32_t timestamp_kind = TRANSCRIBE_TS_NONE;
  struct Seg { int64_t t0, t1; int32_t fw, nw, ft, nt; std::string text; int32_t speaker; };
  struct Wrd { int64_t t0, t1; int32_t seg, ft, nt; std::string text; };
  struct Tok { int32_t id; float p; int64_t t0, t1; int32_t seg, word; std::string text; };
  struct Spk { int64_t t0, t1; int32_t speaker; float p; };
  std::vector<Seg> segments;
  std::vector<Wrd> words;
  std::vector<Tok> tokens;
  std::vector<Spk> speakers;
  float load_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0;

  // Fills segments, words and tokens from word times; a pause of at least
  // 500 ms starts a new segment.
  void from_words(const std::vector<WordTime>& words, int32_t kind);
};

// Our own deterministic VAD over 512-sample frames (see transcribe.h).
float vad_frame_probability(const float* frame, int32_t n);

}  // namespace transcribe_engine
