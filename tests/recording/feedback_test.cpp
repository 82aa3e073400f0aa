// Feedback sounds against a recording audio output on a virtual clock.

#include <gtest/gtest.h>

#include <future>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "platform/audio_out/fake/fake_audio_out.hpp"
#include "rig.hpp"
#include "support/threads.hpp"

namespace velto::audio_feedback {
namespace {

using namespace std::chrono_literals;
using platform::audio_out::fake::FakeAudioOutput;
using recording_testing::TempSettings;

// Sounds are played into a fake output that records them, while the wait for their length runs on
// a virtual clock. Every sound file starts as 2000 samples at 8 kHz, so a player stays blocked
// until a test advances the clock by 250 ms. The environment is global to the module, which is why
// it is installed before each test and reset afterwards.
class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_->add({"sink-a", "Speakers"});
    output_->add({"sink-b", "Headphones"});
    output_->add({"sink-c", "Headphones"});
    output_->set_default("sink-a");
    shell_->set_data_dir(store_.dir());
    // 0.25 s of a known ramp at 8 kHz as every built-in sound.
    sound_.resize(2000);
    // The ramp climbs from 0 to 199/400 = 0.4975 and restarts every 200 samples, so it never clips
    // and a shifted sample would show.
    for (std::size_t i = 0; i < sound_.size(); ++i) sound_[i] = static_cast<float>(i % 200) / 400.0f;
    ASSERT_TRUE(audio_toolkit::wav::write_wav((store_.dir() / "sound.wav").string(), sound_));
    rewrite_rate(store_.dir() / "sound.wav", 8000);
    FeedbackEnvironment env;
    env.output = output_;
    env.clock = clock_;
    // The folder is captured by value and resolved_ is static, so the resolver holds no pointer to
    // the fixture. It answers every request with the same file and only notes which name was asked
    // for.
    env.resolve_resource = [dir = store_.dir()](const std::string& rel) -> std::expected<std::string, std::string> {
      resolved_.push_back(rel);
      return (dir / "sound.wav").string();
    };
    set_environment(env);
  }
  // Without the reset the global environment would keep this test's output and clock for whatever
  // runs next.
  void TearDown() override { set_environment({}); }

  // The writer makes 16 kHz files; the sound here plays at `rate`.
  static void rewrite_rate(const std::filesystem::path& p, std::uint32_t rate) {
    std::FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Mono 16-bit audio takes two bytes a sample, so 8000 Hz gives 16000 bytes a second.
    const std::uint32_t bytes = rate * 2;
    // In a plain WAV header the sample rate is at byte 24 and the byte rate follows at 28, so one
    // seek serves both writes. The values go out in the host's byte order, which must be
    // little-endian to suit the format.
    std::fseek(f, 24, SEEK_SET);
    std::fwrite(&rate, 4, 1, f);
    std::fwrite(&bytes, 4, 1, f);
    std::fclose(f);
  }

  // Expected samples after the 16-bit round trip and the volume.
  std::vector<float> expected(float volume) const {
    std::vector<float> out;
    // The order of operations counts, since the test compares floats for equality: quantise,
    // divide by 32768, then scale by the volume.
    for (float x : sound_) out.push_back(static_cast<float>(audio_toolkit::wav::to_pcm16(x)) / 32768.0f * volume);
    return out;
  }

