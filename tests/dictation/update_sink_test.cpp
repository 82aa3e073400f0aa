// The live-stream update sink, on a virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/live_hooks.hpp"
#include "live_streaming/live.hpp"
#include "logging/log.hpp"
#include "support/threads.hpp"

namespace ls = velto::live_streaming;
namespace es = velto::engine_supervisor;
using velto::log::Capture;

namespace {
// Drives `on_stream_fed` directly, without a streamer or worker thread, so every effect has
// happened when `fed` returns. The hook's lambda captures `this`, so a `Sink` must stay where it
// was constructed.
struct Sink {
  std::shared_ptr<velto::utils::VirtualClock> clock = std::make_shared<velto::utils::VirtualClock>();
  std::vector<std::string> events;
  ls::LiveHooks hooks = velto::actions::testing::quiet_live_hooks(
      "model", [this](std::string_view e, const std::string& p) { events.push_back(std::string(e) + " " + p); });
  ls::StreamPlan plan;
  ls::StreamStats stats;
  Sink() {
    hooks.clock = clock;
    // Starts the logging interval at the virtual clock's present time, so that the first
    // performance line is due a full interval after construction.
    stats.last_progress_log = clock->now();
  }
  void fed(std::optional<velto::engine::StreamText> text, int revision) {
    es::StreamFed f;
    f.text = std::move(text);
    f.took = std::chrono::milliseconds(10);
    f.update.revision = revision;
    // Derived from the revision so that one argument sets both: revision 4 gives 400 ms.
    f.update.input_received_ms = revision * 100;
    ls::on_stream_fed(hooks, plan, stats, f);
  }
};

// `rfind` with position 0 matches only at the start of the message, and each match adds 1 to the
// count.
int perf_lines(const Capture& cap) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.message.rfind("Live preview perf: ", 0) == 0;
  return n;
}
}  // namespace

TEST(UpdateSink, AnUpdateWithoutTextOnlyUpdatesTheStatistics) {
  Sink s;
  // No text means no event, yet the revision, input time and compute time of the update must still
  // reach the statistics.
  s.fed(std::nullopt, 4);
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(s.stats.updates_emitted, 0u);
  EXPECT_EQ(s.stats.revision, 4);
  EXPECT_EQ(s.stats.input_received_ms, 400);
  EXPECT_EQ(s.stats.compute, std::chrono::milliseconds(10));
}

TEST(UpdateSink, TextIsConvertedAndEmittedInOrder) {
  Sink s;
  // Each part gets its own marks, so swapped arguments or results would show. The quotation marks
  // around the tentative part also prove that the payload is escaped as JSON.
  s.plan.convert = [](std::string_view c, std::string_view t) {
    return std::pair<std::string, std::string>{"<" + std::string(c) + ">", "\"" + std::string(t) + "\""};
  };
  // The fields are full, committed and tentative text. Here the tentative part is empty, so the
  // converter returns just two quotation marks, which appear escaped in the first expected event.
  s.fed(velto::engine::StreamText{"a", "a", ""}, 1);
  s.fed(velto::engine::StreamText{"ab", "a", "b"}, 2);
  EXPECT_EQ(s.events, (std::vector<std::string>{R"(stream-text-event {"committed":"<a>","tentative":"\"\""})",
                                                R"(stream-text-event {"committed":"<a>","tentative":"\"b\""})"}));
  EXPECT_EQ(s.stats.updates_emitted, 2u);
}

TEST(UpdateSink, AtMostOnePerformanceLinePerFiveSeconds) {
  Sink s;
  Capture cap;
  // Twelve updates, one virtual second apart. The line at 5 s restarts the interval, the next
  // comes at 10 s, and the last two updates fall only 1 s and 2 s after it.
  for (int i = 1; i <= 12; ++i) {
    s.clock->advance(std::chrono::seconds(1));
    s.fed(std::nullopt, i);
  }
  // Lines at 5 s and 10 s.
  EXPECT_EQ(perf_lines(cap), 2);
}

