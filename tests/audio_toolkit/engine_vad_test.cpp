// The Silero detector through the real engine library (loaded by the engine
// binding from beside this test program) with a scripted model file.
#include <gtest/gtest.h>

#include "audio_toolkit/vad/create.hpp"
#include "engine_supervisor/vad_session/engine_vad_session.hpp"
#include "temp_dir.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace {

using namespace velto::audio_toolkit::vad;

// Returns the path of the scripted model, or an empty string when writing it fails. The tests
// assert on that before they open anything, so a failed write isn't mistaken for a load error.
std::string write_model(const velto::test::TempDir& dir, const std::string& script) {
  const auto path = dir.file("vad.gguf");
  auto w = velto::make_model::scripted_model("Scripted VAD", script);
  if (!w.write_file(path)) return {};
  return path;
}

// The resolver holds its own copy of the path, so the environment can outlive the argument. A
// request for another resource comes back as an error and fails the detector's creation.
VadEnvironment env_for(const std::string& model) {
  return engine_vad_environment(
      [model](const std::string& rel) -> std::expected<std::string, std::string> {
        if (rel != kSileroModelPath) return std::unexpected(std::string("unexpected ") + rel);
        return model;
      });
}

TEST(EngineVad, ScriptedProbabilitiesReachTheDetectors) {
  velto::test::TempDir dir;
  const auto model = write_model(
      dir, R"({"vad":{"info":{"frame_size":512},"feeds":[{"probs":[0.2,0.9]},{"probs":[0.3]},{"probs":[0.31]}]}})");
  ASSERT_FALSE(model.empty());
  auto raw = create_detector(VadBackend::Silero, env_for(model));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ((*raw)->frame_size(), 512u);
  // 1024 samples are two 512-sample frames, which the script's first feed answers with two
  // probabilities. The two is_voice calls then take the second and third feeds, so the order of
  // these calls matters.
  auto probs = (*raw)->frame_probabilities(std::vector<float>(1024));
  ASSERT_TRUE(probs) << probs.error().message;
  EXPECT_EQ(*probs, (std::vector<float>{0.2f, 0.9f}));
  EXPECT_FALSE(*(*raw)->is_voice(std::vector<float>(512)));  // exactly 0.3
  EXPECT_TRUE(*(*raw)->is_voice(std::vector<float>(512)));   // 0.31
  (*raw)->reset();
}

TEST(EngineVad, ProbabilityCountMismatchAndLoadFailure) {
  velto::test::TempDir dir;
  const auto model =
      write_model(dir, R"({"vad":{"info":{"frame_size":256},"feeds":[{"probs":[0.9]}]}})");
  ASSERT_FALSE(model.empty());
  auto smoothed = create_smoothed(VadBackend::Silero, env_for(model));
  ASSERT_TRUE(smoothed) << smoothed.error().message;
  // The onset length follows the model's frame size: 4 frames at 256 samples, where a 512-sample
  // model gets 2.
  EXPECT_EQ((*smoothed)->onset_frames(), 4u);
  auto raw = create_detector(VadBackend::Silero, env_for(model));
  ASSERT_TRUE(raw);
  // 512 samples make two 256-sample frames, but the scripted feed answers with one probability.
  auto wrong = (*raw)->frame_probabilities(std::vector<float>(512));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Silero VAD returned 1 probabilities for 2 frames");

  auto missing = create_detector(VadBackend::Silero, env_for(dir.file("none.gguf")));
  ASSERT_FALSE(missing);
  // rfind from position 0 is a prefix test, which leaves the loader's own reason free to vary.
  EXPECT_EQ(missing.error().message.rfind("Failed to create SileroVad: ", 0), 0u)
      << missing.error().message;
}

}  // namespace
