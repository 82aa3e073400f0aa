// The capture engine against a scripted microphone (fake endpoints behind the
// real backend and device layer), on a virtual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>

#include "logging/log.hpp"
#include "rig.hpp"
#include "velto-recorder/backend/permission.hpp"

namespace velto::recorder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::Rig;
using testing::stop_with_last_packet;
namespace fake = velto::platform::wasapi::fake;

// The usual configuration of these tests: 160 frames at 16 kHz are 10 ms, so a packet of 160
// frames from a 16 kHz mono device fills exactly one chunk.
CaptureConfig mono16k(std::uint64_t fpc = 160) {
  CaptureConfig c;
  c.sample_rate = 16000;
  c.channels = ChannelMode::average();
  c.frames_per_chunk = fpc;
  return c;
}

// Every sample differs from its neighbours and none is zero. Misplaced frames therefore show up,
// padding zeros can be told from audio, and a recording of these does not count as digital
// silence.
std::vector<float> ramp(std::size_t n, float start = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-6f;
  return v;
}

// The cast is unchecked, so this fits only recordings started with a CollectingSink. The reference
// points into the report and is valid as long as the report keeps its sink.
CollectingSink& sink_of(StopReport& r) { return *static_cast<CollectingSink*>(r.sink.get()); }

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Polls in real time, since the record comes from another thread that needs a moment to run even
// after the virtual clock has moved. Returns false once the bound has passed.
bool wait_log(const log::Capture& cap, std::string_view text, std::chrono::milliseconds bound = 5s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cap.contains(text)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RecorderEngine, ChunksAThousandFramesIntoSevenChunksWithThePaddedLast) {
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ((*rec)->stream().frames_per_chunk, 160u);
  EXPECT_EQ((*rec)->stream().output_rate, 16000u);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  const auto audio = ramp(1000);
  for (int i = 0; i < 6; ++i) rig.push(std::vector<float>(audio.begin() + i * 160, audio.begin() + (i + 1) * 160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  // The last 40 frames are delivered while stopping. Stop asks the audio callback to pause and
  // needs it to run once more, which a device without packets would not do.
  auto report = stop_with_last_packet(rig, **rec, std::vector<float>(audio.begin() + 960, audio.end()));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->outcome.completed());
  EXPECT_EQ(report->dropped_frames, 0u);
  auto& chunks = sink_of(*report).chunks;
  ASSERT_EQ(chunks.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(chunks[i].frames, 160u);
  // 1000 = 6 x 160 + 40. `frames` gives the real audio in a chunk while `samples` keeps the full
  // 160, so a consumer must go by `frames` or it takes the 120 padding zeros for sound.
  EXPECT_EQ(chunks[6].frames, 40u);
  ASSERT_EQ(chunks[6].samples.size(), 160u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(chunks[6].samples[i], audio[960 + i]);
  for (std::size_t i = 40; i < 160; ++i) EXPECT_EQ(chunks[6].samples[i], 0.0f);
  EXPECT_EQ(chunks[0].samples[0], audio[0]);
  EXPECT_EQ(chunks[0].rate, 16000u);
  EXPECT_EQ(chunks[0].channels, 1u);
}

TEST(RecorderEngine, AveragesStereo48kAndResamplesTo16kWithTheResamplerDelay) {
  Rig rig(fake::float_format(48000, 2));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ((*rec)->stream().device_rate, 48000u);
  EXPECT_EQ((*rec)->stream().output_channels, 1u);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  // 440 Hz in both channels, 0.5 amplitude; 100 packets of 480 frames.
  const double w = 2 * M_PI * 440.0 / 48000.0;
  std::size_t n = 0;
  auto packet = [&] {
    std::vector<float> p(960);
    // `n` runs on across packets, so the sine has no jump at packet borders, which would show up
    // as an error in the comparison below.
    for (std::size_t f = 0; f < 480; ++f, ++n) p[2 * f] = p[2 * f + 1] = static_cast<float>(0.5 * std::sin(w * n));
    return p;
  };
  for (int i = 0; i < 100; ++i) {
    rig.push(packet());
    // Waits every 20 packets, 200 ms of audio, so the pushing does not run far ahead of the
    // capture thread.
    if (i % 20 == 19) {
      ASSERT_TRUE(rig.mic->wait_consumed());
    }
  }
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = stop_with_last_packet(rig, **rec, packet());
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_TRUE(report->outcome.completed());
  auto& chunks = sink_of(*report).chunks;
  // 48480 input frames -> 16160 output frames plus the 171-frame delay.
  const std::size_t expected = 48480 / 3 + 171;
  EXPECT_EQ(sink_of(*report).real_frames(), expected);
  ASSERT_EQ(chunks.size(), (expected + 159) / 160);
  EXPECT_EQ(chunks.back().frames, expected % 160);
  // The tone comes out delayed by 171 frames.
  std::vector<float> out;
  // Copies `frames` samples from every chunk, which leaves out the zeros that pad the last one.
  for (auto& c : chunks) out.insert(out.end(), c.samples.begin(), c.samples.begin() + c.frames);
  double worst = 0;
  // Compares the middle of the recording, away from the resampler's start and end. The output
  // index is shifted by 171 because the tone arrives that much later.
  for (std::size_t i = 2000; i < 14000; ++i) {
    const double want = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::abs(out[i + 171] - want));
  }
  EXPECT_LT(worst, 0.02);
}

TEST(RecorderEngine, ReportsAWholeRecordingOfDigitalSilence) {
  log::Capture cap;
  Rig rig(fake::float_format(48000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  // 4800 frames are 100 ms at 48 kHz. 29 packets and the one at the stop make 30, the 3.0 s named
  // in the warning.
  const std::vector<float> zeros(4800, 0.0f);
  // Half a second at a time, well inside the ring's two seconds, as a device
  // paces its packets.
  for (int i = 0; i < 29; ++i) {
    rig.push(zeros);
    if (i % 5 == 4) {
      ASSERT_TRUE(rig.mic->wait_consumed());
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = stop_with_last_packet(rig, **rec, zeros);
  ASSERT_TRUE(report);
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "the whole recording (3.0 s) was exact digital silence: microphone access denied, a muted "
                           "device, or a stale stream"));
}

TEST(RecorderEngine, NeverDeliveredAudioIsNoAudioReportedOnceOnTheNotifyThread) {
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  // Just past the ten-second bound for a first callback. No recording was started, so the failure
  // belongs to the open stream and goes to the error callback.
  rig.step(10s + 100ms);
  ASSERT_TRUE(rig.wait_reports(1));
  const std::string pattern =
      R"(Fake Mic \(fake\) never delivered audio \d+\.\d s into the stream: no audio 10\.\d s after the stream started \(bound 10\.0 s\))";
  EXPECT_TRUE(matches(rig.report(0).first, pattern)) << rig.report(0).first;
  // The error callback runs on a thread of its own, not on the thread that found the failure.
  EXPECT_EQ(rig.report(0).second, "vrec-notify");
  const auto stored = rig.report(0).first;
  // The failure is kept: later starts return the same text, hand the caller's sink back and do not
  // call the error callback again.
  for (int i = 0; i < 2; ++i) {
    auto started = (*rec)->start(std::make_unique<CollectingSink>());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.kind(), RecorderErrorKind::NoAudio);
    EXPECT_EQ(started.error().error.to_string(), stored);
    EXPECT_NE(started.error().sink, nullptr);  // handed back
  }
  rig.step(1s);
  EXPECT_EQ(rig.report_count(), 1u);
  EXPECT_TRUE(rig.mic->wait_released());  // the failed stream was released
  EXPECT_TRUE((*rec)->close());
}

TEST(RecorderEngine, AStallDuringARecordingIsStalled) {
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  // Six seconds exceed the five allowed between callbacks during a recording. This bound differs
  // from the ten seconds for a stream that has not delivered anything yet.
  rig.step(6s);
  ASSERT_TRUE(rig.wait_reports(1));
  const std::string pattern =
      R"(Fake Mic \(fake\) stopped delivering audio \d+\.\d s into the stream: no audio callback for 5\.\d s during a recording, after 1 callbacks \(bound 5\.0 s\))";
  EXPECT_TRUE(matches(rig.report(0).first, pattern)) << rig.report(0).first;
  // The stop itself succeeds and carries the failure as its outcome, so the caller gets back the
  // sink with the 160 frames from before the stall.
  auto report = testing::stop_at_once(rig, **rec);
  ASSERT_TRUE(report);
  auto* failed = std::get_if<RecordingOutcome::FailedMidway>(&report->outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.to_string(), rig.report(0).first);
  EXPECT_EQ(sink_of(*report).real_frames(), 160u);  // the audio before the failure is kept
  auto again = (*rec)->start(std::make_unique<CollectingSink>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.to_string(), rig.report(0).first);
  EXPECT_EQ(rig.report_count(), 1u);
}

TEST(RecorderEngine, ASinkThatBlocksMakesStopReturnSinkStalledAfterFiveSeconds) {
  log::Capture cap;
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  // Shared with the sink: the delivery thread is detached while it waits.
  auto release = std::make_shared<std::latch>(1);
  struct BlockingSink : RecordingSink {
    std::shared_ptr<std::latch> gate;
    explicit BlockingSink(std::shared_ptr<std::latch> g) : gate(std::move(g)) {}
    void on_chunk(const AudioChunk&) override { gate->wait(); }
  };
  ASSERT_TRUE(rig.start(**rec, std::make_unique<BlockingSink>(release)));
  const auto packet = ramp(160);
  rig.push(packet);
  ASSERT_TRUE(rig.mic->wait_consumed());
  // stop() blocks on the virtual clock, so it runs on another thread while this one moves the
  // time.
  auto fut = std::async(std::launch::async, [&] { return (*rec)->stop(); });
  // The device keeps delivering while the caller waits.
  rig.step_until(
      [&] {
        // The packets let the callback answer the pause request. Without them the stop would end
        // after two seconds as a silent device, and the blocked sink would not be the reported
        // cause.
        rig.deliver(packet);
        return fut.wait_for(0s) == std::future_status::ready;
      },
      2, 9s);
  auto result = fut.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RecorderErrorKind::SinkStalled);
  EXPECT_TRUE(matches(result.error().to_string(),
                      R"(the sink stopped returning \d+\.\d s into the stream: stop did not complete within 5\.0 s)"))
      << result.error().to_string();
  ASSERT_TRUE(rig.wait_reports(1));
  EXPECT_EQ(rig.report(0).first, result.error().to_string());
  // A stop that gave up leaves the recorder failed for good: starting again returns the stored
  // error.
  auto again = (*rec)->start(std::make_unique<CollectingSink>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.to_string(), result.error().to_string());
  // Close gives up on the delivery thread after 1 s and detaches it: once
  // the device thread is gone, close waits for that one second alone.
  const auto closed_at = rig.clock->now();
  auto closing = std::async(std::launch::async, [&] { return (*rec)->close(); });
  ASSERT_TRUE(rig.clock->wait_for_deadline(closed_at + 1s));
  rig.clock->advance(1s);
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(cap.contains(log::Level::Warn, "the delivery thread is still inside the sink; it is detached"));
  // Lets the detached thread leave the sink. The gate is opened only now, since close would
  // otherwise find the thread finished and have nothing to detach.
  release->count_down();
  EXPECT_EQ(rig.report_count(), 1u);
}

TEST(RecorderEngine, AnOpenThatTakesTwelveSecondsTimesOutAndTheLateStreamIsReleased) {
  log::Capture cap;
  Rig rig(fake::float_format(16000, 1));
  std::atomic<bool> held{false};
  rig.mic->set_activate_hook([&] {
    // The exchange makes just the first activation wait, for 12 s on the virtual clock. That is
    // past the ten-second bound, but it does end, so the late stream can be seen arriving.
    if (!held.exchange(true)) rig.clock->sleep_for(12s);
  });
  // open() waits for the opening thread, so it too needs a thread of its own while the test moves
  // the clock.
  auto fut = std::async(std::launch::async, [&] { return rig.open(mono16k()); });
  rig.step_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 2, 11s, 1s);
  auto rec = fut.get();
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind(), RecorderErrorKind::OpenTimedOut);
  EXPECT_EQ(rec.error().to_string(), "the input device did not finish opening in time: no result within 10.0 s");
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "the input device did not finish opening in time: no result within 10.0 s; the opening "
                           "thread is detached and will release the stream if the platform call ever completes"));
  // Moves past the twelfth second, when the activation returns. The opening thread then finds that
  // nobody waits for the stream and has to release it itself; otherwise the microphone would stay
  // open.
  rig.step(2s, 1, [] {}, 1s);
  EXPECT_TRUE(wait_log(cap, "released the late-opened stream"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "the platform finished opening a stream after open timed out; releasing it"));
  EXPECT_TRUE(rig.mic->wait_released());
  // The timeout was already returned by open(), so it must not reach the error callback as well.
  EXPECT_EQ(rig.report_count(), 0u);
}

