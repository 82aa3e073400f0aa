// The recording manager against a scripted microphone: fake endpoints behind
// the real capture engine, the manager on a virtual clock.

#include <gtest/gtest.h>

#include <future>

#include "platform/audio_out/fake/fake_audio_out.hpp"
#include "rig.hpp"
#include "support/threads.hpp"
#include "support/unwritable_folder.hpp"

namespace velto::managers::audio {
namespace {

using namespace std::chrono_literals;
using recording_testing::Rig;
using recording_testing::TempSettings;

// The scripted detector is set first and f runs after it, so a test can still choose another
// backend. Call it before the manager is created: an always-on microphone, for one, is opened
// during creation.
void configure(const std::function<void(settings::AppSettings&)>& f) {
  settings::update([&](settings::AppSettings& s) {
    s.vad_backend = VadBackend::Silero;  // the scripted session
    f(s);
  });
}

// The value is not zero by default, so captured audio can be told from the zeros used as padding.
std::vector<float> tone(std::size_t n, float value = 0.2f) { return std::vector<float>(n, value); }

// Runs a stop on its own thread (the device answers the engine's pause).
std::optional<std::vector<float>> stop(AudioRecordingManager& m, std::string_view binding = "transcribe") {
  // The generation is read at the moment of the call, so cancels made earlier do not discard this
  // recording. A test that cancels during the stop takes the key itself.
  return m.stop_recording(binding, m.cancel_generation());
}

// The bound is real time and is used up only when something hangs; the manager's own delays run on
// the virtual clock.
bool ready(std::future<std::optional<std::vector<float>>>& f, std::chrono::milliseconds bound = 5s) {
  return f.wait_for(bound) == std::future_status::ready;
}

// The manager is left to each test because its settings have to be in place first. As a local
// variable it is also destroyed before the rig and the store it uses.
class ManagerTest : public ::testing::Test {
 protected:
  TempSettings store_;
  Rig rig_;
};

TEST_F(ManagerTest, OnDemandLazyCloseSharesOneStreamAndClosesThirtySecondsAfterTheLastStop) {
  configure([](auto& s) { s.lazy_stream_close = true; });
  auto m = rig_.make_manager();
  EXPECT_FALSE(m->stream_open());

  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(512));
  ASSERT_TRUE(stop(*m));
  EXPECT_TRUE(m->stream_open());
  // The idle close must already be waiting on the clock, or the advance would not count towards
  // its 30 s.
  ASSERT_TRUE(rig_.clock->wait_for_waiters(1));
  // The first stop is due to close the stream at 30 s. Starting again at 10 s must make that close
  // outdated, and the second stop then sets a new one for 40 s.
  rig_.clock->advance(10s);

  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(512));
  ASSERT_TRUE(stop(*m));
  EXPECT_EQ(rig_.opens(), 1u);  // one stream for both recordings
  EXPECT_TRUE(rig_.log.contains(log::Level::Trace, "Microphone stream already active"));

  // The clock now stands at 39.9 s, past the first deadline and 100 ms short of the second.
  rig_.clock->advance(29900ms);  // the first idle close wakes and finds itself outdated
  // The second is not due yet, so nothing can close the stream before the
  // next advance; the single close counted below proves the first stood down.
  rig_.clock->advance(100ms);
  ASSERT_TRUE(rig_.wait_log("Closing idle microphone stream after 30s"));
  // The close runs on another thread, so its log line alone does not show that the device has been
  // let go.
  ASSERT_TRUE(rig_.mic->wait_released());
  EXPECT_FALSE(m->stream_open());
  EXPECT_EQ(rig_.count_log("Closing idle microphone stream"), 1u);
  for (auto& r : rig_.log.records())
    if (r.message.rfind("Closing idle", 0) == 0) {
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.target, "velto_app_lib::managers::audio");
    }
}

