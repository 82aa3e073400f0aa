// The built `velto` of a user who dictates with the cloud tidy, on a private
// desktop with a tray watcher, the pulse fixture's pipe source as the
// microphone and the loopback cloud service as its cloud. The program is
// started by the test; a dictation is speech fed between two forwarded
// toggles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "quib_cloud/config.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace velto::test {

class CloudDictationFixture : public ::testing::Test {
 protected:
  explicit CloudDictationFixture(const char* home_name) : home_(home_name) {}

  void SetUp() override {
    auto d = DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    use_dictation_home(home_.path());
    settings::update([](settings::AppSettings& s) {
      s.overlay_style = OverlayStyle::Minimal;
      s.post_process_provider_id = "quibquibquib";
      // The dictated text is delivered to the clipboard, where the test
      // reads it.
      s.paste_method = PasteMethod::None;
      s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    service_ = CloudService::start();
    ASSERT_TRUE(service_);
    service_->set_tidy([](const std::string& text) { return "Tidied: " + text; });
    ::setenv(quib_cloud::kServiceOriginVariable, service_->base_url().c_str(), 1);
    auto w = StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
  }

  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, std::chrono::seconds(10));
    if (HasFailure()) {
      // What the program said about its dictations and its cloud.
      std::istringstream log(read_file(data() / "logs" / "velto.log"));
      for (std::string line; std::getline(log, line);)
        if (line.find("quib_cloud") != std::string::npos || line.find("actions") != std::string::npos ||
            line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos)
          std::fprintf(stderr, "velto.log: %s\n", line.c_str());
    }
    ::unsetenv(quib_cloud::kServiceOriginVariable);
    watcher_.reset();
    desktop_.reset();
  }

  static std::filesystem::path velto_binary() { return std::filesystem::path(VELTO_BINARY_DIR) / "velto"; }
  std::filesystem::path data() const { return home_.path() / "data" / "tw.ornel.quibquibquib"; }

  // Starts the program hidden (through `wrapper` when one is given: a
  // command put in front of the program's) and waits for its tray item.
  void start_program(const std::vector<std::string>& wrapper = {}) {
    std::fprintf(stderr, "-- starting velto\n");
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {velto_binary().string(), "--start-hidden"});
    velto_ = desktop_->spawn(argv);
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(watcher_->wait_for_item(std::chrono::seconds(60))) << "no tray item registered";
  }

  // The test sentence with silence around it, as the pipe source plays it.
  std::vector<std::int16_t> sentence() const {
    const auto speech = pulse_testing::make_speech(home_.path().string(),
                                                   "the quick brown fox jumps over the lazy dog", 16000);
    return pulse_testing::in_silence(speech.pipe_48k_stereo, 1.0, 0.5);
  }

  // One dictation with post-processing: speech between two forwarded
  // toggles, then the tray's idle state.
  void dictate(pulse_testing::PipeFeeder& feeder, const std::vector<std::int16_t>& samples) {
    using namespace std::chrono_literals;
    const std::uint64_t before = feeder.frames_written();
    ASSERT_EQ(desktop_->run({velto_binary().string(), "--toggle-post-process"}, 20s).exit_code, 0);
    feeder.feed(samples);
    ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 60s)) << "no dictation in the tray";
    ASSERT_TRUE(eventually([&] { return feeder.frames_written() >= before + samples.size() / 2; }, 30s))
        << "speech not fed";
    ASSERT_EQ(desktop_->run({velto_binary().string(), "--toggle-post-process"}, 20s).exit_code, 0);
    ASSERT_TRUE(watcher_->wait_for_entry("Cancel", false, 120s)) << "the dictation did not end";
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  std::unique_ptr<CloudService> service_;
  TempDir home_;
  int velto_ = -1;
};

}  // namespace velto::test