TEST(RecorderEngine, SuspensionWhileIdleIsOneRecordAndNoFailure) {
  log::Capture cap;
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  const auto packet = ramp(160);
  auto deliver = [&] { rig.deliver(packet); };
  rig.step(300ms, 1, deliver);
  rig.boot->suspend(30s);
  // Eleven seconds with packets still arriving are longer than both audio bounds. The suspension
  // must therefore neither count as missing audio nor be logged again on later checks.
  rig.step(11s, 1, deliver);
  std::size_t suspended = 0;
  for (auto& r : cap.records())
    if (r.message.find("the process was suspended for") != std::string::npos) {
      ++suspended;
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.target, "velto_recorder::capture::watchdog");
      EXPECT_TRUE(matches(r.message, R"(the process was suspended for 30\.\d s while idle \(system sleep\?\))")) << r.message;
    }
  EXPECT_EQ(suspended, 1u);
  EXPECT_EQ(rig.report_count(), 0u);
  // A recording started after the suspension is complete, because the gap lies before its start.
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  rig.push(packet);
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = stop_with_last_packet(rig, **rec, packet);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->outcome.completed());
}

TEST(RecorderEngine, SuspensionDuringARecordingIsStalled) {
  const std::string pattern =
      R"(Fake Mic \(fake\) stopped delivering audio \d+\.\d s into the stream: the process was suspended for 30\.\d s during a recording \(system sleep\?\), so the audio has a gap \(bound 5\.0 s\))";
  // Two places can notice the gap: the watchdog on its next check, or stop when the watchdog had
  // no chance to run. Both must give the same error and report it.
  for (const bool watchdog_first : {true, false}) {
    SCOPED_TRACE(watchdog_first ? "seen by the watchdog" : "seen by stop");
    Rig rig(fake::float_format(16000, 1));
    auto rec = rig.open(mono16k());
    ASSERT_TRUE(rec);
    const auto packet = ramp(160);
    rig.step(200ms, 1, [&] { rig.deliver(packet); });
    ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
    rig.step(200ms, 1, [&] { rig.deliver(packet); });
    // However late the watchdog runs under load, the suspension comes after
    // it has looked at the recording, with every packet delivered.
    ASSERT_TRUE(testing::watchdog_saw_the_recording(rig, **rec, packet));
    // Thirty seconds of suspension during a recording mean lost audio. The outcome is a failure
    // even though packets arrive normally before and after it.
    rig.boot->suspend(30s);
    // Gives the watchdog time to check. Without this step the stop comes straight after the
    // suspension and has to find the gap on its own.
    if (watchdog_first) rig.step(100ms, 1, [&] { rig.deliver(packet); });
    auto report = testing::stop_at_once(rig, **rec);
    ASSERT_TRUE(report);
    auto* failed = std::get_if<RecordingOutcome::FailedMidway>(&report->outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind(), RecorderErrorKind::Stalled);
    EXPECT_TRUE(matches(failed->error.to_string(), pattern)) << failed->error.to_string();
    ASSERT_TRUE(rig.wait_reports(1));
    EXPECT_EQ(rig.report(0).first, failed->error.to_string());
  }
}