TEST_F(ManagerTest, ABurstOfLazyStopsSharesOneIdleCloseThreadAndClosesOnce) {
  configure([](auto& s) { s.lazy_stream_close = true; });
  auto m = rig_.make_manager();
  // The first recording opens the stream with its threads and the idle-close thread.
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(64));
  ASSERT_TRUE(stop(*m));
  // Counted after one full recording, when the stream's threads and the idle-close thread already
  // exist. Counting earlier would charge them to the burst.
  const auto before = test::thread_count();
  std::size_t most = before;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
    rig_.push(tone(64));
    ASSERT_TRUE(stop(*m));
    most = std::max(most, test::thread_count());
  }
  // No thread per stop: three hundred stops leave the count where it was,
  // give or take a thread of the last recording that is still ending on a
  // loaded machine.
  EXPECT_LE(most, before + 1);
  EXPECT_TRUE(m->stream_open());
  // The virtual clock stood still during the burst, so every stop has the same deadline and a
  // single advance reaches them all. One close must still be the result.
  rig_.clock->advance(kIdleCloseDelay);
  ASSERT_TRUE(rig_.wait_log("Closing idle microphone stream after 30s"));
  ASSERT_TRUE(rig_.mic->wait_released());
  EXPECT_FALSE(m->stream_open());
  EXPECT_EQ(rig_.count_log("Closing idle microphone stream"), 1u);
}

// Without lazy close the stream lives exactly as long as the recording, so two recordings need two
// opens.
TEST_F(ManagerTest, OnDemandWithoutLazyCloseClosesAtEveryStop) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
    rig_.push(tone(256));
    ASSERT_TRUE(stop(*m));
    EXPECT_FALSE(m->stream_open());
  }
  EXPECT_EQ(rig_.opens(), 2u);
  EXPECT_TRUE(rig_.log.contains(log::Level::Debug, "Microphone stream stopped"));
}

TEST_F(ManagerTest, AMissingSelectedMicrophoneFallsBackClearsTheSettingAndEmitsOnce) {
  configure([](auto& s) { s.selected_microphone = "Gone Mic"; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(m->start_microphone_stream());
  ASSERT_EQ(rig_.configs.size(), 1u);
  EXPECT_FALSE(rig_.configs[0].device.has_value());  // the system default
  EXPECT_FALSE(settings::get_settings().selected_microphone.has_value());
  m->stop_microphone_stream();
  // The first open cleared the setting, so this one goes straight to the default device and must
  // not announce the change again.
  ASSERT_TRUE(m->start_microphone_stream());
  const auto events = rig_.settings_events();
  ASSERT_EQ(events.size(), 1u);
  // The setting is stored as unset, but the event names it "Default" for the pages.
  EXPECT_EQ(events[0], R"({"setting":"selected_microphone","value":"Default"})");
}

// On a full disk the missing microphone stays selected: the stream opens
// on the system default, and the pages are told of no change.
TEST_F(ManagerTest, AMissingMicrophoneThatCannotBeClearedIsNotAnnounced) {
  configure([](auto& s) { s.selected_microphone = "Gone Mic"; });
  auto m = rig_.make_manager();
  {
    test::UnwritableFolder full(store_.dir());
    ASSERT_TRUE(m->start_microphone_stream());
    ASSERT_EQ(rig_.configs.size(), 1u);
    EXPECT_FALSE(rig_.configs[0].device.has_value());
    // The failed write must not leave the setting changed in memory either; otherwise the running
    // program would disagree with what is stored.
    EXPECT_EQ(settings::get_settings().selected_microphone, std::optional<std::string>("Gone Mic"));
    EXPECT_TRUE(rig_.settings_events().empty());
    EXPECT_TRUE(rig_.log.contains(log::Level::Warn, "The missing microphone 'Gone Mic' stays selected: "));
  }
}

// Looking up a name means listing the devices. The second open takes the identifier found by the
// first, so two opens cost one listing.
TEST_F(ManagerTest, ASelectedMicrophoneIsResolvedOnceAndThenServedFromTheCache) {
  configure([](auto& s) { s.selected_microphone = "USB Mic"; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(m->start_microphone_stream());
  m->stop_microphone_stream();
  ASSERT_TRUE(m->start_microphone_stream());
  ASSERT_EQ(rig_.configs.size(), 2u);
  EXPECT_EQ(rig_.configs[1].device, rig_.configs[0].device);
  EXPECT_NE(rig_.configs[0].device->find(".usb"), std::string::npos);
  EXPECT_EQ(rig_.listings.load(), 1);
  EXPECT_TRUE(rig_.log.contains("device resolve: cache hit for 'USB Mic'"));
  EXPECT_TRUE(rig_.settings_events().empty());
}

TEST_F(ManagerTest, AShortRecordingIsPaddedAndALongOneIsNot) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  struct Case {
    std::size_t pushed;
    std::size_t returned;
  };
  // At 16 kHz one second is 16000 samples. 4800 samples are padded to 20000, or 1.25 s, while
  // exactly 16000 is already long enough and stays as it is, as does anything longer.
  for (const Case c : {Case{4800, 20000}, Case{16000, 16000}, Case{20480, 20480}}) {
    ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
    std::vector<float> audio(c.pushed);
    // The slowly changing values make a dropped, repeated or shifted frame visible, which a
    // constant tone would hide.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f + static_cast<float>(i % 100) * 1e-4f;
    // The last 256 samples are held back as the tail that arrives while the engine is pausing, so
    // the test also covers audio delivered after the stop was asked for.
    rig_.set_tail(std::vector<float>(audio.end() - 256, audio.end()));
    rig_.push(std::span<const float>(audio).first(c.pushed - 256));
    auto out = stop(*m);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), c.returned) << c.pushed;
    // The padding has to come after the audio; the captured samples keep their place from index 0.
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), out->begin()));
    for (std::size_t i = c.pushed; i < out->size(); ++i) ASSERT_EQ((*out)[i], 0.0f);
  }
  EXPECT_FALSE(rig_.log.contains("Extra recording buffer"));  // 0 ms: no wait, no record
}

