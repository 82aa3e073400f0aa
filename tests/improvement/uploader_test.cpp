// The uploader against the loopback cloud service: passes in virtual time
// (30 s to the first, 60 s between), 20 samples a pass, the sample POST and
// the audio PUT with their headers, the outcome of every kind of failure,
// membership read again before every request, and leaving the programme
// while a pass is under way.
#include <gtest/gtest.h>

#include <future>

#include "improve_env.hpp"
#include "improvement/uploader.hpp"
#include "logging/log.hpp"
#include "platform/system/input_idle.hpp"
#include "support/eventually.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
using test::id_of;
using test::put_sample;
using test::Reply;

namespace {

// Sets up a member of the programme with a registered device, an idle user and a clock that stands
// still. Most tests call run_pass directly and check the delay it returns; only the first one
// starts the uploader's own thread.
class ImproveUploader : public ::testing::Test {
 protected:
  void SetUp() override {
    improve::reset_for_tests();
    clock_ = std::make_shared<utils::VirtualClock>(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));
    quib_cloud::set_clock(clock_);
    set_idle(true);
    test::join_programme();
    // The audio PUT is authorised with the device's token, so the device must be registered before
    // a pass can upload audio.
    env_.register_device();
  }
  void TearDown() override {
    // Comes before the input source is taken away, so that no background pass is still running
    // when it goes. Tests that never started the uploader call it as well.
    improve::stop_uploader();
    platform::system::set_input_times_source({});
  }
  void set_idle(bool idle) {
    // The tick count is 500,000, so the last input is either 500,000 ms or 1,000 ms ago, on either
    // side of the 120,000 ms limit.
    platform::system::set_input_times_source(
        [idle] { return platform::system::InputTimes{500000, idle ? 0u : 499000u}; });
  }

  fs::path queue() const { return env_.home().path() / "data" / "improve_queue"; }
  // `n` ready samples, oldest first, ids 1..n.
  void queue_ready(unsigned n, unsigned first = 1) {
    // About five minutes old, so past the minimum age. Each sample is a millisecond newer and a
    // byte larger than the one before, so order and size can be told apart in the requests.
    for (unsigned i = 0; i < n; ++i) put_sample(queue(), id_of(first + i), improve::now_ms() - 300000 + i, 100 + i);
  }
  std::size_t posts() { return env_.service().count("POST", "/v1/improve/samples"); }
  // A pass run on a thread of its own, with a bound.
  std::future<std::chrono::seconds> pass_async() {
    // Lets the test act while a reply is held back. The future comes from std::async, so its
    // destructor waits for the pass to end.
    return std::async(std::launch::async, [app = env_.app()] { return improve::run_pass(app); });
  }
  std::chrono::seconds pass() { return improve::run_pass(env_.app()); }

  test::CloudEnv env_;
  std::shared_ptr<utils::VirtualClock> clock_;
};

TEST_F(ImproveUploader, PassesRunInVirtualTimeTwentyAtATime) {
  queue_ready(25);
  // The replies decline the audio, so every sample is finished after its POST and 25 replies are
  // enough for both passes.
  env_.service().script("POST", "/v1/improve/samples", Reply::json(200, R"({"upload_audio":false})"), 25);
  const auto start = clock_->now();
  improve::start_uploader(env_.app());
  // Returns once the uploader is waiting for exactly this moment. Checking and advancing only
  // after that keeps the test free of races: the pass before is complete, and the next cannot
  // begin until the clock moves.
  ASSERT_TRUE(clock_->wait_for_deadline(start + 30s));
  EXPECT_EQ(posts(), 0u);
  clock_->advance(30s);
  // The first pass: 20 samples, then a wait of 60 s.
  ASSERT_TRUE(clock_->wait_for_deadline(start + 90s));
  EXPECT_EQ(posts(), 20u);
  // Five samples are left, with two files each.
  EXPECT_EQ(test::names_in(queue()).size(), 10u);
  EXPECT_EQ(env_.service().count("PUT", "/v1/improve/samples/" + id_of(1) + "/audio"), 0u);
  clock_->advance(60s);
  ASSERT_TRUE(clock_->wait_for_deadline(start + 150s));
  EXPECT_EQ(posts(), 25u);
  EXPECT_TRUE(test::names_in(queue()).empty());
  // The oldest went first; each body carries its audio's size.
  const auto sent = env_.service().exchanges("POST", "/v1/improve/samples");
  EXPECT_EQ(*sent[0].json().find("client_id")->as_string(), id_of(1));
  EXPECT_EQ(*sent[24].json().find("client_id")->as_string(), id_of(25));
  // The 25th sample was queued with 100 + 24 = 124 bytes of audio.
  EXPECT_EQ(sent[24].json().find("audio_bytes")->to_string(), "124");
  // Nothing ready: a pass every 60 s, no request.
  clock_->advance(60s);
  ASSERT_TRUE(clock_->wait_for_deadline(start + 210s));
  EXPECT_EQ(posts(), 25u);
}