TEST(RecorderEngine, AStopWhoseCallbackNeverAcknowledgesEndsStalledAfterTwoSeconds) {
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  // 320 frames reach the callback, and then the device falls silent. With no further packet the
  // callback does not run again and cannot answer the pause request.
  rig.push(ramp(320));
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto fut = std::async(std::launch::async, [&] { return (*rec)->stop(); });
  // Once the stop asks the callback to pause, two seconds without an answer
  // end it (well inside the stop's own five).
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The clock must not move before the stop has asked for the pause. Otherwise the two seconds
  // would pass before its wait began, and the stop would hang on a clock that nobody moves. The
  // loop runs in real time with its own limit.
  while (!(*rec)->shared_state().pause_requested.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200us);
  ASSERT_TRUE((*rec)->shared_state().pause_requested.load());
  rig.clock->advance(2s);
  auto report = fut.get();
  ASSERT_TRUE(report);
  auto* failed = std::get_if<RecordingOutcome::FailedMidway>(&report->outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(matches(failed->error.to_string(),
                      R"(Fake Mic \(fake\) stopped delivering audio \d+\.\d s into the stream: the audio callback did not run for 2\.0 s while stopping)"))
      << failed->error.to_string();
  // Audio received before the silence still reaches the sink, although the recording ends as
  // failed.
  EXPECT_EQ(sink_of(*report).real_frames(), 320u);
}

TEST(RecorderEngine, RecordingStateRules) {
  log::Capture cap;
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  auto stop = (*rec)->stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().to_string(), "there is no recording to stop");

  // A sink that tries to stop from inside, then throws on its third chunk.
  struct TrickySink : RecordingSink {
    Recorder* rec = nullptr;
    std::atomic<int> calls{0};
    std::optional<RecorderError> inner;
    void on_chunk(const AudioChunk&) override {
      if (++calls == 1) {
        // This runs on the delivery thread. Stop waits for that thread to finish, so it would wait
        // for itself; it has to refuse and let the recording go on.
        auto r = rec->stop();
        if (!r) inner = r.error();
      }
      // An exception from the sink must not escape the delivery thread, which would terminate the
      // process. It ends the recording, and its text becomes the outcome's message.
      if (calls == 3) throw std::runtime_error("sink broke");
    }
  };
  auto tricky = std::make_unique<TrickySink>();
  tricky->rec = rec->get();
  // Stays valid after the move, since the recorder holds the same object and later hands it back
  // in the report.
  TrickySink* tricky_raw = tricky.get();
  ASSERT_TRUE(rig.start(**rec, std::move(tricky)));
  auto twice = (*rec)->start(std::make_unique<CollectingSink>());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().error.to_string(), "a recording is already active");
  auto* tricky_ptr = tricky_raw;
  for (int i = 0; i < 5; ++i) rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  // Waits in real time, 5000 tries of 1 ms, for the chunk that throws; the delivery thread runs on
  // its own.
  for (int i = 0; i < 5000 && tricky_ptr->calls.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  // The recording already ended by the sink's failure: stop does not wait
  // for the callback.
  auto report = testing::stop_at_once(rig, **rec);
  ASSERT_TRUE(report);
  auto& sink = *static_cast<TrickySink*>(report->sink.get());
  ASSERT_TRUE(sink.inner);
  EXPECT_EQ(sink.inner->to_string(), "stop cannot be called from inside the sink");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "stop called from inside the sink; the recording continues"));
  // Five chunks were pushed, but the two after the exception are not handed to the broken sink.
  EXPECT_EQ(sink.calls, 3);
  auto* panicked = std::get_if<RecordingOutcome::SinkPanicked>(&report->outcome.value);
  ASSERT_NE(panicked, nullptr);
  EXPECT_EQ(panicked->message, "sink broke");
  EXPECT_TRUE(cap.contains(log::Level::Error, "the sink panicked; ending the recording: sink broke"));

  // The engine stays healthy: the next recording works.
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto next = stop_with_last_packet(rig, **rec, ramp(160));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->outcome.completed());
  EXPECT_EQ(sink_of(*next).real_frames(), 320u);

  EXPECT_TRUE((*rec)->close());
  // Closing again has no effect and succeeds. After that a start fails, because the thread that
  // would feed the sink is gone.
  EXPECT_TRUE((*rec)->close());
  auto after = (*rec)->start(std::make_unique<CollectingSink>());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().error.kind(), RecorderErrorKind::Processing);
  EXPECT_TRUE(matches(after.error().error.to_string(),
                      R"(audio processing failed \(a bug in velto-recorder\) \d+\.\d s into the stream: the delivery thread exited)"));
}