TEST_F(ManagerTest, LastRecordingSilentOnlyForExactDigitalZeros) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  struct Case {
    float sample;
    bool silent;
  };
  // The check is for exact zero and not for loudness, so a single sample of 1e-30 among 1024 makes
  // the recording not silent. The third case shows that the flag is worked out anew for every
  // recording.
  for (const Case c : {Case{0.0f, true}, Case{1e-30f, false}, Case{0.0f, true}}) {
    ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Normal));
    std::vector<float> audio(1024, 0.0f);
    audio[700] = c.sample;
    rig_.push(audio);
    ASSERT_TRUE(stop(*m));
    EXPECT_EQ(m->last_recording_silent(), c.silent) << c.sample;
  }
}

TEST_F(ManagerTest, ACancelDuringTheExtraBufferEndsTheWaitWithinOneSlice) {
  configure([](auto& s) { s.extra_recording_buffer_ms = 500; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(2048));
  // The key is taken before the stop begins. The later cancel moves the generation on, and the
  // stop sees that its key no longer matches.
  const auto key = m->cancel_generation();
  auto fut = std::async(std::launch::async, [&] { return m->stop_recording("transcribe", key); });
  // The buffer is slept in slices of 25 ms with a look for a cancel between them. Waiting for the
  // sleeper before every advance makes sure each one ends a slice that has really begun.
  for (int i = 0; i < 4; ++i) {  // 100 ms into the 500 ms buffer
    ASSERT_TRUE(rig_.clock->wait_for_waiters(1));
    rig_.clock->advance(25ms);
  }
  ASSERT_TRUE(rig_.clock->wait_for_waiters(1));
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  // A recording that is already stopping still counts as one to cancel, so the result is true.
  EXPECT_TRUE(m->cancel_recording());  // a recording was running (stopping)
  EXPECT_TRUE(rig_.log.contains(log::Level::Debug, "Cancellation requested while recording is stopping"));
  rig_.clock->advance(25ms);  // one slice
  ASSERT_TRUE(ready(fut));
  // No value at all, rather than an empty recording, tells the caller that the stop was cancelled.
  EXPECT_FALSE(fut.get().has_value());
  EXPECT_TRUE(rig_.log.contains(log::Level::Debug, "Extra recording buffer: sleeping 500ms before stopping"));
  EXPECT_TRUE(rig_.log.contains(log::Level::Debug, "Recording stop cancelled during extra buffer"));
  EXPECT_TRUE(rig_.log.contains(log::Level::Debug, "Recording stop cancelled; discarding captured samples"));
  EXPECT_FALSE(m->is_recording());
  EXPECT_EQ(m->recording_state().kind, RecordingState::Kind::Idle);
  EXPECT_FALSE(m->stream_open());  // on demand: the stop still closed it
}

TEST_F(ManagerTest, StartTwiceStopForAnotherBindingAndCancel) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  auto first = rig_.start(*m, "transcribe", VadMode::Off);
  ASSERT_TRUE(first);
  // The token handed out by the start is the one the manager reports for the running recording.
  EXPECT_EQ(first->token, m->recording_token());
  auto second = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Already recording");
  // A recording belongs to the binding that started it. A stop from another binding returns
  // nothing and leaves the recording running.
  EXPECT_FALSE(m->stop_recording("transcribe_with_post_process", m->cancel_generation()));
  EXPECT_TRUE(m->is_recording());
  rig_.push(tone(1024));
  // The start returns before any sound has come in; the receiver it hands back is told when the
  // first audio arrives.
  EXPECT_EQ(first->ready.wait_for(utils::real_clock(), 5s), FirstAudioReceiver::Status::Received);
  EXPECT_TRUE(m->cancel_recording());
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->stream_open());
  // With nothing left to cancel the answer is false, so a caller can tell whether its cancel had
  // any effect.
  EXPECT_FALSE(m->cancel_recording());
  // The detector came back: the next recording needs no new one.
  const auto inits = rig_.count_log("VAD backend (256 samples/frame)");
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Normal));
  rig_.push(tone(512, 0.5f));
  ASSERT_TRUE(stop(*m));
  // An unchanged count shows that the cancelled recording gave its detector back; losing it would
  // force a new one to be set up here.
  EXPECT_EQ(rig_.count_log("VAD backend (256 samples/frame)"), inits);
}

