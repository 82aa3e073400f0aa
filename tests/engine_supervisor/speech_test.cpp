// Real speech through the real worker and the bundled PocketSphinx model:
// sentences spoken by flite (voice rms), resampled to 16 kHz mono float by
// sox, sent as a Run; the words must match.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "coprocess.hpp"
#include "fixtures.hpp"
#include "support/words.hpp"

namespace velto::testing {
namespace {

using namespace velto::protocol;

// Checks speech recognition end to end: text becomes audio through flite and sox, the samples go
// as frames to a worker process that has loaded the model, and the replies are held against the
// spoken text. A failed command yields an empty vector instead of audio. A worker gets Load first,
// then either Run with a whole recording, or StreamBegin, Feed blocks and Finalize. The reply to
// each request is read before the next one is sent, which keeps questions and answers paired.
std::vector<float> speak(const TempDir& dir, const std::string& text, const std::string& name) {
  std::string wav = (dir.path() / (name + ".wav")).string();
  std::string raw = (dir.path() / (name + ".f32")).string();
  // The text and both paths stand in single quotes for the shell, so none of them may contain an
  // apostrophe. The && makes a flite failure the status of the whole command, and sox then never
  // reads a missing wav.
  std::string cmd = "flite -voice rms -t '" + text + "' -o '" + wav + "' && sox '" + wav +
                    "' -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" + raw + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The raw file is headerless 32-bit little-endian floats, four bytes a sample, so the copy
  // relies on a little-endian host. The division drops an incomplete last sample, and the memcpy
  // length follows the vector, not the file.
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

using velto::test::edit_distance;
using velto::test::words_of;

const std::string kModel = std::string(VELTO_BINARY_DIR) + "/resources/models/velto-en-us.gguf";

// Plain lower-case words without apostrophes or digits, fit both for the shell quoting in speak()
// and for a word by word comparison.
const std::vector<std::string> kSentences{
    "the quick brown fox jumps over the lazy dog",
    "please call me when you get home",
    "open the window and turn off the light",
    "we will meet at the station at nine",
    "it is a nice day for a walk in the park",
    "the children played in the garden after school",
};

TEST(SpeechTest, PocketSphinxRecognisesFliteSentencesThroughTheWorker) {
  TempDir dir;
  Coprocess w(worker_exe(), {"--transcribe-worker"});
  w.send(req::Load{kModel, engine::Backend::Auto, DeviceSelection::automatic()});
  auto loaded = w.next();
  ASSERT_TRUE(loaded && std::holds_alternative<resp::Loaded>(*loaded)) << w.stderr_text();
  const auto& info = std::get<resp::Loaded>(*loaded).info;
  EXPECT_EQ(info.arch, "pocketsphinx");
  EXPECT_EQ(info.capabilities.languages, std::vector<std::string>{"en"});
  EXPECT_FALSE(info.capabilities.supports_translate);
  EXPECT_FALSE(info.on_gpu);

  // Errors and words are summed over all sentences before dividing, so a long sentence weighs more
  // than a short one and a single bad sentence need not fail the test.
  size_t errors = 0, total = 0;
  for (size_t i = 0; i < kSentences.size(); ++i) {
    auto samples = speak(dir, kSentences[i], "s" + std::to_string(i));
    ASSERT_FALSE(samples.empty()) << "flite or sox failed";
    w.send(req::Run{}, samples);
    auto r = w.next();
    ASSERT_TRUE(r && std::holds_alternative<resp::Transcript>(*r));
    const auto& t = std::get<resp::Transcript>(*r).transcript;
    auto expected = words_of(kSentences[i]);
    size_t e = edit_distance(expected, words_of(t.text));
    errors += e;
    total += expected.size();
    // Word times are ordered and inside the audio.
    ASSERT_FALSE(t.words.empty());
    // Sample count to milliseconds at 16 kHz: 40000 samples give 2500 ms. Widening to 64 bits
    // first keeps the multiplication from overflowing.
    int64_t audio_ms = int64_t(samples.size()) * 1000 / 16000;
    for (size_t k = 0; k < t.words.size(); ++k) {
      EXPECT_LE(t.words[k].t0_ms, t.words[k].t1_ms);
      // The last word may end up to 20 ms after the samples do.
      EXPECT_LE(t.words[k].t1_ms, audio_ms + 20);
      // The first word has no predecessor, and k - 1 would wrap around for an unsigned zero. Only
      // the starts are compared, so neighbouring words may overlap.
      if (k) {
        EXPECT_GE(t.words[k].t0_ms, t.words[k - 1].t0_ms);
      }
    }
    EXPECT_EQ(t.timestamp_kind, engine::TimestampKind::Word);
    EXPECT_FALSE(t.segments.empty());
    std::cout << "  \"" << kSentences[i] << "\" -> \"" << t.text << "\" (" << e << " word errors)\n";
  }
  double wer = double(errors) / double(total);
  std::cout << "word error rate: " << errors << "/" << total << " = " << wer * 100.0 << "%\n";
  ::testing::Test::RecordProperty("word_error_rate_percent", std::to_string(wer * 100.0));
  // The sentences hold 51 words, so ten errors pass (10/51 is 19.6%) and eleven fail (21.6%).
  EXPECT_LE(wer, 0.20);
}

TEST(SpeechTest, StreamingCommitsAtPausesAndFinalizesTheWholeText) {
  TempDir dir;
  auto first = speak(dir, "open the window", "a");
  auto second = speak(dir, "turn off the light", "b");
  ASSERT_FALSE(first.empty());
  // The recording is sentence, silence, sentence, silence. The first silence gives the stream a
  // pause to commit at, the last one lets the second sentence end before Finalize.
  std::vector<float> audio = first;
  audio.insert(audio.end(), 16000, 0.0f);  // one second of silence
  audio.insert(audio.end(), second.begin(), second.end());
  audio.insert(audio.end(), 16000, 0.0f);

  Coprocess w(worker_exe(), {"--transcribe-worker"});
  w.send(req::Load{kModel, engine::Backend::Auto, DeviceSelection::automatic()});
  ASSERT_TRUE(w.next());
  w.send(req::StreamBegin{});
  ASSERT_EQ(w.next_json(), R"j("Ok")j");
  std::string committed, tentative_seen;
  // Blocks of 1600 samples are 100 ms each. The last one is cut to what is left, so the span never
  // reaches past the audio.
  for (size_t off = 0; off < audio.size(); off += 1600) {
    size_t n = std::min<size_t>(1600, audio.size() - off);
    w.send(req::Feed{}, std::span<const float>(audio.data() + off, n));
    auto r = w.next();
    ASSERT_TRUE(r && std::holds_alternative<resp::Fed>(*r));
    const auto& fed = std::get<resp::Fed>(*r);
    // A Fed reply carries text only when something changed, so the last values seen are kept
    // across replies without it.
    if (fed.text) {
      committed = fed.text->committed;
      // Tentative text becomes empty again once its words are committed. Only a non-empty value is
      // stored, or the check after the loop could miss text that had been shown in between.
      if (!fed.text->tentative.empty()) tentative_seen = fed.text->tentative;
    }
  }
  EXPECT_FALSE(tentative_seen.empty());
  EXPECT_FALSE(committed.empty()) << "a pause should commit text";
  w.send(req::Finalize{true});
  auto fin = w.next();
  ASSERT_TRUE(fin && std::holds_alternative<resp::Finalized>(*fin));
  const auto& f = std::get<resp::Finalized>(*fin);
  EXPECT_TRUE(f.update.is_final);
  EXPECT_EQ(f.language, "en");
  // After finalizing, the whole text has to be in the committed part and nothing in the tentative
  // one. One word may be wrong, missing or extra.
  EXPECT_LE(edit_distance(words_of("open the window turn off the light"), words_of(f.text.committed)), 1u)
      << f.text.committed;
  EXPECT_EQ(f.text.tentative, "");
}

// A recording of sentences with pauses between them is read sentence by
// sentence: each sentence after a pause starts as a sentence (not as the
// words before the pause continued), one segment per sentence at the time it
// is said (the pauses counted), and the same recording reads the same after
// the worker has decoded another one.
TEST(SpeechTest, AWholeRecordingWithPausesIsReadSentenceBySentenceAtItsOwnTimes) {
  TempDir dir;
  const std::vector<std::string> sentences{"open the window and turn off the light",
                                           "we will meet at the station at nine",
                                           "the quick brown fox jumps over the lazy dog"};
  // Seconds of silence after each sentence, matched by index. The unequal 2.5 makes a segment time
  // that leaves pauses out miss the later onsets by far more than the tolerance.
  const std::vector<double> pauses{1.0, 2.5, 1.0};
  std::vector<float> audio(8000, 0.0f);  // half a second before the first
  std::vector<int64_t> onsets_ms;
  for (size_t i = 0; i < sentences.size(); ++i) {
    auto said = speak(dir, sentences[i], "p" + std::to_string(i));
    ASSERT_FALSE(said.empty()) << "flite or sox failed";
    // Skips the quiet lead-in of the synthesised speech, so the onset is where sound begins and
    // not where the file begins. Samples below 0.01 count as silence.
    size_t first = 0;
    while (first < said.size() && std::abs(said[first]) < 0.01f) ++first;
    // Has to be taken before the insert below, while audio.size() is still the offset of this
    // sentence. With 8000 samples so far and 800 quiet ones, the onset is 8800 * 1000 / 16000 =
    // 550 ms.
    onsets_ms.push_back(int64_t(audio.size() + first) * 1000 / 16000);
    audio.insert(audio.end(), said.begin(), said.end());
    audio.insert(audio.end(), size_t(pauses[i] * 16000), 0.0f);
  }

  Coprocess w(worker_exe(), {"--transcribe-worker"});
  w.send(req::Load{kModel, engine::Backend::Auto, DeviceSelection::automatic()});
  ASSERT_TRUE(w.next());
  // Returns an empty optional for a missing or different reply instead of asserting here, because
  // GoogleTest's fatal assertions work only in functions returning void. The callers assert on the
  // result.
  auto run = [&](const std::vector<float>& samples) -> std::optional<engine::Transcript> {
    w.send(req::Run{}, samples);
    auto r = w.next();
    if (!r || !std::holds_alternative<resp::Transcript>(*r)) return std::nullopt;
    return std::get<resp::Transcript>(*r).transcript;
  };
  const auto t = run(audio);
  ASSERT_TRUE(t);
  std::string said;
  for (const auto& s : sentences) said += s + " ";
  std::cout << "  \"" << t->text << "\"\n";
  // The three sentences have 25 words, so one error (4%) passes and two (8%) fail.
  EXPECT_LE(velto::test::word_error_rate(said, t->text), 0.05) << t->text;
  // Fatal, because the loop below indexes the segments by sentence.
  ASSERT_EQ(t->segments.size(), sentences.size()) << t->text;
  for (size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(sentences[i]);
    EXPECT_NEAR(double(t->segments[i].t0_ms), double(onsets_ms[i]), 250.0);
    if (i + 1 < sentences.size()) {
      // A segment must be over before the next sentence is heard, so it may run into the pause but
      // not across it. The last sentence has no successor to compare with.
      EXPECT_LE(t->segments[i].t1_ms, onsets_ms[i + 1]);
    }
  }

  // Another recording is decoded in between by the same worker. State carried over from it would
  // show as a different text or different words in the second reading.
  ASSERT_TRUE(run(speak(dir, "call me when you get home", "other")));
  const auto again = run(audio);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, t->text);
  EXPECT_EQ(again->words, t->words);
}

// What a stream finally reads is what a decode of its whole recording reads,
// from the first stream of a freshly loaded model on: three sentences, each
// streamed in blocks with silence after it (fed until the words of its
// utterance are settled, as they are while a user is silent), against each
// recording decoded in a worker of its own, as the file transcription does.
TEST(SpeechTest, EveryStreamFromTheFirstReadsAsItsWholeRecordingDoes) {
  TempDir dir;
  const std::vector<std::string> sentences{"could you book a table for four people at seven",
                                           "please remind me to call the dentist tomorrow morning",
                                           "the meeting has been moved to thursday afternoon"};
  // One worker serves all the streams, so the first runs on a freshly loaded model and the later
  // ones after earlier streams. The whole-recording decodes below get a new worker each and cannot
  // be influenced by one another.
  Coprocess live(worker_exe(), {"--transcribe-worker"});
  live.send(req::Load{kModel, engine::Backend::Auto, DeviceSelection::automatic()});
  ASSERT_TRUE(live.next());
  for (size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(sentences[i]);
    auto audio = speak(dir, sentences[i], "t" + std::to_string(i));
    ASSERT_FALSE(audio.empty()) << "flite or sox failed";
    // 4800 samples are 300 ms of silence. It is added before the Run as well, so both ways of
    // reading start from the same audio.
    audio.insert(audio.begin(), 4800, 0.0f);  // the key goes down a moment before the words
    audio.insert(audio.end(), 16000, 0.0f);

    Coprocess file(worker_exe(), {"--transcribe-worker"});
    file.send(req::Load{kModel, engine::Backend::Auto, DeviceSelection::automatic()});
    ASSERT_TRUE(file.next());
    file.send(req::Run{}, audio);
    auto whole = file.next();
    ASSERT_TRUE(whole && std::holds_alternative<resp::Transcript>(*whole));
    const std::string expected = std::get<resp::Transcript>(*whole).transcript.text;

    live.send(req::StreamBegin{});
    ASSERT_EQ(live.next_json(), R"j("Ok")j");
    // Both keep their last value when a reply brings no text, which the settling loop below
    // depends on.
    std::string committed, tentative;
    // Reports failure as false so that the test body can assert on it; a fatal assertion cannot
    // stand in a lambda returning bool.
    auto feed = [&](std::span<const float> block) {
      live.send(req::Feed{}, block);
      auto r = live.next();
      if (!r || !std::holds_alternative<resp::Fed>(*r)) return false;
      if (const auto& text = std::get<resp::Fed>(*r).text) {
        committed = text->committed;
        tentative = text->tentative;
      }
      return true;
    };
    for (size_t off = 0; off < audio.size(); off += 1600)
      ASSERT_TRUE(feed(std::span<const float>(audio.data() + off, std::min<size_t>(1600, audio.size() - off))));
    // More silence until the utterance's words are settled (bounded).
    const std::vector<float> quiet(1600, 0.0f);
    // Settled means something is committed and nothing is tentative. The bound of 600 rounds, each
    // with a 50 ms sleep and 100 ms of silence, ends the wait after 30 s of sleeping and a minute
    // of added audio.
    for (int k = 0; k < 600 && (committed.empty() || !tentative.empty()); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(feed(quiet));
    }
    live.send(req::Finalize{true});
    auto fin = live.next();
    ASSERT_TRUE(fin && std::holds_alternative<resp::Finalized>(*fin));
    const std::string streamed = std::get<resp::Finalized>(*fin).text.full;
    std::cout << "  stream " << i + 1 << ": \"" << streamed << "\", its recording: \"" << expected << "\"\n";
    // No error allowance here: the reference is what the recogniser itself reads from the
    // recording, not the spoken sentence, so a misheard word is fine as long as both ways mishear
    // it alike.
    EXPECT_EQ(words_of(streamed), words_of(expected));
  }
  EXPECT_EQ(live.stderr_text().find("Couldn't find"), std::string::npos);
}

}  // namespace
}  // namespace velto::testing