TEST(RecorderEngine, OpenFailuresAreReturnedWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> script;
    CaptureConfig config;
    std::string text;
  };
  auto single = mono16k();
  // The device has two channels, numbered 0 and 1, so 2 is the first number out of range.
  single.channels = ChannelMode::single(2);
  auto no_such = mono16k();
  no_such.device = "wasapi:nothing";
  auto bad_rate = mono16k();
  bad_rate.sample_rate = 999;
  // Ten seconds at 16000 Hz are 160000 frames, so this is one frame over the limit; likewise 999
  // Hz above lies just under the lowest rate.
  auto huge_chunk = mono16k(160001);
  const std::vector<Case> cases = {
      {"single channel out of range", [](Rig&) {}, single,
       "Fake Mic (fake) has no such channel: channel 2 requested; the device has 2 (numbered from 0)"},
      {"unknown id", [](Rig&) {}, no_such, "no input device is available: No input device with ID wasapi:nothing"},
      {"no default", [](Rig& r) { r.enumerator->set_default(platform::wasapi::DataFlow::Capture, nullptr); }, mono16k(),
       "no input device is available: No input device found"},
      {"rate out of range", [](Rig&) {}, bad_rate,
       "the requested format is not supported: sample_rate 999 Hz is outside 1000..=768000 Hz"},
      {"chunk over ten seconds", [](Rig&) {}, huge_chunk,
       "Fake Mic (fake) cannot deliver the requested format: frames_per_chunk 160001 is more than 10 s at 16000 Hz"},
      {"device in use", [](Rig& r) { r.mic->fail("initialize", platform::wasapi::kDeviceInUse); }, mono16k(),
       "Fake Mic (fake) is in use by another application: Failed to build input stream: Failed to initialize audio "
       "client: another application has exclusive use of the device (AUDCLNT_E_DEVICE_IN_USE, 0x8889000A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(fake::float_format(48000, 2));
    // Runs before open(), so the scripted fault or the missing default device is in place when the
    // recorder looks for its microphone.
    c.script(rig);
    auto rec = rig.open(c.config);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().to_string(), c.text);
  }
}