namespace {
// An engine whose loaded model neither streams nor takes long audio itself.
struct BatchOnlyEngine final : ls::StreamEngine {
  std::optional<velto::engine::LoadedInfo> loaded_info() override {
    velto::engine::LoadedInfo i;
    i.arch = "batch";
    i.capabilities.supports_streaming = false;
    i.supports_long_form = false;
    return i;
  }
  // A recognisable value: the long-form hook below checks that this same epoch is handed to the
  // run.
  std::uint64_t cancel_epoch() override { return 7; }
  std::expected<es::StreamHandle, es::EngineFailure> begin_stream(std::uint64_t, velto::engine::RunOptions,
                                                                  velto::engine::StreamOptions,
                                                                  es::StreamCallback) override {
    return std::unexpected(es::EngineFailure::failed("not streaming"));
  }
  std::expected<es::StreamFinal, es::StreamFinalizeError> request_stream(es::StreamHandle, bool) override {
    return std::unexpected(es::StreamFinalizeError::Failed);
  }
};

// Stands in for the chunk decoder. It counts samples and decodes nothing, which lets the tests
// control what the streamer compares: samples received, chunks decoded early and the outcome of
// `finish`.
struct CountingRun final : ls::LongFormRun {
  std::size_t got = 0;
  std::optional<es::EngineFailure> fail;
  void push(std::vector<float> s) override { got += s.size(); }
  bool failed() const override { return false; }
  std::size_t received() const override { return got; }
  // With the total of 2 set in `finish`, this gives the "1 of 2 chunks" log line.
  std::size_t decoded() const override { return 1; }
  std::expected<ls::LiveResult, es::EngineFailure> finish(std::size_t* total) override {
    // A failing run returns before it writes `total` or produces any text.
    if (fail) return std::unexpected(*fail);
    *total = 2;
    ls::LiveResult r;
    r.text = "chunked text";
    return r;
  }
};

// Builds a streamer over the batch-only engine, so that long-form chunking is the only live path
// it can take. `fail`, when set, becomes the result of the run's `finish`.
std::shared_ptr<ls::LiveStreamer> chunking_streamer(bool chunking, std::optional<es::EngineFailure> fail = {}) {
  ls::LiveHooks h = velto::actions::testing::quiet_live_hooks("batch-model", {});
  h.long_form_chunking = [chunking] { return chunking; };
  h.long_form = [fail](const velto::engine::LoadedInfo&, std::uint64_t cancel) -> std::unique_ptr<ls::LongFormRun> {
    EXPECT_EQ(cancel, 7u);
    auto r = std::make_unique<CountingRun>();
    r->fail = fail;
    return r;
  };
  return ls::LiveStreamer::create(std::make_shared<BatchOnlyEngine>(), h);
}

// Pushes silent blocks of 1600 samples; the tests match or miss the length given to `finish` by
// the number of blocks.
void feed(ls::LiveStreamer& live, int blocks) {
  std::vector<float> block(1600, 0.0f);
  for (int i = 0; i < blocks; ++i) live.feed().push_samples(block.data(), block.size());
}
}  // namespace

TEST(LongFormWhileRecording, ChunksDecodedWhileRecordingAreTheResult) {
  Capture cap;
  auto live = chunking_streamer(true);
  live->start_stream();
  feed(*live, 3);
  // Three blocks of 1600 make exactly the 4800 samples of the recording, so the chunked text
  // covers all of it and can be used as the raw result.
  auto reply = live->finish(4800);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, ls::LiveReply::Kind::Raw);
  EXPECT_EQ(reply->raw.text, "chunked text");
  EXPECT_TRUE(cap.contains("Live long-form chunking started (model 'batch-model')"));
  EXPECT_TRUE(cap.contains("1 of 2 chunks were decoded while recording"));
  EXPECT_TRUE(live->wait_idle(std::chrono::seconds(10)));
}

