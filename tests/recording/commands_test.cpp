// The audio command bodies with a manager on the scripted microphone.

#include <gtest/gtest.h>

#include "audio_toolkit/audio/wav.hpp"
#include "managers/audio/commands.hpp"
#include "managers/audio/recording_file.hpp"
#include "rig.hpp"

namespace velto::managers::audio {
namespace {

using recording_testing::Rig;
using recording_testing::TempSettings;
namespace cmd = commands;

// Each test calls command functions the way the shell would, passing app_ or nothing, and then
// compares the stored settings with what the manager and the rig recorded. Checking both sides
// matters because a command can fail while the setting it writes still changes, or be refused and
// leave everything alone.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before make_manager, so the backend is already in the settings when the manager is
    // built.
    settings::update([](auto& s) { s.vad_backend = VadBackend::FramePredictor; });
    manager_ = rig_.make_manager();
    // The commands find the manager in the shared state of the shell they
    // are given (a shell of its own here, so the manager, which keeps the
    // rig's shell for its events, does not keep itself alive).
    shell_->state().manage(manager_);
    shell_->set_data_dir(store_.dir());
  }
  // Members are destroyed in reverse order, so manager_ and shell_ go before the rig and the
  // settings store they were built on. Keep store_ first.
  TempSettings store_;
  Rig rig_;
  std::shared_ptr<platform::shell::FakeShell> shell_ = std::make_shared<platform::shell::FakeShell>();
  platform::shell::AppHandle app_{shell_};
  std::shared_ptr<AudioRecordingManager> manager_;
};

TEST_F(CommandsTest, DeviceNameSettersStoreUnsetForDefault) {
  cmd::set_selected_output_device("default");
  EXPECT_FALSE(settings::get_settings().selected_output_device.has_value());
  EXPECT_EQ(cmd::get_selected_output_device(), "default");
  // The match is exact: only lower-case "default" is turned into unset, while "Default" is stored
  // like any other device name.
  cmd::set_selected_output_device("Default");
  EXPECT_EQ(settings::get_settings().selected_output_device, std::optional<std::string>("Default"));
  cmd::set_clamshell_microphone("Lid Mic");
  EXPECT_EQ(cmd::get_clamshell_microphone(), "Lid Mic");
  EXPECT_EQ(cmd::get_selected_microphone(), "default");
  ASSERT_TRUE(cmd::set_selected_microphone(app_, "USB Mic"));
  EXPECT_EQ(cmd::get_selected_microphone(), "USB Mic");
  ASSERT_TRUE(cmd::set_selected_microphone(app_, "default"));
  EXPECT_FALSE(settings::get_settings().selected_microphone.has_value());
}

// The manager's reason is wrapped in a prefix chosen by each command, and a refusal must leave the
// setting unwritten as well as the manager unchanged.
TEST_F(CommandsTest, RefusedChangesDuringARecordingKeepTheirSettings) {
  ASSERT_TRUE(rig_.start(*manager_, "transcribe", VadMode::Off));
  auto ch = cmd::set_selected_channel(app_, 1);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), "Failed to update channel selection: Cannot change the input channel while recording");
  auto ap = cmd::change_airpods_mode_setting(app_, true);
  ASSERT_FALSE(ap);
  EXPECT_EQ(ap.error(), "Failed to update AirPods mode: Cannot change AirPods mode while recording");
  auto mic = cmd::set_selected_microphone(app_, "USB Mic");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "Failed to update selected device: Cannot change the microphone while recording");
  const auto s = settings::get_settings();
  EXPECT_FALSE(s.selected_channel.has_value());
  EXPECT_FALSE(s.airpods_mode);
  EXPECT_FALSE(s.selected_microphone.has_value());
  rig_.push(std::vector<float>(256, 0.1f));
  // Once the recording has ended, the channel and AirPods setters succeed, which ties the refusals
  // above to the recording and not to the values passed.
  ASSERT_TRUE(manager_->stop_recording("transcribe", manager_->cancel_generation()));
  ASSERT_TRUE(cmd::set_selected_channel(app_, std::nullopt));
  ASSERT_TRUE(cmd::change_airpods_mode_setting(app_, true));
  EXPECT_TRUE(settings::get_settings().airpods_mode);
}

TEST_F(CommandsTest, SelectingAMissingMicrophoneWhileOpenFallsBackAndClearsItAgain) {
  // Always-on mode opens the stream at once, so the next device change has to reopen it and finds
  // out immediately that the name does not exist.
  ASSERT_TRUE(cmd::update_microphone_mode(app_, true));
  ASSERT_TRUE(manager_->stream_open());
  ASSERT_TRUE(cmd::set_selected_microphone(app_, "Gone Mic"));
  EXPECT_TRUE(manager_->stream_open());
  // The last configuration handed to the recorder has no device, which means the system default.
  EXPECT_FALSE(rig_.configs.back().device.has_value());
  EXPECT_EQ(cmd::get_selected_microphone(), "default");
  EXPECT_EQ(rig_.settings_events().size(), 1u);
}

TEST_F(CommandsTest, AFailedModeSwitchStillWritesTheSetting) {
  rig_.mic->fail("activate", platform::wasapi::kDeviceInvalidated);
  auto r = cmd::update_microphone_mode(app_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to update microphone mode: ", 0), 0u);
  // The setting and the manager disagree after a failed switch: the stored choice is always-on
  // while the manager stays in on-demand mode.
  EXPECT_TRUE(settings::get_settings().always_on_microphone);
  EXPECT_EQ(manager_->mode(), MicrophoneMode::OnDemand);
}

TEST_F(CommandsTest, CustomSoundsAndUnknownSoundTypes) {
  std::filesystem::create_directory(store_.dir() / "custom_start.wav");  // a folder counts
  auto c = cmd::check_custom_sounds(app_);
  EXPECT_TRUE(c.start);
  EXPECT_FALSE(c.stop);
  EXPECT_EQ(ipc::to_json(c), R"({"start":true,"stop":false})");
  cmd::play_test_sound(app_, "Start");
  EXPECT_TRUE(rig_.log.contains(log::Level::Warn, "Unknown sound type: Start"));
}

TEST(RecordingFile, IsCreatedExclusivelyAndNeverOverwritten) {
  TempSettings dir;
  const std::vector<float> a(1600, 0.25f), b(800, -0.25f);
  auto first = save_recording_exclusive(dir.dir(), "velto-1", a);
  ASSERT_TRUE(first);
  auto second = save_recording_exclusive(dir.dir(), "velto-1", b);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->filename(), "velto-1.wav");
  EXPECT_EQ(second->filename(), "velto-1-1.wav");
  // Mode 0600 lets only the owner read and write a recording, and the file with the added suffix
  // must get it too.
  for (const auto& f : {*first, *second})
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(f).permissions()) & 0777, 0600u) << f;
  // The two recordings differ in length, so finding 1600 samples here proves that the second save
  // did not replace the first file.
  EXPECT_TRUE(audio_toolkit::wav::read_wav_checked(first->string(), 1600));
  EXPECT_TRUE(audio_toolkit::wav::read_wav_checked(second->string(), 800));
  // A name that climbs out of the folder is refused rather than resolved.
  EXPECT_FALSE(save_recording_exclusive(dir.dir(), "../escape", a));
}

}  // namespace
}  // namespace velto::managers::audio