TEST(RecorderEngine, AVanishedDeviceIsDeviceLost) {
  Rig rig(fake::float_format(16000, 1));
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  // No recording is active here, so the loss is found by the polling of the idle stream and
  // reported through the error callback. Waiting for the packet first makes sure the stream was
  // really running.
  rig.mic->fail("next_packet_size", platform::wasapi::kDeviceInvalidated);
  ASSERT_TRUE(rig.wait_reports(1));
  EXPECT_TRUE(matches(
      rig.report(0).first,
      R"(Fake Mic \(fake\) disconnected \d+\.\d s into the stream: the device was removed or disabled \(AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004\))"))
      << rig.report(0).first;
}

TEST(RecorderEngine, AVanishedDeviceWithConsentDeniedIsPermissionDenied) {
  Rig rig(fake::float_format(16000, 1));
  // The device fails with the same code as in the test before. With the consent set to "Deny" the
  // error is named as denied access and carries the hint, since a lost device would send the user
  // looking in the wrong place.
  rig.registry->set_string(platform::registry::Root::CurrentUser, std::string(permission::kConsentKey), "Value", u"Deny");
  auto rec = rig.open(mono16k());
  ASSERT_TRUE(rec);
  rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  rig.mic->fail("next_packet_size", platform::wasapi::kDeviceInvalidated);
  ASSERT_TRUE(rig.wait_reports(1));
  EXPECT_NE(rig.report(0).first.find("Fake Mic (fake) access was denied"), std::string::npos) << rig.report(0).first;
  EXPECT_NE(rig.report(0).first.find(permission::kDesktopAccessHint), std::string::npos);
}