TEST_F(ImproveUploader, SampleAndAudioRequests) {
  const std::string session = env_.sign_in();
  put_sample(queue(), id_of(1), improve::now_ms() - 300000, 0, "with edits");
  const std::string audio = "fLaC\0\x01\x02audio bytes";
  std::ofstream(queue() / (id_of(1) + ".flac"), std::ios::binary | std::ios::trunc) << audio;
  {
    // Loads the queued sample, adds the edits and writes it back, since put_sample takes none.
    auto s = *improve::ImproveSample::load(queue(), id_of(1));
    s.edits = {{"teh", "the"}};
    std::ofstream(queue() / (id_of(1) + ".json"), std::ios::trunc) << *improve::ImproveSample::to_json(s);
  }
  put_sample(queue(), id_of(2), improve::now_ms() - 200000, 3, "no edits");
  EXPECT_EQ(pass(), 60s);
  // Each sample is completed, POST and then PUT, before the next one begins, and the older goes
  // first.
  EXPECT_EQ(env_.service().sequence(),
            (std::vector<std::string>{"POST /v1/improve/samples", "PUT /v1/improve/samples/" + id_of(1) + "/audio",
                                      "POST /v1/improve/samples", "PUT /v1/improve/samples/" + id_of(2) + "/audio"}));
  const auto posts = env_.service().exchanges("POST", "/v1/improve/samples");
  // The size of the audio and the edits are added to the stored body when it is sent. The whole
  // text is compared, so key order and spacing count.
  EXPECT_EQ(posts[0].body, R"({"audio_bytes":)" + std::to_string(audio.size()) + R"(,"client_id":")" + id_of(1) +
                               R"(","edits":[["teh","the"]],"pasted_text":"with edits","raw_text":"with edits"})");
  // A sample without edits leaves the key out instead of sending an empty list.
  EXPECT_EQ(posts[1].json().find("edits"), nullptr);
  EXPECT_EQ(posts[1].json().find("audio_bytes")->to_string(), "3");
  EXPECT_EQ(posts[0].header("x-session-token"), session);
  // The second exchange of the pass is the first sample's audio.
  const auto put = env_.service().exchanges()[1];
  EXPECT_EQ(put.body, audio);
  std::vector<std::string> names = put.header_names();
  // The audio request must not carry the headers that name the client, the device or the session,
  // although a user is signed in and the POST did send the session token.
  EXPECT_EQ(std::count(names.begin(), names.end(), "user-agent"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-device-name"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-session-token"), 0);
  EXPECT_EQ(put.header("Content-Type"), std::optional<std::string>("audio/flac"));
  EXPECT_EQ(put.header("Authorization"), "Bearer " + *quib_cloud::CloudStore::load().device_token);
  EXPECT_TRUE(test::names_in(queue()).empty());
}