// The engine's stop can take seconds on a slow device: a cancel holds the
// recording state only to end the recording, not through that stop.
TEST_F(ManagerTest, ACancelReleasesTheRecordingStateBeforeTheRecorderStops) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(1024));
  // Holding the tail keeps the engine's pause from completing, which freezes the cancel inside the
  // recorder's stop for as long as the test needs.
  rig_.hold_tail(true);
  auto cancelling = std::async(std::launch::async, [&] { return m->cancel_recording(); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!rig_.pausing() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200us);
  ASSERT_TRUE(rig_.pausing());
  // The recorder is still stopping, yet the state answers at once.
  EXPECT_FALSE(m->is_recording());
  // Stopping is a state of its own: is_recording is already false, but the manager is not yet idle
  // and a new start is still refused.
  EXPECT_EQ(m->recording_state().kind, RecordingState::Kind::Stopping);
  EXPECT_EQ(cancelling.wait_for(0s), std::future_status::timeout);
  // A start meanwhile waits its turn instead of recording on the stream the
  // cancel is about to close.
  auto early = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Already recording");
  rig_.hold_tail(false);
  // The cancel returns only after the stream has been dealt with, so the state can be checked at
  // once and the next start needs no retry.
  EXPECT_TRUE(cancelling.get());
  EXPECT_EQ(m->recording_state().kind, RecordingState::Kind::Idle);
  EXPECT_FALSE(m->stream_open());
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
}

TEST_F(ManagerTest, VoiceActivityGatesTheRecordingAndFeedsTheLiveStream) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Normal));
  // The detector works on frames of 256 samples: ten silent frames, eight of speech, and a ninth
  // voiced frame from the tail.
  rig_.push(tone(256 * 10, 0.01f));  // silence
  rig_.push(tone(256 * 8, 0.5f));    // speech
  rig_.set_tail(tone(256, 0.5f));
  auto out = stop(*m);
  ASSERT_TRUE(out);
  // 10 silent frames of pre-roll + 9 voiced (the tail included), then
  // padded like every recording under a second.
  EXPECT_EQ(rig_.fed_samples.load(), 19u * 256);
  ASSERT_EQ(out->size(), 20000u);
  // Sample 2304 opens the last silent frame, 2560 is the first of speech and 4863 the last. The
  // zero at 4864 is where the padding begins.
  EXPECT_EQ((*out)[9 * 256], 0.01f);
  EXPECT_EQ((*out)[10 * 256], 0.5f);
  EXPECT_EQ((*out)[19 * 256 - 1], 0.5f);
  EXPECT_EQ((*out)[19 * 256], 0.0f);
  EXPECT_GT(rig_.level_lists.load(), 0);
}