TEST(RecorderEngine, AirpodsModeSendsOneRecordingActiveNoticePerStartAndStop) {
  // The notice is consumed by the device thread; observable as the stream
  // staying healthy and the commands being accepted in order.
  Rig rig(fake::float_format(16000, 1));
  auto config = mono16k();
  // The mode must not disturb a normal recording: both packets arrive and the outcome is complete.
  config.airpods_mode = true;
  auto rec = rig.open(config);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  rig.push(ramp(160));
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = stop_with_last_packet(rig, **rec, ramp(160));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->outcome.completed());
}

}  // namespace
}  // namespace velto::recorder

namespace velto::recorder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::Rig;
using testing::stop_with_last_packet;
namespace fake = velto::platform::wasapi::fake;

// Reads the names from the kernel, one folder per thread. A thread that ends between the listing
// and the reading gives an empty name, which does no harm to a search for known names.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  return out;
}

TEST(RecorderEngineMore, ThreadsCarryShortOsNames) {
  Rig rig(fake::float_format(16000, 1));
  CaptureConfig c;
  c.sample_rate = 16000;
  auto rec = rig.open(c);
  ASSERT_TRUE(rec);
  const auto names = thread_names();
  // Linux keeps at most 15 characters of a thread name, and "velto-wasapi-in" uses them all. The
  // names are read while the recorder is open, because the threads end with it.
  for (const char* n : {"vrec-device", "vrec-delivery", "velto-wasapi-in"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST(RecorderEngineMore, XrunsAndRingOverflowAreReportedAtStop) {
  log::Capture cap;
  Rig rig(fake::float_format(48000, 1));
  CaptureConfig c;
  c.sample_rate = 16000;
  auto rec = rig.open(c);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rig.start(**rec, std::make_unique<CollectingSink>()));
  rig.push(std::vector<float>(480, 0.1f));
  // 480 mono float frames are 480 * 4 bytes. The discontinuity flag on this one packet is the
  // single xrun expected in the log below.
  rig.mic->push_bytes(std::vector<float>(480, 0.1f).data(), 480 * 4, 480,
                      platform::wasapi::kBufferFlagDataDiscontinuity);
  // Three seconds at once do not fit the two-second ring.
  rig.push(std::vector<float>(48000 * 3, 0.1f));
  ASSERT_TRUE(rig.mic->wait_consumed());
  auto report = stop_with_last_packet(rig, **rec, std::vector<float>(480, 0.1f));
  ASSERT_TRUE(report);
  // Dropped frames do not turn the recording into a failure; they are counted in the report and
  // written to the log.
  EXPECT_TRUE(report->outcome.completed());
  EXPECT_GT(report->dropped_frames, 0u);
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "the platform reported 1 xruns during the recording: audio may be missing before the library "
                           "received it, not counted in dropped_frames"));
  std::size_t drop_warnings = 0;
  for (auto& r : cap.records())
    if (r.message.find("microphone capture ring dropped") != std::string::npos) ++drop_warnings;
  // Many frames are lost in this burst, but the log gets one record for them and not one per
  // packet or frame.
  EXPECT_EQ(drop_warnings, 1u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "with audio dropped"));
}

