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

#include "shell/cloud_dictation_fixture.hpp"
#include "support/command.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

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

class ImprovementEndToEnd : public test::CloudDictationFixture {
 protected:
  ImprovementEndToEnd() : CloudDictationFixture("improvement-e2e") {}
  void SetUp() override {
    CloudDictationFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(data());
    std::ofstream(data() / "quib_cloud.json", std::ios::binary) << kJoinedStore;
  }

  fs::path queue() const { return data() / "improve_queue"; }
  std::vector<fs::path> files(const fs::path& dir, const std::string& ext) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ext) out.push_back(it->path());
    return out;
  }
};

}  // namespace

TEST_F(ImprovementEndToEnd, DictationIsQueuedAndUploadedWhileTheUserIsIdle) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const auto samples = sentence();
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);

  progress("one dictation");
  ASSERT_NO_FATAL_FAILURE(dictate(feeder, samples));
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
