// The English model loads fast (the dictionary entries of the language
// model's words come from the model file, and the language model is read
// while the acoustic model loads) and still decodes exactly as pocketsphinx
// does from the package's own files: same words, times and probabilities on
// flite speech of two voices (each recording one utterance, decoded from a
// fresh noise estimate as the engine decodes a recording), for the bundled file, an older file without
// the entries, a copy cut short and a file whose entries were made from other
// data.
#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"
#include "transcribe.h"

namespace {

using velto::test::TempDir;

const std::string kModelDir = "/usr/share/pocketsphinx/model/en-us";
const std::string kLmDictionaryLog = "pocketsphinx dictionary: the language model's words from the model file";

struct Word {
  std::string text;
  int64_t t0_ms = 0, t1_ms = 0;
  float p = 0;
  bool operator==(const Word&) const = default;
};

void PrintTo(const Word& w, std::ostream* os) { *os << w.text << " " << w.t0_ms << "-" << w.t1_ms << " p=" << w.p; }

struct Utterance {
  const char* voice;
  const char* text;
};

const Utterance kUtterances[] = {
    {"rms", "open the window and turn off the light"},
    {"slt", "we will meet at the station at nine tomorrow morning"},
    {"rms", "please send the quarterly report to the finance department"},
    {"slt", "the quick brown fox jumps over the lazy dog"},
    {"rms", "temperatures will reach about twenty degrees in the afternoon"},
    {"slt", "call me when you get home"},
};

// flite speech as 16 kHz float samples with half a second of silence after it.
std::vector<float> speech(const TempDir& dir, const Utterance& u) {
  const std::string wav = dir.file("s.wav"), raw = dir.file("s.f32");
  const std::string cmd = std::string("flite -voice ") + u.voice + " -t '" + u.text + "' -o '" + wav +
                          "' && sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" + raw +
                          "' pad 0 0.5";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string bytes = velto::test::read_file(raw);
  std::vector<float> s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  return s;
}

// Plain pocketsphinx on the package's files, one utterance per block from a
// fresh noise estimate, the samples converted as the engine converts them.
// Its word times count from the first frame its voice detection keeps.
std::vector<std::vector<Word>> reference(const std::vector<std::vector<float>>& blocks) {
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (kModelDir + "/en-us").c_str(), "-dict",
                                 (kModelDir + "/cmudict-en-us.dict").c_str(), "-lm",
                                 (kModelDir + "/en-us.lm.bin").c_str(), nullptr);
  ps_decoder_t* ps = config ? ps_init(config) : nullptr;
  std::vector<std::vector<Word>> out;
  if (!ps) return out;
  const int32 frate = cmd_ln_int32_r(config, "-frate");
  for (const auto& block : blocks) {
    std::vector<int16> pcm;
    for (float s : block) pcm.push_back(static_cast<int16>(std::lrintf(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
    ps_start_stream(ps);
    ps_start_utt(ps);
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps);
    std::vector<Word> words;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      std::string w = ps_seg_word(seg);
      if (w.empty() || w[0] == '<' || w[0] == '[') continue;
      if (auto paren = w.find('('); paren != std::string::npos && paren > 0) w.resize(paren);
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      int32 a = 0, l = 0, b = 0;
      const int32 prob = ps_seg_prob(seg, &a, &l, &b);
      words.push_back({w, int64_t(sf) * 1000 / frate, int64_t(ef + 1) * 1000 / frate,
                       static_cast<float>(logmath_exp(ps_get_logmath(ps), prob))});
    }
    out.push_back(std::move(words));
  }
  ps_free(ps);
  cmd_ln_free_r(config);
  return out;
}

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

void collect_log(int32_t level, const char* text, void* user) {
  if (level > 3 && std::strncmp(text, "pocketsphinx ", 13) != 0) return;  // the recogniser's own chatter
  auto* log = static_cast<Log*>(user);
  std::lock_guard<std::mutex> g(log->mu);
  log->lines.emplace_back(text);
}

// The words with their times counted from the first word's start.
std::vector<Word> from_first_word(std::vector<Word> words) {
  const int64_t first = words.empty() ? 0 : words[0].t0_ms;
  for (Word& w : words) {
    w.t0_ms -= first;
    w.t1_ms -= first;
  }
  return words;
}

// The engine's words for each block, in order, on one loaded model.
std::vector<std::vector<Word>> engine(const std::string& path, const std::vector<std::vector<float>>& blocks,
                                      Log& log) {
  transcribe_log_set(&collect_log, &log);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  const int32_t st = transcribe_model_load_file(path.c_str(), &lp, &m);
  transcribe_log_set(nullptr, nullptr);
  std::vector<std::vector<Word>> out;
  EXPECT_EQ(st, TRANSCRIBE_OK);
  if (st != TRANSCRIBE_OK) return out;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (const auto& block : blocks) {
    EXPECT_EQ(transcribe_run(s, block.data(), int32_t(block.size()), &rp), TRANSCRIBE_OK);
    std::vector<Word> words;
    for (int32_t i = 0; i < transcribe_n_words(s); ++i) {
      transcribe_word w;
      transcribe_word_init(&w);
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_get_word(s, i, &w), TRANSCRIBE_OK);
      EXPECT_EQ(transcribe_get_token(s, w.first_token, &t), TRANSCRIBE_OK);
      words.push_back({w.text, w.t0_ms, w.t1_ms, t.p});
    }
    out.push_back(std::move(words));
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
  return out;
}

TEST(PocketsphinxLoad, EveryModelFileDecodesAsPocketsphinxDoesFromThePackageFiles) {
  TempDir dir;
  std::vector<std::vector<float>> blocks;
  for (const auto& u : kUtterances) {
    blocks.push_back(speech(dir, u));
    ASSERT_GT(blocks.back().size(), 16000u) << "flite or sox failed for: " << u.text;
  }
  const auto expected = reference(blocks);
  ASSERT_EQ(expected.size(), blocks.size());
  size_t recognised = 0;
  for (const auto& words : expected) recognised += words.size();
  ASSERT_GT(recognised, 30u) << "the reference recognised next to nothing";

  // Entries made from other data: a one-word dictionary that, were it used,
  // would turn every sentence into "the".
  velto::make_model::LmDictionary stale{"the DH AH\n", std::filesystem::file_size(kModelDir + "/cmudict-en-us.dict") + 1,
                                        std::filesystem::file_size(kModelDir + "/en-us.lm.bin")};
  // A copy cut short inside the entries.
  std::string bundled = std::string(VELTO_BINARY_DIR) + "/resources/models/velto-en-us.gguf";
  const std::string bytes = velto::test::read_file(bundled);
  ASSERT_GT(bytes.size(), 100000u) << "the bundled model file carries no dictionary entries";
  struct Row {
    const char* name;
    std::string path;
    bool uses_lm_dictionary;
    const char* warning;
  } rows[] = {
      {"the bundled model file", bundled, true, nullptr},
      {"a copy cut short", dir.write("cut.gguf", bytes.substr(0, bytes.size() - 1000)), false,
       "the model file's dictionary could not be read; reading the whole dictionary"},
      {"an older file without the entries",
       dir.write("old.gguf", velto::make_model::pocketsphinx_model(kModelDir).bytes()), false, nullptr},
      {"entries made from other data",
       dir.write("stale.gguf", velto::make_model::pocketsphinx_model(kModelDir, &stale).bytes()), false,
       "the model file's dictionary was made from other pocketsphinx data; reading the whole dictionary"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Log log;
    const auto got = engine(row.path, blocks, log);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The engine's times count from the recording's first sample, the
      // reference's from the first frame its voice detection kept: the same
      // times from the first word on, the engine's first word no earlier.
      EXPECT_EQ(from_first_word(got[i]), from_first_word(expected[i])) << kUtterances[i].voice << ": " << kUtterances[i].text;
      if (!got[i].empty() && !expected[i].empty()) {
        EXPECT_GE(got[i][0].t0_ms, expected[i][0].t0_ms);
      }
    }
    EXPECT_EQ(log.has(kLmDictionaryLog), row.uses_lm_dictionary);
    if (row.warning) {
      EXPECT_TRUE(log.has(row.warning));
    }
  }
}

}  // namespace
