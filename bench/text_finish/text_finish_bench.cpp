// Text finishing of a dictated transcript: custom words, fillers and the
// stutter clean-up, and how custom-word matching grows with the transcript.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/fillers.hpp"

namespace {

using velto::text::RunLanguage;

// Times the clean-up of a transcript on made-up input that repeats from run to run, because the
// generators use fixed seeds. A custom-word list is made first and handed to the transcript
// generator, which plants altered copies of its entries for the matcher to find. One benchmark
// chains three clean-up steps; the others time custom-word matching as the transcript or the list
// grows, and filler removal alone. Input is built before the timed loops, so its cost stays out of
// the figures.
std::string random_word(std::mt19937& rng, int min_len, int max_len) {
  static const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string w;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) w.push_back(kLetters[letter(rng)]);
  return w;
}

// The generator is seeded afresh in each call, so a shorter list is the beginning of a longer one.
std::vector<std::string> make_custom_words(int count) {
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) {
    std::string w = random_word(rng, 4, 12);
    w[0] = static_cast<char>(w[0] - 32);
    if (i % 10 == 3) w += " " + random_word(rng, 3, 8);  // two-word names
    // The minimum length of 4 keeps both substr calls in range: "Kmrtw" becomes "Km&r". This test
    // takes 5, 30, 55 and so on, never a number ending in 3, so it does not cut a two-word name.
    if (i % 25 == 5) w = w.substr(0, 2) + "&" + w.substr(2, 1);
    words.push_back(w);
  }
  return words;
}

// A transcript of `word_count` words: common short words, fillers, stutters,
// punctuation, and now and then a custom word spelled slightly wrong.
std::string make_transcript(int word_count, const std::vector<std::string>& custom) {
  static const std::vector<std::string> kCommon{
      "the", "and", "we", "should", "probably", "think", "about", "deployment", "tomorrow", "because",
      "it", "is", "really", "important", "that", "our", "customers", "can", "use", "the", "new",
      "features", "right", "away", "so", "let's", "make", "sure", "everything", "works", "fine"};
  static const std::vector<std::string> kFillers{"um,", "uh", "hmm", "ah,", "Um,", "eh."};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 99);
  std::string text;
  for (int i = 0; i < word_count; ++i) {
    // Each pass draws twice, for the kind and for the word, so non-empty lists of different sizes
    // give the same layout. Values 0 to 5 give a filler, 6 to 9 a custom word, the rest a common
    // word.
    const int p = pick(rng);
    std::string w;
    if (p < 6) {
      w = kFillers[static_cast<std::size_t>(pick(rng)) % kFillers.size()];
    } else if (p < 10 && !custom.empty()) {
      // A draw is at most 99, so without the factor entries past the first 100 would stay unused.
      // With 200 entries, a draw of 3 gives 23757 % 200 = 157.
      w = custom[static_cast<std::size_t>(pick(rng) * 7919) % custom.size()];
      for (char& c : w) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      if (w.size() > 5) w[3] = 'e';  // a misrecognised letter
    } else {
      w = kCommon[static_cast<std::size_t>(pick(rng)) % kCommon.size()];
      if (p > 96) w += ".";
      // The right side is built before the append, so "we" becomes "we we we" and the text holds
      // more words than word_count.
      if (p == 95) w += " " + w + " " + w;  // stutter
    }
    if (!text.empty()) text.push_back(' ');
    text += w;
  }
  return text;
}

void BM_FinishTranscript(benchmark::State& state) {
  const auto custom = make_custom_words(200);
  const std::string transcript = make_transcript(2000, custom);
  const RunLanguage en = RunLanguage::tagged("en");
  for (auto _ : state) {
    std::string t = velto::text::apply_custom_words(transcript, custom, velto::text::kDefaultWordCorrectionThreshold);
    t = velto::text::remove_filler_words(t, en, std::nullopt, true);
    t = velto::text::collapse_repeated_words(t);
    benchmark::DoNotOptimize(t);
  }
  state.counters["words"] = 2000;
  state.counters["custom_words"] = 200;
}
BENCHMARK(BM_FinishTranscript)->Unit(benchmark::kMillisecond);

void BM_CustomWordsByTranscriptLength(benchmark::State& state) {
  const auto custom = make_custom_words(200);
  const std::string transcript = make_transcript(static_cast<int>(state.range(0)), custom);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velto::text::apply_custom_words(transcript, custom, velto::text::kDefaultWordCorrectionThreshold));
  }
  state.SetComplexityN(state.range(0));
}
// The sizes are 500, the powers of two from 512 to 8192, and 16000; Complexity fits a growth curve
// to their times.
BENCHMARK(BM_CustomWordsByTranscriptLength)
    ->RangeMultiplier(2)
    ->Range(500, 16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_CustomWordsByListSize(benchmark::State& state) {
  const auto custom = make_custom_words(static_cast<int>(state.range(0)));
  const std::string transcript = make_transcript(2000, custom);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velto::text::apply_custom_words(transcript, custom, velto::text::kDefaultWordCorrectionThreshold));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CustomWordsByListSize)->RangeMultiplier(2)->Range(50, 800)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FillersOnly(benchmark::State& state) {
  const std::string transcript = make_transcript(2000, {});
  const RunLanguage en = RunLanguage::tagged("en");
  for (auto _ : state) {
    benchmark::DoNotOptimize(velto::text::remove_filler_words(transcript, en, std::nullopt, true));
  }
}
BENCHMARK(BM_FillersOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