TEST_F(ImproveUploader, OutcomesOfFailures) {
  struct Case {
    const char* what;
    Reply post;
    std::chrono::seconds delay;
    bool first_kept;        // the first sample stays queued
    std::size_t requests;   // POSTs in the pass (two samples queued)
    log::Level level;
    std::string record;     // "" for none
  };
  // The delay depends on the kind of outcome: 60 s when the pass goes on normally, 300 s without a
  // connection, 600 s after a failure and 3600 s while paused. Only "taken" and "refused" remove
  // the sample and go on to the second; the others keep it and end the pass.
  const Case cases[] = {
      {"taken without audio", Reply::json(200, R"({"upload_audio":false})"), 60s, false, 2, log::Level::Info, ""},
      {"refused", Reply::error(400, "bad_sample"), 60s, false, 2, log::Level::Warn,
       "Improvement program: sample refused (bad_sample (400)), removed"},
      {"not found", Reply::error(404, "not_found"), 60s, true, 1, log::Level::Info, ""},
      {"paused", Reply::error(503, "paused"), 3600s, true, 1, log::Level::Debug,
       "Improvement program: collection paused (paused (503))"},
      {"no upload_audio", Reply::json(200, R"({"id":"s-1"})"), 600s, true, 1, log::Level::Warn,
       "Improvement program: upload failed (bad_response (200))"},
      {"server error", Reply::text(500, "<html>"), 600s, true, 1, log::Level::Warn,
       "Improvement program: upload failed (unknown (500))"},
      {"connection closed", Reply::broken(), 300s, true, 1, log::Level::Info, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(queue());
    env_.service().clear_exchanges();
    // A case that stops after one POST leaves the second scripted reply unused. Without this it
    // would answer the next case's first request.
    env_.service().clear_script();
    queue_ready(2);
    env_.service().script("POST", "/v1/improve/samples", c.post);
    env_.service().script("POST", "/v1/improve/samples", Reply::json(200, R"({"upload_audio":false})"));
    log::Capture logs;
    EXPECT_EQ(pass(), c.delay) << c.what;
    EXPECT_EQ(fs::exists(queue() / (id_of(1) + ".json")), c.first_kept) << c.what;
    EXPECT_EQ(fs::exists(queue() / (id_of(1) + ".flac")), c.first_kept) << c.what;
    EXPECT_EQ(posts(), c.requests) << c.what;
    if (!c.record.empty()) {
      EXPECT_TRUE(logs.contains(c.level, c.record)) << c.what;
    } else {
      // Larger level values are less severe, so this allows info and debug records but no warning
      // or error from the uploader's own target. Records of other targets are ignored.
      for (const auto& r : logs.records())
        EXPECT_TRUE(r.target != improve::kLogTarget || r.level > log::Level::Warn) << c.what << ": " << r.message;
    }
  }
}

TEST_F(ImproveUploader, RefusedAudioTokenIsRenewedOnce) {
  queue_ready(1);
  const std::string first = *quib_cloud::CloudStore::load().device_token;
  const std::string put_path = "/v1/improve/samples/" + id_of(1) + "/audio";
  // Two refusals: the first makes the uploader register again, the second meets the new token.
  // After that it gives up for this pass, so a service that keeps refusing cannot cause an endless
  // loop.
  env_.service().script("PUT", put_path, Reply::error(401, "expired"), 2);
  log::Capture logs;
  EXPECT_EQ(pass(), 600s);
  EXPECT_EQ(env_.service().sequence(),
            (std::vector<std::string>{"POST /v1/improve/samples", "PUT " + put_path, "POST /v1/device/register",
                                      "PUT " + put_path}));
  const auto puts = env_.service().exchanges("PUT", put_path);
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer " + first);
  // The second attempt must really use the renewed token, not repeat the old one.
  EXPECT_NE(puts[1].header("Authorization"), puts[0].header("Authorization"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Improvement program: upload failed (expired (401))"));
  EXPECT_TRUE(fs::exists(queue() / (id_of(1) + ".flac")));
  // The next pass sends it again and it goes through.
  EXPECT_EQ(pass(), 60s);
  EXPECT_TRUE(test::names_in(queue()).empty());
}

TEST_F(ImproveUploader, WhenNothingIsSent) {
  log::Capture logs;
  // Programme on, no folder yet.
  EXPECT_EQ(pass(), 60s);
  // Something ready but the user typed a second ago.
  queue_ready(1);
  set_idle(false);
  EXPECT_EQ(pass(), 60s);
  // Nothing old enough.
  set_idle(true);
  fs::remove_all(queue());
  // One millisecond short of the minimum age of 120,000 ms.
  put_sample(queue(), id_of(3), improve::now_ms() - 119999);
  EXPECT_EQ(pass(), 60s);
  EXPECT_EQ(posts(), 0u);
  // A dictation a minute ago.
  fs::remove_all(queue());
  queue_ready(1);
  // Outside the programme the capture below only notes the time of the dictation and queues
  // nothing. The sample already queued stays, because no pass runs until the programme is joined
  // again.
  test::leave_programme();
  improve::capture_sample(env_.app(), {}, {});
  test::join_programme();
  // 60 s after the dictation is half of the 120 s needed, so the user does not count as idle
  // although the input times say so.
  clock_->advance(60s);
  EXPECT_EQ(pass(), 60s);
  EXPECT_EQ(posts(), 0u);
  // Programme off: the folder goes, the next pass in 600 s.
  test::leave_programme();
  EXPECT_EQ(pass(), 600s);
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Improvement program: removed samples not yet uploaded"));
  EXPECT_EQ(posts(), 0u);
}

TEST_F(ImproveUploader, AudioGoneAfterListingFailsAsMissing) {
  queue_ready(2);
  env_.service().script("POST", "/v1/improve/samples", Reply::json(200, R"({"upload_audio":false})").after_release());
  auto running = pass_async();
  // Once the first POST is held, the list of ready samples has been made and includes the second,
  // whose audio can now vanish unnoticed.
  ASSERT_TRUE(env_.service().wait_held(1));
  fs::remove(queue() / (id_of(2) + ".flac"));
  log::Capture logs;
  env_.service().release();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), 600s);
  // Status 0 stands where a reply's status would be: the failure was found locally, before any
  // request for this sample.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Improvement program: upload failed (missing (0))"));
  EXPECT_EQ(posts(), 1u);
  // The first sample was finished and removed. The second keeps its JSON file, because the pass
  // treats the lost audio as a failed upload and not as a reason to clean up.
  EXPECT_EQ(test::names_in(queue()), (std::vector<std::string>{id_of(2) + ".json"}));
  // The next listing removes it.
  EXPECT_EQ(pass(), 60s);
  EXPECT_FALSE(fs::exists(queue() / (id_of(2) + ".json")));
}

TEST_F(ImproveUploader, NothingReachesTheServiceAfterTheUserLeaves) {
  queue_ready(3);
  // The first sample's POST is in flight when the user leaves; its reply
  // asks for the audio.
  env_.service().script("POST", "/v1/improve/samples", Reply::json(200, R"({"upload_audio":true})").after_release());
  auto running = pass_async();
  ASSERT_TRUE(env_.service().wait_held(1));
  // What leaving does: the refusal stored, then the queue dropped.
  test::leave_programme();
  improve::drop_queue();
  // Counted while the reply is still held, so the POST in flight is included and anything sent
  // after the release shows up as a difference.
  const std::size_t seen = env_.service().exchanges().size();
  env_.service().release();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // The delay of a pass outside the programme, not that of a success: membership was read again
  // after the reply and before the PUT it asked for.
  EXPECT_EQ(running.get(), 600s);
  EXPECT_EQ(env_.service().exchanges().size(), seen) << "a request after leaving";
  EXPECT_EQ(env_.service().count("PUT", "/v1/improve/samples/" + id_of(1) + "/audio"), 0u);
  EXPECT_FALSE(fs::exists(queue()));
  // And the next pass sends nothing either.
  EXPECT_EQ(pass(), 600s);
  EXPECT_EQ(env_.service().exchanges().size(), seen);
}

TEST_F(ImproveUploader, LeavingBetweenSamplesStopsThePass) {
  queue_ready(3);
  // The user leaves while the first sample's audio is on its way.
  env_.service().script("PUT", "/v1/improve/samples/" + id_of(1) + "/audio", Reply::json(200, "{}").after_release());
  auto running = pass_async();
  ASSERT_TRUE(env_.service().wait_held(1));
  // Only the refusal is stored here; unlike the test above, nothing drops the queue. The folder
  // must be removed by the pass itself when it finds the user gone before the second sample.
  test::leave_programme();
  const std::size_t seen = env_.service().exchanges().size();
  env_.service().release();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), 600s);
  EXPECT_EQ(env_.service().exchanges().size(), seen);
  EXPECT_FALSE(fs::exists(queue()));
}

}  // namespace