TEST_F(ManagerTest, AlwaysOnOpensAtCreationAndReusesTheStream) {
  configure([](auto& s) { s.always_on_microphone = true; });
  auto m = rig_.make_manager();
  EXPECT_TRUE(m->stream_open());
  EXPECT_TRUE(rig_.log.contains(log::Level::Info, "Microphone stream initialized in"));
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
  // In always-on mode a stop ends the recording but leaves the stream open, so one open serves
  // from creation onwards.
  EXPECT_TRUE(m->stream_open());
  EXPECT_EQ(rig_.opens(), 1u);
}

TEST_F(ManagerTest, AlwaysOnMicrophoneThatCannotOpenAtSetUpRaisesANoticeAndOpensAtTheNextRecording) {
  configure([](auto& s) { s.always_on_microphone = true; });
  // Armed before the manager is built, because always-on opens the microphone during creation.
  rig_.mic->fail("activate", platform::wasapi::kDeviceInvalidated);
  auto m = rig_.make_manager();
  // A microphone that fails to open does not fail the creation; the user gets one notice and the
  // manager stays usable.
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->stream_open());
  ASSERT_EQ(rig_.notices.size(), 1u);
  EXPECT_TRUE(rig_.log.contains(log::Level::Error, "Failed to open the always-on microphone at start-up"));
  rig_.mic->clear_failure("activate");
  // The start finds no open stream and opens one itself, so recovery needs no change of mode or
  // settings.
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  EXPECT_TRUE(m->stream_open());
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
  EXPECT_TRUE(m->stream_open());
}

TEST_F(ManagerTest, AFailedOpenIsReportedAndLeavesTheStreamClosed) {
  configure([](auto&) {});
  rig_.mic->fail("activate", platform::wasapi::kDeviceInvalidated);
  auto m = rig_.make_manager();
  auto r = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(r);
  // The underlying device error travels with the failure, so a caller can look past the message.
  ASSERT_TRUE(r.error().cause.has_value());
  EXPECT_TRUE(rig_.log.contains(log::Level::Error, "Failed to open microphone stream: "));
  EXPECT_FALSE(m->stream_open());
  // The failed open must also leave no recording behind, or every later start would be refused as
  // already recording.
  EXPECT_FALSE(m->is_recording());
}

TEST_F(ManagerTest, AFailureBetweenRecordingsReplacesTheRecorderAtTheNextStart) {
  configure([](auto& s) { s.always_on_microphone = true; });
  auto m = rig_.make_manager();
  rig_.mic->fail("next_packet_size", platform::wasapi::kDeviceInvalidated);
  rig_.mic->push_samples<float>(tone(256));
  // The engine notices the failure on its own thread, so the flag is polled against a real-time
  // limit.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!m->stream_failed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(m->stream_failed());
  // Cleared before the start, since the replacement recorder opens the same fake device.
  rig_.mic->clear_failure("next_packet_size");
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  EXPECT_TRUE(rig_.log.contains(log::Level::Warn, "Microphone stream failed; reopening"));
  // One open at creation and one for the replacement: the start must not record on the failed
  // stream.
  EXPECT_EQ(rig_.opens(), 2u);
  rig_.push(tone(512));
  auto out = stop(*m);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->empty());
}

TEST_F(ManagerTest, AMicrophoneFailureMidRecordingKeepsTheAudioBeforeItAndTheNextStartReopens) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  rig_.push(tone(1024, 0.3f));
  // Armed only after the first 1024 samples are in, so the stop has good audio to keep. The 256
  // samples pushed next are not part of the result.
  rig_.mic->fail("next_packet_size", platform::wasapi::kDeviceInvalidated);
  rig_.mic->push_samples<float>(tone(256));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!m->stream_failed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(m->stream_failed());
  // A failure in mid-recording does not make the stop fail; it returns what was captured and
  // leaves a warning in the log.
  auto out = stop(*m);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 20000u);  // the 1024 samples before the failure, padded
  EXPECT_EQ((*out)[1023], 0.3f);
  EXPECT_TRUE(rig_.log.contains(log::Level::Warn,
                                "Recording cut short by a microphone failure; keeping the audio before it: "));
  rig_.mic->clear_failure("next_packet_size");
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  EXPECT_EQ(rig_.opens(), 2u);
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
}