TEST(LongFormWhileRecording, MissedSamplesGoToBatch) {
  Capture cap;
  auto live = chunking_streamer(true);
  live->start_stream();
  feed(*live, 2);
  // Only 3200 of 4800 samples were fed. The run itself would succeed, but its text would lack the
  // rest of the recording, so the live result is refused.
  auto reply = live->finish(4800);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, ls::LiveReply::Kind::NoLiveResult);
  EXPECT_TRUE(cap.contains("Live chunks saw 3200 of the recording's 4800 samples; transcribing it in batch"));
}

TEST(LongFormWhileRecording, ACancelledRunFailsWithoutBatchAndOtherFailuresFallBack) {
  {
    // A cancelled run must not be retried in batch, since that would transcribe what the user gave
    // up; hence `Failed` and not `NoLiveResult`. The scope ends this streamer before the log
    // capture for the second case begins.
    auto live = chunking_streamer(true, es::EngineFailure::cancel());
    live->start_stream();
    feed(*live, 1);
    auto reply = live->finish(1600);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, ls::LiveReply::Kind::Failed);
    EXPECT_TRUE(reply->failure.cancelled);
  }
  Capture cap;
  // The sample counts match here, so the fallback comes from the failure alone.
  auto live = chunking_streamer(true, es::EngineFailure::failed("worker crashed"));
  live->start_stream();
  feed(*live, 1);
  auto reply = live->finish(1600);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, ls::LiveReply::Kind::NoLiveResult);
  EXPECT_TRUE(cap.contains("Live chunks failed (worker crashed); transcribing in batch"));
}

TEST(LongFormWhileRecording, WithoutChunkingThereIsNoLiveStream) {
  Capture cap;
  auto live = chunking_streamer(false);
  live->start_stream();
  feed(*live, 1);
  // Either the worker has already emptied the feed or it answers the finish.
  auto reply = live->finish(1600);
  // An empty reply and `NoLiveResult` are both accepted, because which one arrives depends on
  // thread timing.
  EXPECT_TRUE(!reply || reply->kind == ls::LiveReply::Kind::NoLiveResult);
  // The worker must have ended before its records are counted, or a late one could be missed.
  EXPECT_TRUE(live->wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(cap.contains("Live long-form chunking started"));
  // Only the "Live preview: model" record was written.
  int n = 0;
  for (const auto& r : cap.records()) n += r.target.rfind("velto_app_lib::managers::transcription", 0) == 0;
  EXPECT_EQ(n, 1);
  // Cancelling when nothing runs only clears the began mark.
  live->cancel_stream();
  EXPECT_FALSE(live->stream_began());
}

TEST(LongFormWhileRecording, ABurstOfStreamsRunsEveryWorkerOnOneThread) {
  Capture cap;
  auto live = chunking_streamer(false);
  // Taken after the streamer exists, so only threads added by the starts count against the limit.
  const auto before = velto::test::thread_count();
  std::size_t most = before;
  for (int i = 0; i < 1000; ++i) {
    live->start_stream();
    feed(*live, 1);
    auto reply = live->finish(1600);
    EXPECT_TRUE(!reply || reply->kind == ls::LiveReply::Kind::NoLiveResult);
    // Waiting for idle in every round keeps the starts from overlapping, and the thread count is
    // then sampled with no stream running.
    ASSERT_TRUE(live->wait_idle(std::chrono::seconds(10)));
    most = std::max(most, velto::test::thread_count());
  }
  // Allows one thread beyond the baseline, however many streams have run. One new thread kept per
  // start would exceed this by the second round.
  EXPECT_LE(most, before + 1);
  // Every start ran its worker: none was lost.
  int workers = 0;
  for (const auto& r : cap.records()) workers += r.message.rfind("Live preview: model", 0) == 0;
  EXPECT_EQ(workers, 1000);
}
