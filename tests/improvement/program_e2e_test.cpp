// The built `velto` of a user who joined the improvement programme, on a
// private desktop (Xvfb, whose screen saver extension tells the idle time),
// with the pulse fixture's pipe source as the microphone and the loopback
// cloud service as its cloud. A dictation (tidied by the service) becomes a
// queued sample: FLAC that the flac tool accepts and that decodes to the
// saved recording, and a body naming the texts. Once neither a dictation nor
// any input has come for two minutes, the program's uploader sends the
// sample and its audio and empties the queue.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "quib_cloud/config.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "support/read_file.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

using test::read_file;

// What the program keeps of a user who joined the programme earlier.
constexpr const char* kJoinedStore = R"({
  "device_token": null,
  "session_token": null,
  "email": null,
  "nickname": null,
  "words_synced_at": 0.0,
  "words_need_merge": false,
  "machine_seed": null,
  "consent_terms": "2026-12-06",
  "consent_improve": "2026-12-06",
  "consent_at": 1765000000000.0,
  "consent_synced": true
})";

class ImprovementEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    test::use_dictation_home(home_.path());
    settings::update([](settings::AppSettings& s) {
      s.overlay_style = OverlayStyle::Minimal;
      s.post_process_provider_id = "quibquibquib";
      s.paste_method = PasteMethod::None;
      s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    fs::create_directories(data());
    std::ofstream(data() / "quib_cloud.json", std::ios::binary) << kJoinedStore;
    service_ = test::CloudService::start();
    ASSERT_TRUE(service_);
    service_->set_tidy([](const std::string& text) { return "Tidied: " + text; });
    ::setenv(quib_cloud::kServiceOriginVariable, service_->base_url().c_str(), 1);
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) {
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

  fs::path data() const { return home_.path() / "data" / "com.velto.app"; }
  fs::path queue() const { return data() / "improve_queue"; }
  std::vector<fs::path> files(const fs::path& dir, const std::string& ext) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ext) out.push_back(it->path());
    return out;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<test::CloudService> service_;
  test::TempDir home_{"improvement-e2e"};
  int velto_ = -1;
};

}  // namespace

TEST_F(ImprovementEndToEnd, DictationIsQueuedAndUploadedWhileTheUserIsIdle) {
  progress("starting velto");
  velto_ = desktop_->spawn({kVelto.string(), "--start-hidden"});
  ASSERT_GT(velto_, 0);
  ASSERT_TRUE(watcher_->wait_for_item(60s)) << "no tray item registered";

  const auto speech = pt::make_speech(home_.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
  std::vector<std::int16_t> samples(48000 * 2, 0);
  samples.insert(samples.end(), speech.pipe_48k_stereo.begin(), speech.pipe_48k_stereo.end());
  samples.resize(samples.size() + 48000 * 2 / 2, 0);
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);

  progress("one dictation");
  const std::uint64_t before = feeder.frames_written();
  ASSERT_EQ(desktop_->run({kVelto.string(), "--toggle-post-process"}, 20s).exit_code, 0);
  feeder.feed(samples);
  ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 60s)) << "no dictation in the tray";
  ASSERT_TRUE(test::eventually([&] { return feeder.frames_written() >= before + samples.size() / 2; }, 30s));
  ASSERT_EQ(desktop_->run({kVelto.string(), "--toggle-post-process"}, 20s).exit_code, 0);
  ASSERT_TRUE(watcher_->wait_for_entry("Cancel", false, 120s)) << "the dictation did not end";
  ASSERT_TRUE(service_->wait_for_request("POST", "/v1/tidy", 1, 30s));
  const std::string sent_text = *service_->exchanges("POST", "/v1/tidy")[0].json().find("text")->as_string();

  progress("the sample in the queue");
  ASSERT_TRUE(test::eventually([&] { return files(queue(), ".json").size() == 1; }, 30s)) << "no sample queued";
  const fs::path json = files(queue(), ".json")[0];
  const std::string id = json.stem().string();
  const fs::path flac = queue() / (id + ".flac");
  ASSERT_TRUE(fs::exists(flac));
  int status = -1;
  const std::string checked = test::command_output("flac -t -s '" + flac.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << checked;
  const auto recordings = files(data() / "recordings", ".wav");
  ASSERT_EQ(recordings.size(), 1u);
  const fs::path decoded = home_.path() / "decoded.raw";
  const fs::path original = home_.path() / "original.raw";
  test::command_output("flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" + decoded.string() +
                       "' '" + flac.string() + "' 2>&1");
  test::command_output("sox '" + recordings[0].string() + "' -t raw '" + original.string() + "' 2>&1");
  EXPECT_GT(fs::file_size(original), 16000u * 2);
  EXPECT_TRUE(read_file(decoded) == read_file(original)) << "the FLAC does not decode to the recording";
  const std::string text = read_file(json);
  const auto record = json::Value::parse(text);
  ASSERT_TRUE(record) << text;
  const json::Value* body = record->find("body");
  ASSERT_TRUE(body && body->is_object()) << text;
  EXPECT_EQ(*body->find("client_id")->as_string(), id);
  EXPECT_EQ(*body->find("mode")->as_string(), "tidy");
  EXPECT_EQ(*body->find("raw_text")->as_string(), sent_text);
  EXPECT_EQ(*body->find("tidied_text")->as_string(), "Tidied: " + sent_text);
  EXPECT_EQ(*body->find("pasted_text")->as_string(), "Tidied: " + sent_text);
  EXPECT_EQ(*body->find("model")->as_string(), "velto-en-us");
  EXPECT_EQ(service_->count("POST", "/v1/improve/samples"), 0u) << "sent while the user was busy";
  // The uploader removes the files once the service has them.
  const std::string audio = read_file(flac);

  progress("waiting for two idle minutes and the upload");
  ASSERT_TRUE(service_->wait_for_request("PUT", "/v1/improve/samples/" + id + "/audio", 1, 300s))
      << "the sample was not uploaded";
  const auto post = service_->exchanges("POST", "/v1/improve/samples");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(*post[0].json().find("client_id")->as_string(), id);
  EXPECT_EQ(post[0].json().find("audio_bytes")->to_string(), std::to_string(audio.size()));
  const auto put = service_->exchanges("PUT", "/v1/improve/samples/" + id + "/audio")[0];
  EXPECT_TRUE(put.body == audio);
  EXPECT_TRUE(test::eventually([&] { return files(queue(), ".json").empty() && files(queue(), ".flac").empty(); }, 20s));
  feeder.stop();
}
