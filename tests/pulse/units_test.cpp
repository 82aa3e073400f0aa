// Fast tests without a daemon: the error table from PulseAudio errors to the
// texts people see, the device command bodies, and output muting.
#include <gtest/gtest.h>

#include <pulse/def.h>

#include "commands/audio_devices/audio_devices.hpp"
#include "logging/log.hpp"
#include "managers/audio/mute/output_mute.hpp"
#include "platform/audio_out/fake/fake_audio_out.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "velto-recorder/backend/classify.hpp"

namespace {

namespace pw = velto::platform::wasapi;
namespace hw = velto::recorder::host::wasapi;
using velto::recorder::CaptureBackendErrorKind;
using velto::recorder::InputDevice;
using velto::recorder::RecorderError;
using velto::recorder::RecorderErrorKind;

// ---- error classification ---------------------------------------------------------

struct ErrorRow {
  int pa_error;  // -1: raised by the backing itself, not by a PulseAudio error
  // Serves twice in the test below: as the expected result of the first conversion and as the
  // input of the second. A wrong value here therefore shows up in both halves.
  pw::HRESULT hr;
  hw::HostErrorKind host_kind;
  CaptureBackendErrorKind backend_kind;
  // Also used as the trace label of a failed row. The rows for PA_ERR_NOENTITY and PA_ERR_KILLED
  // share one text, and so do the two connection errors, so the label alone may not tell which row
  // failed.
  const char* stream_text;  // what a running stream's failure reads
};

// The one table: PulseAudio error -> HRESULT -> device-layer kind -> backend
// kind and text. Audio client codes have no system words, so their text is the
// "OS Error ... (FormatMessageW() returned error 317)" shape; known codes get
// their cause line in its place.
const ErrorRow kErrorTable[] = {
    {PA_ERR_ACCESS, pw::kAccessDenied, hw::HostErrorKind::BackendError, CaptureBackendErrorKind::PermissionDenied,
     "Access is denied. (os error -2147024891)"},
    {PA_ERR_NOENTITY, pw::kDeviceInvalidated, hw::HostErrorKind::DeviceNotAvailable,
     CaptureBackendErrorKind::DeviceUnavailable,
     "the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
    {PA_ERR_KILLED, pw::kDeviceInvalidated, hw::HostErrorKind::DeviceNotAvailable,
     CaptureBackendErrorKind::DeviceUnavailable,
     "the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
    {PA_ERR_BUSY, pw::kDeviceInUse, hw::HostErrorKind::DeviceBusy, CaptureBackendErrorKind::DeviceBusy,
     "another application has exclusive use of the device (AUDCLNT_E_DEVICE_IN_USE, 0x8889000A)"},
    {PA_ERR_CONNECTIONREFUSED, pw::kServiceNotRunning, hw::HostErrorKind::HostUnavailable,
     CaptureBackendErrorKind::StreamInvalidated,
     "the Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, 0x88890010)"},
    {PA_ERR_CONNECTIONTERMINATED, pw::kServiceNotRunning, hw::HostErrorKind::HostUnavailable,
     CaptureBackendErrorKind::StreamInvalidated,
     "the Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, 0x88890010)"},
    {PA_ERR_NOTSUPPORTED, pw::kUnsupportedFormat, hw::HostErrorKind::UnsupportedConfig,
     CaptureBackendErrorKind::UnsupportedConfig,
     "OS Error -2004287480 (FormatMessageW() returned error 317) (os error -2004287480)"},
    {PA_ERR_TIMEOUT, pw::kTimeout, hw::HostErrorKind::BackendError, CaptureBackendErrorKind::Other,
     "This operation returned because the timeout period expired. (os error -2147023436)"},
    {PA_ERR_INVALID, pw::kInvalidArg, hw::HostErrorKind::BackendError, CaptureBackendErrorKind::Other,
     "The parameter is incorrect. (os error -2147024809)"},
    {PA_ERR_INTERNAL, pw::kFail, hw::HostErrorKind::BackendError, CaptureBackendErrorKind::Other,
     "Unspecified error (os error -2147467259)"},
    {-1, pw::kResourcesInvalidated, hw::HostErrorKind::StreamInvalidated, CaptureBackendErrorKind::StreamInvalidated,
     "the stream's resources were invalidated (AUDCLNT_E_RESOURCES_INVALIDATED, 0x88890026)"},
    {-1, pw::kWrongEndpointType, hw::HostErrorKind::UnsupportedOperation, CaptureBackendErrorKind::Other,
     "OS Error -2004287485 (FormatMessageW() returned error 317) (os error -2004287485)"},
};

// Walks each row through the chain in two independent halves. The second half starts from the
// row's own HRESULT and not from the result of the first, so a wrong PulseAudio mapping does not
// hide whether the kinds and texts after it are right.
TEST(PulseErrorTable, MapsEveryErrorToItsKindAndText) {
  for (const auto& row : kErrorTable) {
    SCOPED_TRACE(row.stream_text);
    // PulseAudio's error codes are not negative, so -1 cannot collide with one. Such rows skip the
    // first conversion and test just the path from HRESULT to text.
    if (row.pa_error >= 0) {
      EXPECT_EQ(velto::platform::wasapi::pulse::hresult_from_pa_error(row.pa_error), row.hr);
    }
    const auto host = hw::HostError::from_hresult(row.hr);
    EXPECT_EQ(host.kind, row.host_kind);
    const auto backend = velto::recorder::backend::to_backend_error(host);
    EXPECT_EQ(backend.kind, row.backend_kind);
    // The error was made without a context, so the message must be the bare text with no step in
    // front. The next test covers the prefixed form.
    EXPECT_EQ(backend.message, row.stream_text);
  }
}

// Two layers each put a phrase in front of the system text: with_context adds the call that
// failed, step_error adds the larger step around it. The kind must come through both unchanged, so
// it is the same UnsupportedConfig as in the table row for this HRESULT.
TEST(PulseErrorTable, SetUpFailuresCarryTheirStepInFront) {
  const auto host = hw::HostError::with_context("Failed to initialize audio client", pw::kUnsupportedFormat);
  const auto e = velto::recorder::backend::step_error(host, "Failed to build input stream");
  EXPECT_EQ(e.kind, CaptureBackendErrorKind::UnsupportedConfig);
  // The outermost step comes first, then the inner call, then the text of the code. The number is
  // the HRESULT as a signed 32-bit value: 0x88890008 is 2290679816, and minus 4294967296 that
  // gives -2004287480.
  EXPECT_EQ(e.message,
            "Failed to build input stream: Failed to initialize audio client: OS Error -2004287480 "
            "(FormatMessageW() returned error 317) (os error -2004287480)");
}

// ---- device command bodies ----------------------------------------------------------

InputDevice input(std::string id, std::string name, std::optional<std::uint16_t> channels, bool is_default = false,
                  bool is_monitor = false) {
  InputDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.backend = "WASAPI";
  // An empty optional stands for a device that reports no channel count, which is not the same as
  // a count of zero.
  d.channels = channels;
  d.is_default = is_default;
  d.is_monitor = is_monitor;
  return d;
}

// The returned callable owns its copy of the list and hands out a fresh copy on each call. A test
// can therefore use one listing for several commands, as MicrophoneChannels does in its loop.
velto::commands::InputDeviceList inputs(std::vector<InputDevice> list) {
  return [list] { return std::expected<std::vector<InputDevice>, RecorderError>(list); };
}

// Four devices go in and two come out behind the synthetic entry: the one with an empty id and the
// monitor are dropped, and the rest keep their order.
TEST(AudioDeviceCommands, MicrophonesStartWithTheSyntheticDefault) {
  using velto::commands::AudioDevice;
  auto r = velto::commands::get_available_microphones::run_blocking(inputs({
      input("wasapi:a", "Desk Mic", 2, true),
      input("", "No Id", 1),
      input("wasapi:m", "Monitor", 2, false, true),
      input("wasapi:b", "Headset", 1),
  }));
  ASSERT_TRUE(r.has_value());
  // "Desk Mic" is the system default in the input but is listed with false. The synthetic entry
  // carries the default flag, so the list has exactly one default.
  EXPECT_EQ(*r, (std::vector<AudioDevice>{{"default", "Default", true},
                                          {"wasapi:a", "Desk Mic", false},
                                          {"wasapi:b", "Headset", false}}));
  // With no devices at all the command still succeeds, and the page has one entry to select.
  auto empty = velto::commands::get_available_microphones::run_blocking(inputs({}));
  EXPECT_EQ(*empty, (std::vector<AudioDevice>{{"default", "Default", true}}));
}

// Each command puts the name of its list in front of the cause. The cause itself is passed on
// whole, so a caller sees both what was being listed and why it failed.
TEST(AudioDeviceCommands, ListingFailuresNameTheList) {
  velto::commands::InputDeviceList failing = [] {
    RecorderError e(RecorderErrorKind::Backend);
    // The kind supplies the words "the audio backend reported an error" and the context supplies
    // "boom" after them. Together they form the tail of the two messages expected below.
    e.set_context("boom");
    return std::expected<std::vector<InputDevice>, RecorderError>(std::unexpected(e));
  };
  EXPECT_EQ(velto::commands::get_available_microphones::run_blocking(failing).error(),
            "Failed to list audio devices: the audio backend reported an error: boom");
  // A failed listing is an error here too. It must not turn into the fallback of 1 channel that an
  // unknown device gets.
  EXPECT_EQ(velto::commands::get_microphone_channels::run_blocking("x", failing).error(),
            "Failed to list audio devices: the audio backend reported an error: boom");
  velto::platform::audio_out::fake::FakeAudioOutput out;
  out.fail("devices", "Connection refused");
  // The output side fails with a plain text and not with a RecorderError, so nothing stands
  // between the prefix and the cause.
  EXPECT_EQ(velto::commands::get_available_output_devices::run_blocking([&] { return out.devices(); }).error(),
            "Failed to list output devices: Connection refused");
}

// Unlike the microphone list, this one drops nothing: sinks with equal names both stay, and one
// without a name is kept under a substitute. The ids are positions, so "1" is sink_b, and the sink
// names do not appear in the answer.
TEST(AudioDeviceCommands, OutputDevicesTakeEveryRecord) {
  velto::platform::audio_out::fake::FakeAudioOutput out;
  out.add({"sink_a", "Speakers"});
  out.add({"sink_b", "Speakers"});
  out.add({"sink_c", ""});
  auto r = velto::commands::get_available_output_devices::run_blocking([&] { return out.devices(); });
  ASSERT_TRUE(r.has_value());
  // Numbered by position; a device without a name is "Unknown".
  EXPECT_EQ(*r, (std::vector<velto::commands::AudioDevice>{{"default", "Default", true},
                                                           {"0", "Speakers", false},
                                                           {"1", "Speakers", false},
                                                           {"2", "Unknown", false}}));
}

TEST(AudioDeviceCommands, MicrophoneChannels) {
  // Neither "DEFAULT" nor "default" equals the device name "Default" exactly, so the 6 channels
  // can be found just through the default flag. The two devices called "Mic" differ in their
  // counts, 2 and 4, to show which one was picked.
  auto list = inputs({input("wasapi:a", "Mic", 2), input("wasapi:b", "Mic", 4), input("wasapi:c", "Default", 6, true),
                      input("wasapi:d", "Bare", std::nullopt)});
  struct Case {
    const char* name;
    std::uint16_t channels;
  } cases[] = {
      {"DEFAULT", 6},   // any case of "default": the system's default device
      {"default", 6},   //
      {"Mic", 2},       // the first of two with the same name
      {"mic", 1},       // names match exactly
      {"Bare", 1},      // no channel count
      {"Nothing", 1},   // no such device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is read without a check because each row expects success: a missing device or a
    // missing count gives 1, not an error.
    EXPECT_EQ(*velto::commands::get_microphone_channels::run_blocking(c.name, list), c.channels);
  }
}

// ---- output muting ---------------------------------------------------------------------

struct MuteRig {
  // Must stay above the controller, because members are initialized in the order they are declared
  // and the controller's initializer uses this pointer. Both share the one fake, so a test can
  // inspect what the controller did to it.
  std::shared_ptr<velto::platform::audio_out::fake::FakeAudioOutput> out =
      std::make_shared<velto::platform::audio_out::fake::FakeAudioOutput>();
  velto::managers::audio::MuteController mute{std::make_shared<velto::managers::audio::AudioOutputMute>(out)};
  // The flag is the state of the speakers before the recording begins, which is what a later
  // remove has to bring back. The second output starts unmuted and is there for tests that move
  // the default.
  MuteRig(bool speakers_muted = false) {
    out->add({"speakers", "Speakers"}, speakers_muted);
    out->add({"hdmi", "HDMI"});
    out->set_default("speakers");
  }
};

TEST(OutputMuting, MutesWhileRecordingAndRestores) {
  velto::log::Capture cap;
  MuteRig rig;
  rig.mute.apply_mute(true, true);
  EXPECT_TRUE(rig.out->is_muted("speakers"));
  // The log shows the remembered state as an optional: Some(false) means it was read and the
  // output was not muted.
  EXPECT_TRUE(cap.contains("Mute applied (prev_muted=Some(false))"));
  rig.mute.remove_mute();
  EXPECT_FALSE(rig.out->is_muted("speakers"));
  EXPECT_TRUE(cap.contains("Mute removed (restored prev_muted=Some(false))"));
}

TEST(OutputMuting, SettingOffOrStreamClosedDoesNothing) {
  MuteRig rig;
  rig.mute.apply_mute(false, true);
  rig.mute.apply_mute(true, false);
  // Checks the calls and not just the final state, since a needless unmute would leave the
  // speakers looking the same.
  EXPECT_TRUE(rig.out->mute_calls().empty());
  EXPECT_FALSE(rig.mute.state().applied);
}

TEST(OutputMuting, AnOutputMutedBeforeStaysMuted) {
  velto::log::Capture cap;
  MuteRig rig(true);
  rig.mute.apply_mute(true, true);
  rig.mute.remove_mute();
  // Removing the mute writes back the remembered state and does not simply unmute. Here that state
  // was true, so the speakers stay muted after the recording.
  EXPECT_TRUE(rig.out->is_muted("speakers"));
  EXPECT_TRUE(cap.contains("Mute removed (restored prev_muted=Some(true))"));
}

TEST(OutputMuting, SecondApplyKeepsTheFirstRememberedState) {
  MuteRig rig;
  rig.mute.apply_mute(true, true);
  rig.mute.apply_mute(true, true);  // the output is muted now; nothing changes
  // By the second apply the speakers read as muted. Had that been remembered in place of the first
  // false, the remove below would leave them muted for good.
  EXPECT_EQ(rig.mute.state().prev_muted, std::optional<bool>(false));
  rig.mute.remove_mute();
  EXPECT_FALSE(rig.out->is_muted("speakers"));
}

TEST(OutputMuting, RestoresTheOutputThatWasMuted) {
  MuteRig rig;
  rig.mute.apply_mute(true, true);
  rig.out->set_default("hdmi");  // the default moved during the recording
  rig.mute.remove_mute();
  EXPECT_FALSE(rig.out->is_muted("speakers"));
  // The full call list shows that the output muted at the start was the one restored and that
  // "hdmi" was not touched, though it was the default by then.
  EXPECT_EQ(rig.out->mute_calls(),
            (std::vector<std::pair<std::string, bool>>{{"speakers", true}, {"speakers", false}}));
}

// Without the earlier state there is nothing to restore to, so the controller leaves the output
// alone. The remove that follows finds nothing applied and makes no call either.
TEST(OutputMuting, AnUnreadableStateMeansNoMuting) {
  velto::log::Capture cap;
  MuteRig rig;
  rig.out->fail("muted", "Connection refused");
  rig.mute.apply_mute(true, true);
  EXPECT_TRUE(rig.out->mute_calls().empty());
  EXPECT_FALSE(rig.mute.state().applied);
  EXPECT_FALSE(cap.contains("Mute applied"));
  rig.mute.remove_mute();
  EXPECT_TRUE(rig.out->mute_calls().empty());
}

TEST(OutputMuting, StreamCloseRemovesSilentlyAndLaterRemoveDoesNothing) {
  velto::log::Capture cap;
  MuteRig rig;
  rig.mute.apply_mute(true, true);
  // Restores the output like remove_mute but writes no "Mute removed" line. It also clears the
  // applied state, which is why the remove after it has no effect.
  rig.mute.remove_mute_silently();
  EXPECT_FALSE(rig.out->is_muted("speakers"));
  rig.mute.remove_mute();
  EXPECT_FALSE(cap.contains("Mute removed"));
  // One call to mute and one to unmute. A third would mean that the later remove restored the
  // output again.
  EXPECT_EQ(rig.out->mute_calls().size(), 2u);
}

}  // namespace