  // The deadline is in real time because the player is a real thread; n counts all sounds played
  // since the fixture was set up, not new ones.
  bool wait_played(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (output_->played().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return output_->played().size() >= n;
  }

  // Shared by all tests of the process and not cleared, so only the last entry is meaningful to a
  // test.
  static inline std::vector<std::string> resolved_;
  TempSettings store_;
  std::shared_ptr<FakeAudioOutput> output_ = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<utils::VirtualClock> clock_ = std::make_shared<utils::VirtualClock>();
  std::shared_ptr<platform::shell::FakeShell> shell_ = std::make_shared<platform::shell::FakeShell>();
  platform::shell::AppHandle app_{shell_};
  std::vector<float> sound_;
  log::Capture log_;
};

TEST_F(FeedbackTest, PlaysOnTheChosenDeviceAtTheVolumeAndBlocksForTheSoundsLength) {
  settings::update([](auto& s) {
    s.selected_output_device = "Headphones";
    s.audio_feedback_volume = 0.5f;
  });
  // The call blocks on the virtual clock, so it needs a thread of its own while this one moves the
  // clock.
  auto fut = std::async(std::launch::async, [&] { play_test_sound(app_, SoundType::Start); });
  ASSERT_TRUE(wait_played(1));
  const auto played = output_->played()[0];
  EXPECT_EQ(played.device, std::optional<std::string>("sink-b"));  // the first of the two with that name
  EXPECT_EQ(played.sample_rate, 8000u);
  EXPECT_EQ(played.channels, 1u);
  EXPECT_EQ(played.samples, expected(0.5f));
  // The clock may move only once the player is waiting on it; an earlier advance would be over
  // before the wait began and would not count towards it.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // 2000 samples at 8000 Hz last 250 ms, so at 249 ms the call must still be blocked and one more
  // millisecond must release it.
  clock_->advance(249ms);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(resolved_.back(), "resources/marimba_start.wav");
}

TEST_F(FeedbackTest, DeviceChoiceByName) {
  struct Case {
    std::optional<std::string> setting;
    std::string device;
    std::string log;
    log::Level level;
  };
  // Unset and "Default" choose the default device quietly. Lower-case "default" and the empty
  // string are looked up as device names, not found, and reach the same device with a warning. An
  // empty log text means that no message is checked.
  const Case cases[] = {
      {std::nullopt, "sink-a", "Using default device", log::Level::Debug},
      {"Default", "sink-a", "Using default device", log::Level::Debug},
      {"default", "sink-a", "Device 'default' not found, using default device", log::Level::Warn},
      {"", "sink-a", "Device '' not found, using default device", log::Level::Warn},
      {"Nope", "sink-a", "Device 'Nope' not found, using default device", log::Level::Warn},
      {"Speakers", "sink-a", "", log::Level::Debug},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // Cleared for each case so that a message from an earlier one cannot satisfy the check.
    log_.clear();
    settings::update([&](auto& s) {
      s.selected_output_device = c.setting;
      s.audio_feedback_volume = 0.0f;
    });
    auto fut = std::async(std::launch::async, [&] { play_test_sound(app_, SoundType::Stop); });
    // The output keeps every earlier sound, so the awaited count grows with each case.
    ASSERT_TRUE(wait_played(++n));
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    clock_->advance(250ms);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    const auto p = output_->played().back();
    EXPECT_EQ(p.device, std::optional<std::string>(c.device)) << c.setting.value_or("<unset>");
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.contains(c.level, c.log)) << c.log;
    }
    // Volume 0: silence for the whole length.
    EXPECT_TRUE(std::all_of(p.samples.begin(), p.samples.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(p.samples.size(), sound_.size());
  }
}

TEST_F(FeedbackTest, DictationSoundsFollowTheSwitchAndTheCustomThemeReadsTheDataFolder) {
  settings::update([](auto& s) { s.audio_feedback = false; });
  play_feedback_sound_blocking(app_, SoundType::Start);
  play_feedback_sound(app_, SoundType::Stop);
  EXPECT_TRUE(output_->played().empty());

  settings::update([](auto& s) {
    s.audio_feedback = true;
    s.sound_theme = SoundTheme::Custom;
  });
  std::filesystem::copy_file(store_.dir() / "sound.wav", store_.dir() / "custom_stop.wav");
  // This returns without the clock moving, because a file that cannot be opened leaves no sound to
  // wait for.
  play_feedback_sound_blocking(app_, SoundType::Start);  // no custom_start.wav
  EXPECT_TRUE(log_.contains(log::Level::Error, "Failed to play sound '" + (store_.dir() / "custom_start.wav").string() + "': "));
  EXPECT_TRUE(output_->played().empty());
  play_feedback_sound(app_, SoundType::Stop);  // its own thread
  ASSERT_TRUE(wait_played(1));
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(250ms);
}

TEST_F(FeedbackTest, ABurstOfSoundsSharesOnePlayerAndKeepsTheNewestInOrder) {
  settings::update([](auto& s) {
    s.audio_feedback = true;
    s.sound_theme = SoundTheme::Custom;
  });
  // The stop sound is half as long, so the played lengths say which sound played.
  std::filesystem::copy_file(store_.dir() / "sound.wav", store_.dir() / "custom_start.wav");
  // 1000 samples at 8 kHz last 125 ms.
  std::vector<float> half(sound_.begin(), sound_.begin() + 1000);
  ASSERT_TRUE(audio_toolkit::wav::write_wav((store_.dir() / "custom_stop.wav").string(), half));
  rewrite_rate(store_.dir() / "custom_stop.wav", 8000);

  // Taken before the first request, so the player thread accounts for the one extra thread allowed
  // below.
  const auto before = test::thread_count();
  std::size_t most = before;
  play_feedback_sound(app_, SoundType::Start);
  ASSERT_TRUE(wait_played(1));  // the first sound holds the player for 250 ms
  for (int i = 0; i < 1000; ++i) {
    play_feedback_sound(app_, i % 2 == 0 ? SoundType::Start : SoundType::Stop);
    most = std::max(most, test::thread_count());
  }
  EXPECT_LE(most, before + 1);
  EXPECT_TRUE(log_.contains(log::Level::Warn, "Too many feedback sounds waiting; the oldest one is skipped"));

  // The first sound, then the newest kQueuedSounds in the order asked.
  for (std::size_t played = 1; played <= 1 + kQueuedSounds; ++played) {
    ASSERT_TRUE(wait_played(played));
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    // 250 ms is enough for either sound, so each step ends exactly the one now playing and lets
    // the next begin.
    clock_->advance(250ms);
  }
  std::vector<std::size_t> lengths;
  for (const auto& p : output_->played()) lengths.push_back(p.samples.size());
  // Even requests are start sounds and odd ones stop sounds. The first sound is followed by
  // requests 996 to 999, which gives 2000, 1000, 2000, 1000 after the leading 2000.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{2000, 2000, 1000, 2000, 1000}));
}

// A failed play returns at once, without waiting out the sound, so the test can call it directly
// on its own thread.
TEST_F(FeedbackTest, PlaybackFailuresAreOnlyLogged) {
  output_->fail("play", "sink went away");
  play_test_sound(app_, SoundType::Start);
  EXPECT_TRUE(log_.contains(log::Level::Error, "': sink went away"));
}

// This uses the real files copied next to the test binary instead of the fixture's ramp. The
// length check catches a file that opens but holds almost no audio.
TEST(FeedbackResources, BuiltInSoundsArePlacedBesideTheExecutableAndDecode) {
  for (const char* name : {"marimba_start", "marimba_stop", "pop_start", "pop_stop"}) {
    const auto p = std::string(VELTO_BINARY_DIR) + "/resources/" + name + ".wav";
    auto r = audio_toolkit::wav::WavReader::open(p);
    ASSERT_TRUE(r) << p << ": " << r.error().message;
    EXPECT_EQ(r->spec().channels, 1u);
    EXPECT_GT(r->len(), 1000u);
  }
}

}  // namespace
}  // namespace velto::audio_feedback