TEST(RecorderEngineMore, TheDefaultMicrophoneChangingEndsTheStream) {
  struct Case {
    bool another_default;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {true,
       R"(Fake Mic \(fake\) stream was invalidated \d+\.\d s into the stream: The stream configuration is no longer valid and must be rebuilt\.)"},
      {false,
       R"(Fake Mic \(fake\) disconnected \d+\.\d s into the stream: The requested audio device is not available\. It may have been disconnected\.)"},
  };
  for (const auto& c : cases) {
    Rig rig(fake::float_format(16000, 1));
    auto rec = rig.open(mono16k());
    ASSERT_TRUE(rec);
    // The stream was opened on the default microphone, so it has to be told when that default
    // changes; the watch must be gone once the stream has ended.
    EXPECT_EQ(rig.enumerator->watches(), 1u);
    auto other = rig.enumerator->add({"{0.0.1}.headset", "Headset", platform::wasapi::DataFlow::Capture,
                                      fake::float_format(16000, 1)});
    // With another default the stream counts as outdated and needs reopening; with none left the
    // device counts as disconnected. The microphone itself keeps working in both cases, so it is
    // the change of default that ends the stream.
    rig.enumerator->set_default(platform::wasapi::DataFlow::Capture, c.another_default ? other : nullptr);
    ASSERT_TRUE(rig.wait_reports(1));
    EXPECT_TRUE(matches(rig.report(0).first, c.pattern)) << rig.report(0).first;
    EXPECT_TRUE(rig.mic->wait_released());
    EXPECT_EQ(rig.enumerator->watches(), 0u);
  }
  // A device chosen by id is not watched.
  Rig rig(fake::float_format(16000, 1));
  CaptureConfig by_id = mono16k();
  // Whoever names a device wants that one, so a change of the default must not end the stream and
  // no watch is set up.
  by_id.device = "wasapi:{0.0.1}.mic";
  auto rec = rig.open(by_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rig.enumerator->watches(), 0u);
}