TEST_F(ManagerTest, AStartRightBehindAStopKeepsItsStream) {
  // On demand without lazy close: a start queued behind a stop waits until
  // the stop has closed the stream and then records on a stream of its own.
  configure([](auto&) {});
  auto m = rig_.make_manager();
  // The two threads meet at a different point each time, so the race is run 15 times.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(rig_.start(*m, "a", VadMode::Off));
    rig_.push(tone(256));
    auto stopping = std::async(std::launch::async, [&] { return stop(*m, "a"); });
    // Begins as an error so that the loop below makes at least one attempt.
    std::expected<RecordingStart, AudioError> next = std::unexpected(AudioError{});
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!next && std::chrono::steady_clock::now() < until) {
      // While the stop is still closing the stream this start is refused, and it is repeated until
      // the manager accepts it. From then on the stream belongs to recording "b", and the earlier
      // stop must not close it.
      next = m->try_start_recording("b", VadMode::Off);
      if (!next) std::this_thread::yield();
    }
    ASSERT_TRUE(stopping.get());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(m->stream_open());
    rig_.push(tone(256));
    auto out = stop(*m, "b");
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->empty());
  }
  // Either message would mean that a start or stop had met a recorder the other one was taking
  // away.
  EXPECT_FALSE(rig_.log.contains("Recorder not available"));
  EXPECT_FALSE(rig_.log.contains("Failed to stop recording"));
}

TEST_F(ManagerTest, MutingFollowsTheSettingAndEveryStreamCloseRemovesIt) {
  configure([](auto& s) { s.mute_while_recording = true; });
  auto output = std::make_shared<platform::audio_out::fake::FakeAudioOutput>();
  output->add({"sink-a", "Speakers"});
  output->set_default("sink-a");
  auto env = rig_.env();
  // The manager is created directly from a changed environment so that muting acts on the fake
  // output, where each call can be counted.
  env.mute = std::make_shared<MuteController>(std::make_shared<AudioOutputMute>(output));
  auto m = AudioRecordingManager::create(rig_.app, env);
  // Muting is tied to an open stream, so asking for it before a recording leaves the output alone.
  m->apply_mute();  // stream closed: nothing
  EXPECT_TRUE(output->mute_calls().empty());
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  m->apply_mute();
  EXPECT_TRUE(output->is_muted("sink-a"));
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));  // on demand: the close unmutes
  EXPECT_FALSE(output->is_muted("sink-a"));
  m->remove_mute();  // nothing left to undo
  // One call to mute and one to unmute when the stream closed. The explicit remove_mute adds none,
  // as the output was no longer muted by the manager.
  EXPECT_EQ(output->mute_calls().size(), 2u);
}

TEST_F(ManagerTest, ACachedDeviceThatNoLongerOpensIsResolvedAgainOnce) {
  configure([](auto& s) { s.selected_microphone = "USB Mic"; });
  auto m = rig_.make_manager();
  // This open resolves the name and fills the cache; the device breaks only afterwards.
  ASSERT_TRUE(m->start_microphone_stream());
  m->stop_microphone_stream();
  rig_.usb->fail("activate", platform::wasapi::kDeviceInvalidated);
  auto r = m->start_microphone_stream();
  ASSERT_FALSE(r);
  EXPECT_EQ(rig_.count_log("; re-resolving device and retrying once"), 1u);
  EXPECT_EQ(rig_.listings.load(), 2);  // a fresh enumeration before the retry
  // The good open, the attempt with the cached device and the single retry after listing again.
  // The count includes opens that fail, and the retry is not repeated.
  EXPECT_EQ(rig_.opens(), 3u);
  EXPECT_FALSE(m->stream_open());
}

TEST_F(ManagerTest, AFailedReopenAfterAVadBackendChangePutsThePreviousDetectorBack) {
  configure([](auto& s) { s.always_on_microphone = true; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(m->stream_open());
  // The device breaks while the stream is open, so both the reopen with the new detector and the
  // attempt to go back will fail.
  rig_.mic->fail("activate", platform::wasapi::kDeviceInvalidated);
  auto r = m->change_vad_backend(VadBackend::FramePredictor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Failed to reopen microphone with Predictor VAD: ", 0), 0u);
  EXPECT_TRUE(rig_.log.contains(log::Level::Error,
                                "Failed to restore microphone stream after VAD backend change failed: "));
  EXPECT_FALSE(rig_.log.contains("VAD backend changed to"));
  EXPECT_EQ(rig_.opens(), 3u);  // the first open, the failed reopen, the restore attempt
  rig_.mic->clear_failure("activate");
  // The scripted (Silero) detector is back: speech frames pass its 0.3 threshold.
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Normal));
  rig_.push(tone(256 * 6, 0.5f));
  auto out = stop(*m);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0], 0.5f);
}

