// The accelerator listing and the VAD back-end switch.

#include <stdexcept>

#include "settings/commands.hpp"
#include "settings_fixture.hpp"
#include "support/unwritable_folder.hpp"

using namespace velto;
using namespace velto::settings;
using velto::settings::testing::SettingsStoreTest;
namespace fs = std::filesystem;

namespace {

// Stands in for the audio side. A call is recorded before the outcome is chosen, so attempts that
// fail or throw count in calls as well. With throw_text set it throws, even if error is set too;
// with neither set it succeeds.
struct FakeSwitcher : VadBackendSwitcher {
  std::expected<void, std::string> change_vad_backend(VadBackend b) override {
    calls.push_back(b);
    if (throw_text) throw std::runtime_error(*throw_text);
    if (error) return std::unexpected(*error);
    return {};
  }
  std::vector<VadBackend> calls;
  std::optional<std::string> error;
  std::optional<std::string> throw_text;
};

// Hands back a prepared answer, so the test can tell that get_available_accelerators passes the
// lister's result on unchanged.
struct FakeLister : AcceleratorLister {
  AvailableAccelerators compute_devices() override { return value; }
  AvailableAccelerators value;
};

}  // namespace

TEST(Accelerators, ChoicesAndDevices) {
  // Only the Igpu and Gpu entries should reach gpu_devices; the Cpu and Accel ones are there to be
  // left out.
  std::vector<ComputeDevice> devices = {
      {"cpu0", "CPU", "", DeviceType::Cpu, 1ull << 34},
      {"vk0", "Radeon", "AMD Radeon 780M", DeviceType::Igpu, 8589934591ull},
      {"cuda0", "RTX", "", DeviceType::Gpu, 12ull << 30},
      {"x", "Accel", "", DeviceType::Accel, 1ull << 30},
  };
  auto a = make_available_accelerators(false, devices);
  EXPECT_EQ(a.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  // The fourth-to-last detail matters here: the longer text is the name shown when there is one,
  // and "RTX" is used for cuda0 because its own is empty. Memory is rounded down to whole units of
  // 1048576 bytes: 8589934591 is one byte short of 8192 of them and gives 8191.
  EXPECT_EQ(a.gpu_devices, (std::vector<GpuDeviceOption>{{"vk0", "AMD Radeon 780M", 8191},
                                                         {"cuda0", "RTX", 12288}}));
  EXPECT_EQ(a.to_json(),
            R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"vk0","name":"AMD Radeon 780M","total_vram_mb":8191},{"id":"cuda0","name":"RTX","total_vram_mb":12288}]})");
  // The true flag cuts the transcribe choices down to "cpu" but leaves the device list as it was.
  auto arm = make_available_accelerators(true, devices);
  EXPECT_EQ(arm.transcribe, std::vector<std::string>{"cpu"});
  EXPECT_EQ(arm.gpu_devices.size(), 2u);
  // No device list at all gives an empty gpu_devices, not an error, and the three choices stay.
  auto none = make_available_accelerators(false, std::nullopt);
  EXPECT_EQ(none.to_json(), R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[]})");
  FakeLister lister;
  lister.value = a;
  EXPECT_EQ(get_available_accelerators(lister), a);
}

TEST_F(SettingsStoreTest, VadBackendSwitch) {
  FakeSwitcher sw;
  // Already stored: nothing is touched or written.
  get_settings();
  // The file time is compared because a rewrite with the same contents would not show in the text.
  auto mtime = age_file();
  EXPECT_TRUE(change_vad_backend_setting(VadBackend::Silero, sw));
  EXPECT_TRUE(sw.calls.empty());
  EXPECT_EQ(fs::last_write_time(path_), mtime);

  sw.error = "Cannot change the VAD backend while recording";
  EXPECT_EQ(change_vad_backend_setting(VadBackend::FramePredictor, sw),
            std::unexpected(std::string(
                "Failed to update VAD backend: Cannot change the VAD backend while recording")));
  EXPECT_EQ(get_settings().vad_backend, VadBackend::Silero);

  sw.error.reset();
  sw.throw_text = "worker panicked";
  // An exception from the switcher must not escape: it comes back as an error with its own prefix,
  // and the setting stays as it was.
  EXPECT_EQ(change_vad_backend_setting(VadBackend::FramePredictor, sw),
            std::unexpected(std::string("audio task join failed: worker panicked")));
  EXPECT_EQ(get_settings().vad_backend, VadBackend::Silero);

  sw.throw_text.reset();
  EXPECT_TRUE(change_vad_backend_setting(VadBackend::FramePredictor, sw));
  EXPECT_EQ(get_settings().vad_backend, VadBackend::FramePredictor);
  EXPECT_EQ(*stored().find("vad_backend")->as_string(), "frame_predictor");
  // The refused, the thrown and the successful call make three; the request for the back end
  // already stored never reached the switcher.
  EXPECT_EQ(sw.calls.size(), 3u);

  // A switch that cannot be saved is answered with the store's reason, and
  // the detector in use goes back to the stored one.
  sw.calls.clear();
  {
    test::UnwritableFolder full(dir_);
    auto r = change_vad_backend_setting(VadBackend::Silero, sw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The settings cannot be saved: ")) << r.error();
    // The detector is switched before the save is tried, so a failed save needs a second call to
    // undo the first.
    EXPECT_EQ(sw.calls, (std::vector<VadBackend>{VadBackend::Silero, VadBackend::FramePredictor}));
    EXPECT_EQ(get_settings().vad_backend, VadBackend::FramePredictor);
  }
  EXPECT_EQ(*stored().find("vad_backend")->as_string(), "frame_predictor");
}