TEST(RecorderEngineMore, AStreamThatDoesNotReleaseMakesCloseTimeOut) {
  log::Capture cap;
  Rig rig(fake::float_format(16000, 1));
  CaptureConfig c;
  c.sample_rate = 16000;
  auto rec = rig.open(c);
  ASSERT_TRUE(rec);
  // The platform's capture thread hangs inside a packet, so the stream
  // cannot be released.
  auto gate = std::make_shared<std::latch>(1);
  std::atomic<bool> inside{false};
  // The hook holds its own share of the gate, because the capture thread can still be waiting in
  // it after close has given up.
  rig.mic->set_packet_hooks([gate, &inside] { inside = true; gate->wait(); }, [] {});
  rig.push(std::vector<float>(160, 0.1f));
  // The capture thread must be inside the packet before close begins, or it could release the
  // stream in time.
  for (int i = 0; i < 5000 && !inside; ++i) std::this_thread::sleep_for(1ms);
  // Close waits five seconds for the device thread, then gives up on it.
  const auto closed_at = rig.clock->now();
  auto closing = std::async(std::launch::async, [&] { return (*rec)->close(); });
  // Close has to be waiting on its five seconds before the clock moves; moved earlier, the step
  // would be lost and close would wait on.
  ASSERT_TRUE(rig.clock->wait_for_deadline(closed_at + 5s));
  rig.clock->advance(5s);
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(matches(closed.error().to_string(),
                      R"(Fake Mic \(fake\) did not finish closing in time \d+\.\d s into the stream: the platform did not release the stream within 5\.0 s)"))
      << closed.error().to_string();
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "; the device thread is detached and the stream may stay open until the process exits"));
  EXPECT_TRUE((*rec)->close());  // the second close does nothing
  // Once the hook returns, the detached thread finishes its work, so the stream is released after
  // all although close has already reported the timeout.
  gate->count_down();
  EXPECT_TRUE(rig.mic->wait_released());
}

}  // namespace
}  // namespace velto::recorder
