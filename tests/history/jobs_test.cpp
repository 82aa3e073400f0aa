// The job queue with a scripted transcription: order and de-duplication,
// progress, cancelling, yielding to a dictation, failures with their notices
// and the file-job flag.
#include <cmath>

#include "commands/history/history.hpp"
#include "history/jobs_support.hpp"
#include "logging/log.hpp"

namespace velto::test {
namespace {

// The id of a recording made by entry_with_audio(level = id / 10).
int id_of(const std::vector<float>& s) { return static_cast<int>(std::lround(s.at(0) * 10.0f)); }

// The gate holds job 1 inside its transcription, so the later calls meet a known state: 1 running
// and 2 waiting. Retry 3 then overtakes 2, which gives the order 1, 3, 2.
TEST(TranscriptionJobs, RetriesGoFirstAndDuplicatesAreIgnored) {
  JobFixture f;
  Gate gate;
  // Filled on the thread that runs the jobs and read here only after the last job has finished, so
  // it needs no lock.
  std::vector<int> order;
  f.transcribe = [&](const std::vector<float>& s, tj::JobProgress&) -> tj::TranscribeOutcome {
    order.push_back(id_of(s));
    // Only the first job stops at the gate; jobs 3 and 2 run straight through once it is open.
    if (order.size() == 1) gate.pass();
    return tj::TranscribedFile{"text " + std::to_string(id_of(s)), std::nullopt};
  };
  // The level carries the id into the samples: entry 2 is filled with 0.2, and id_of turns that
  // back into 2. This relies on a fresh database giving out the ids 1, 2, 3 in order.
  for (int i = 1; i <= 3; ++i) f.entry_with_audio("e" + std::to_string(i) + ".wav", 1600, i / 10.0f);
  auto& jobs = f.start();
  f.events.clear();
  jobs.enqueue(1, false);
  jobs.enqueue(2, false);
  // Without this wait job 3 could be queued before job 1 was taken, and as a retry it would then
  // run first.
  ASSERT_TRUE(gate.wait_arrived(1));
  // The second argument marks a retry, which is taken before the waiting file jobs.
  jobs.enqueue(3, true);
  jobs.enqueue(2, true);   // waits in the file queue: ignored, not moved
  jobs.enqueue(1, false);  // running: ignored
  EXPECT_TRUE(f.file_job_active);
  gate.release();
  ASSERT_TRUE(f.wait_for_job_event(finished(2)));
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
  // Each id has exactly one queued event, so the two ignored calls left no trace here either.
  EXPECT_EQ(f.job_events(), (std::vector<std::string>{queued(1), queued(2), running(1, 0), queued(3), finished(1),
                                                      running(3, 0), finished(3), running(2, 0), finished(2)}));
  // Each text names the id read from its samples, so a result stored under another entry would
  // show.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(f.m().get_entry_by_id(i).value()->transcription_text, "text " + std::to_string(i));
  EXPECT_FALSE(f.file_job_active);
}

// Percentages are rounded down: 16000 of 48000 gives 33, 32000 gives 66, 32001 still gives 66 and
// sends nothing, and the second 48000 repeats 100 and sends nothing.
TEST(TranscriptionJobs, ProgressIsSentOnlyWhenThePercentageChanges) {
  JobFixture f;
  f.transcribe = [](const std::vector<float>& s, tj::JobProgress& p) -> tj::TranscribeOutcome {
    // The queue reports 0 percent by itself when a job starts, as the test above shows without any
    // progress call, so this call adds no second event.
    p.progress(0, s.size());
    for (std::uint64_t done : {16000, 32000, 32001, 48000, 48000}) {
      // A cancelled job returns its own error type, which keeps it apart from a failure, whose
      // error is a string.
      if (!p.should_continue()) return std::unexpected(tj::JobCancelled{});
      p.progress(done, s.size());
    }
    return tj::TranscribedFile{"words", history::LanguageChoice{std::string("en"), LanguageSource::Selected}};
  };
  auto id = f.entry_with_audio("a.wav", 48000);
  auto& jobs = f.start();
  f.events.clear();
  jobs.enqueue(id, false);
  ASSERT_TRUE(f.wait_for_job_event(finished(id)));
  EXPECT_EQ(f.job_events(), (std::vector<std::string>{queued(id), running(id, 0), running(id, 33), running(id, 66),
                                                      running(id, 100), finished(id)}));
  auto e = f.m().get_entry_by_id(id).value();
  EXPECT_EQ(e->transcription_text, "words");
  EXPECT_EQ(e->language_source, LanguageSource::Selected);
  // The history announced the new text before the job's end.
  EXPECT_EQ(f.events.payloads("history-update-payload").back().substr(0, 30), R"({"action":"updated","entry":{")");
  EXPECT_EQ(f.unloads, 1) << "the queue became idle with no dictation running";
}

// Job a is held at the gate while b waits behind it, so one test meets the running, the queued and
// the unknown case in a fixed order.
TEST(TranscriptionJobs, CancellingQueuedRunningAndUnknownJobs) {
  JobFixture f;
  Gate gate;
  // Starts as true so that the check at the end fails if the branch for a cancelled job is never
  // entered.
  std::atomic<bool> continued_after_cancel{true};
  f.transcribe = [&](const std::vector<float>& s, tj::JobProgress& p) -> tj::TranscribeOutcome {
    p.progress(0, s.size());
    // The job asks whether to go on only after the gate, and the gate opens only after the cancel,
    // so the answer it gets is certain.
    gate.pass();
    if (!p.should_continue()) {
      continued_after_cancel = false;
      p.progress(s.size(), s.size());  // ignored once cancelled
      return std::unexpected(tj::JobCancelled{});
    }
    // Reached only if the cancel went unnoticed; the check for an empty text below would then
    // fail.
    return tj::TranscribedFile{"not stored", std::nullopt};
  };
  auto a = f.entry_with_audio("a.wav", 1600);
  auto b = f.entry_with_audio("b.wav", 1600);
  auto& jobs = f.start();
  f.events.clear();
  jobs.enqueue(a, false);
  jobs.enqueue(b, false);
  ASSERT_TRUE(gate.wait_arrived(1));
  ASSERT_TRUE(commands::history::cancel_history_entry_transcription(jobs, 77));  // unknown: nothing
  // The event is checked on the next line without waiting, so cancel itself must have sent it
  // before returning.
  jobs.cancel(b);   // queued: finished at once
  EXPECT_EQ(f.job_events().back(), finished(b));
  // Job a stands at the gate and b is gone, so nothing else can add an event between the two
  // counts; a larger one could only come from the cancel.
  const auto before = f.job_events().size();
  jobs.cancel(a);  // running: reported when it stops
  EXPECT_EQ(f.job_events().size(), before);
  gate.release();
  ASSERT_TRUE(f.wait_for_job_event(finished(a)));
  EXPECT_FALSE(continued_after_cancel);
  // A cancelled job ends as finished, not as failed. Job b never ran and has no running event, and
  // the 100 percent sent by a after its cancel is absent.
  EXPECT_EQ(f.job_events(), (std::vector<std::string>{queued(a), queued(b), running(a, 0), finished(b), finished(a)}));
  EXPECT_EQ(f.m().get_entry_by_id(a).value()->transcription_text, "");
  // Cancelling raises no notice, and it does not dismiss those of earlier failures either, as a
  // success does.
  EXPECT_TRUE(f.notice_list().empty());
  EXPECT_EQ(f.dismissals, 0);
  EXPECT_FALSE(f.file_job_active);
}

// The unload depends on two conditions at the moment the last job ends: no other job is left, and
// no dictation is running. The three parts of the test break the first, then the second, then
// neither.
TEST(TranscriptionJobs, TheModelIsReleasedOnlyWhenTheQueueEmpties) {
  JobFixture f;
  Gate gate;
  f.transcribe = [&](const std::vector<float>&, tj::JobProgress&) -> tj::TranscribeOutcome {
    gate.pass();
    return tj::TranscribedFile{"t", std::nullopt};
  };
  auto a = f.entry_with_audio("a.wav", 1600);
  auto b = f.entry_with_audio("b.wav", 1600);
  auto& jobs = f.start();
  jobs.enqueue(a, false);
  jobs.enqueue(b, false);
  ASSERT_TRUE(gate.wait_arrived(1));
  // The gate still holds a, so this ends b without emptying the queue.
  jobs.cancel(b);  // a still runs: no unload yet
  EXPECT_EQ(f.job_events().back(), finished(b));
  EXPECT_EQ(f.unloads, 0);
  EXPECT_TRUE(f.file_job_active);
  // Must be set before the gate opens, or the queue could empty before the flag is seen. It does
  // not hold up job a, whose transcription never asks should_continue.
  f.dictation = true;  // the queue empties while a dictation runs: no unload
  gate.release();
  ASSERT_TRUE(f.wait_for_job_event(finished(a)));
  EXPECT_EQ(f.unloads, 0);
  EXPECT_FALSE(f.file_job_active);
  f.dictation = false;
  // Drops the finished event of the first run, which would otherwise satisfy the next wait at
  // once.
  f.events.clear();
  // The gate stays open after its release, so this second run of a passes it without help.
  jobs.enqueue(a, true);
  ASSERT_TRUE(f.wait_for_job_event(finished(a)));
  EXPECT_EQ(f.unloads, 1);
}

// Time moves only when the test advances the virtual clock, so each poll of the waiting job is
// stepped through by hand and no real time has to pass.
TEST(TranscriptionJobs, AJobYieldsToADictationBetweenChunks) {
  JobFixture f;
  auto vclock = std::make_shared<utils::VirtualClock>();
  // Set before start, so that the queue is created with this clock.
  f.job_clock = vclock;
  std::atomic<int> chunks{0};
  f.transcribe = [&](const std::vector<float>& s, tj::JobProgress& p) -> tj::TranscribeOutcome {
    for (int i = 1; i <= 2; ++i) {
      // Asked before the chunk is counted, so a job held back by the dictation leaves the count at
      // 0.
      if (!p.should_continue()) return std::unexpected(tj::JobCancelled{});
      ++chunks;
      // Multiplying before dividing keeps the steps exact: 3200 samples give 1600 and then 3200.
      p.progress(s.size() * static_cast<std::uint64_t>(i) / 2, s.size());
    }
    return tj::TranscribedFile{"done", std::nullopt};
  };
  auto id = f.entry_with_audio("a.wav", 3200);
  f.dictation = true;
  auto& jobs = f.start();
  jobs.enqueue(id, false);
  // The job polls the tray state every 200 ms while the dictation runs.
  for (int i = 0; i < 3; ++i) {
    // The job must already be waiting when the clock moves; an advance made earlier would not
    // count towards a wait that starts after it.
    ASSERT_TRUE(vclock->wait_for_waiters(1));
    EXPECT_EQ(chunks, 0);
    vclock->advance(std::chrono::milliseconds(200));
  }
  // The job is in its fourth wait before the dictation ends, so it is the next poll, 200 ms later,
  // that notices the end and lets both chunks run.
  ASSERT_TRUE(vclock->wait_for_waiters(1));
  f.dictation = false;
  vclock->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(f.wait_for_job_event(finished(id)));
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(f.m().get_entry_by_id(id).value()->transcription_text, "done");
}

// Each case fails at a different stage: finding the entry, loading its audio, transcribing it or
// judging the text. All must end in the same three reports: a failed event, a notice and a warning
// in the log.
TEST(TranscriptionJobs, FailuresAreReportedWithANoticeAndLeaveTheEntry) {
  JobFixture f;
  // Changed only between jobs: each pass of the loop waits for the failed event before the next
  // one sets a new mode.
  std::string mode;
  f.transcribe = [&](const std::vector<float>&, tj::JobProgress&) -> tj::TranscribeOutcome {
    if (mode == "empty") return tj::TranscribedFile{"", std::nullopt};
    if (mode == "engine") return std::unexpected(std::string("Model is not loaded for transcription."));
    // An exception must not end the queue's thread; it becomes a failure with its message after
    // "Transcription crashed: ".
    if (mode == "throw") throw std::runtime_error("boom");
    // A thrown int has no message to quote, so this case takes the path for exceptions not derived
    // from std::exception.
    if (mode == "throw-other") throw 42;
    return tj::TranscribedFile{"fine", std::nullopt};
  };
  auto ok = f.entry_with_audio("ok.wav", 1600);
  auto gone = f.entry_with_audio("gone.wav", 1600);
  // The row stays while its recording is gone, so the job gets as far as loading the audio.
  fs::remove(f.recordings() / "gone.wav");
  // The length is given because the literal holds zero bytes, at which it would otherwise be cut
  // off.
  std::ofstream(f.recordings() / "empty.wav").write("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
  auto empty_audio = f.m().save_file_entry("empty.wav", "e.mp3")->id;
  auto& jobs = f.start();
  struct Case {
    std::int64_t id;
    std::string mode;
    std::string error;  // prefix
  };
  const std::vector<Case> cases{
      {gone, "", "Failed to load audio: No such file or directory"},
      {empty_audio, "", "Recording has no audio samples"},
      {ok, "empty", "Recording contains no speech"},
      {ok, "engine", "Model is not loaded for transcription."},
      {ok, "throw", "Transcription crashed: boom"},
      {ok, "throw-other", "Transcription crashed: unknown panic"},
      {99, "", "History entry 99 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    mode = c.mode;
    f.events.clear();
    log::Capture cap;
    jobs.enqueue(c.id, true);
    // Polls by hand because only the start of the error text is known, not the whole event. After
    // 30 seconds without a failure `last` stays empty and the check below fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = f.job_events();
      if (!ev.empty() && ev.back().find("\"failed\"") != std::string::npos) {
        last = ev.back();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // rfind with position 0 tests for a prefix. The expected text leaves the error's closing quote
    // off, so more detail may follow it.
    ASSERT_EQ(last.rfind(R"({"entry_id":)" + std::to_string(c.id) + R"(,"status":{"state":"failed","error":")" + c.error, 0), 0u)
        << last;
    auto notices = f.notice_list();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().rfind("FileTranscriptionFailed|error|" + c.error, 0), 0u) << notices.back();
    EXPECT_TRUE(cap.contains(log::Level::Warn, "Transcription of history entry " + std::to_string(c.id) + " failed: " + c.error));
  }
  EXPECT_EQ(f.m().get_entry_by_id(ok).value()->transcription_text, "");
  EXPECT_TRUE(fs::exists(f.recordings() / "ok.wav"));

  // A retry of the failed entry succeeds and clears the file notices.
  mode = "";
  f.events.clear();
  ASSERT_TRUE(commands::history::retry_history_entry_transcription(jobs, ok));
  ASSERT_TRUE(f.wait_for_job_event(finished(ok)));
  EXPECT_EQ(f.m().get_entry_by_id(ok).value()->transcription_text, "fine");
  EXPECT_TRUE(f.notice_list().empty());
  // The counter is not reset in this test, so 1 also shows that none of the seven failures
  // dismissed anything.
  EXPECT_EQ(f.dismissals, 1);
}

// A failed post-processing does not fail the job: the plain transcript is kept, the job ends as
// finished and the user gets a warning instead of an error.
TEST(TranscriptionJobs, AFailedPostProcessingStoresTheTranscriptAndWarns) {
  JobFixture f;
  history::CapturedApp seen;
  bool requested = false;
  f.post_process = [&](const std::string& text, bool req, const history::CapturedApp& app) {
    seen = app;
    requested = req;
    EXPECT_EQ(text, "scripted text");
    // No text and no prompt come back; the last value alone tells the queue that the step failed.
    return tj::PostProcessed{std::nullopt, std::nullopt, true};
  };
  auto id = f.entry_with_audio("a.wav", 1600);
  auto& jobs = f.start();
  jobs.enqueue(id, true);
  ASSERT_TRUE(f.wait_for_job_event(finished(id)));
  auto e = f.m().get_entry_by_id(id).value();
  EXPECT_EQ(e->transcription_text, "scripted text");
  EXPECT_EQ(e->post_processed_text, std::nullopt);
  EXPECT_EQ(f.notice_list(), std::vector<std::string>{"FilePostProcessFailed|warning|<none>"});
  // Queueing the job as a retry affects only its place in the queue and does not ask for
  // post-processing.
  EXPECT_FALSE(requested);
  EXPECT_EQ(seen.category, AppCategory::Other);
}

// The percentage appears only while running and the error only on failure; the other states leave
// out the 0 and the empty text they are given here.
TEST(TranscriptionJobs, PayloadsHaveTheirWireForm) {
  EXPECT_EQ(tj::job_payload(7, {tj::JobState::Queued, 0, {}}), R"({"entry_id":7,"status":{"state":"queued"}})");
  EXPECT_EQ(tj::job_payload(7, {tj::JobState::Running, 40, {}}),
            R"({"entry_id":7,"status":{"state":"running","percent":40}})");
  EXPECT_EQ(tj::job_payload(7, {tj::JobState::Finished, 0, {}}), R"({"entry_id":7,"status":{"state":"finished"}})");
  EXPECT_EQ(tj::job_payload(7, {tj::JobState::Failed, 0, "Recording contains no speech"}),
            R"({"entry_id":7,"status":{"state":"failed","error":"Recording contains no speech"}})");
}

}  // namespace
}  // namespace velto::test