TEST_F(ManagerTest, SwitchingToOnDemandDuringARecordingClosesTheStreamWhenItEnds) {
  configure([](auto& s) { s.always_on_microphone = true; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  ASSERT_TRUE(m->update_mode(MicrophoneMode::OnDemand));
  // The new mode is accepted at once but must not cut off the running recording, so closing the
  // stream is left to the stop.
  EXPECT_TRUE(m->stream_open());
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
  EXPECT_FALSE(m->stream_open());
}

TEST_F(ManagerTest, SettersAreRefusedWhileRecordingAndChangeNothing) {
  configure([](auto&) {});
  auto m = rig_.make_manager();
  ASSERT_TRUE(rig_.start(*m, "transcribe", VadMode::Off));
  auto ch = m->set_selected_channel(1);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message, "Cannot change the input channel while recording");
  EXPECT_FALSE(m->selected_channel().has_value());
  auto ap = m->set_airpods_mode(true);
  ASSERT_FALSE(ap);
  EXPECT_EQ(ap.error().message, "Cannot change AirPods mode while recording");
  auto vb = m->change_vad_backend(VadBackend::FramePredictor);
  ASSERT_FALSE(vb);
  EXPECT_EQ(vb.error().message, "Cannot change the VAD backend while recording");
  bool wrote = false;
  // The callback is where the caller writes its setting. It must not run when the change is
  // refused, or the stored microphone would differ from the one in use.
  auto mic = m->reselect_device([&] { wrote = true; });
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message, "Cannot change the microphone while recording");
  EXPECT_FALSE(wrote);
  rig_.push(tone(256));
  ASSERT_TRUE(stop(*m));
  // The refused setters did not reopen the stream either, so the recording kept its only one.
  EXPECT_EQ(rig_.opens(), 1u);
}

TEST_F(ManagerTest, AChannelAboveTheDeviceCountAveragesAllChannels) {
  configure([](auto& s) { s.selected_microphone = "USB Mic"; });
  auto m = rig_.make_manager();
  // No stream is open yet, so the number is accepted without being checked against a device; that
  // happens at the open.
  ASSERT_TRUE(m->set_selected_channel(5));
  ASSERT_TRUE(m->start_microphone_stream());
  EXPECT_TRUE(rig_.log.contains(log::Level::Warn, "; averaging all input channels instead"));
  // One start makes two attempts: the recorder is configured again with averaging when the chosen
  // channel turns out not to exist.
  ASSERT_EQ(rig_.configs.size(), 2u);
  EXPECT_EQ(rig_.configs[1].channels.kind, recorder::ChannelMode::Kind::Average);
  // Averaging applies to this open only. The choice of channel 5 is kept, so it can take effect on
  // a device that has that many.
  EXPECT_EQ(m->selected_channel(), std::optional<std::uint16_t>(5));
}

TEST_F(ManagerTest, ChangingSettersReopenAnOpenStream) {
  configure([](auto& s) { s.always_on_microphone = true; });
  auto m = rig_.make_manager();
  ASSERT_TRUE(m->set_airpods_mode(true));
  EXPECT_TRUE(rig_.configs.back().airpods_mode);
  ASSERT_TRUE(m->change_vad_backend(VadBackend::FramePredictor));
  EXPECT_TRUE(rig_.log.contains(log::Level::Info, "VAD backend changed to Predictor"));
  // The name is written first because reselect_device, called here without a callback, works from
  // the stored setting.
  settings::update([](auto& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(m->reselect_device());
  EXPECT_NE(rig_.configs.back().device.value_or("").find(".usb"), std::string::npos);
  // The open at creation and one reopen for each of the three changes.
  EXPECT_EQ(rig_.configs.size(), 4u);
  ASSERT_TRUE(m->update_mode(MicrophoneMode::OnDemand));
  // With no recording running, the switch to on demand closes the stream immediately.
  EXPECT_FALSE(m->stream_open());
}

}  // namespace
}  // namespace velto::managers::audio
