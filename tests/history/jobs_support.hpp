// Test support for the job queue: a history in a temporary folder, entries
// with real WAV recordings, a scripted transcription, and recorded events,
// notices and neighbour calls.
#pragma once

#include <condition_variable>
#include <functional>
#include <thread>

#include "audio_toolkit/audio/wav.hpp"
#include "history/support.hpp"
#include "managers/transcription_jobs/jobs.hpp"

namespace velto::test {

namespace tj = transcription_jobs;

// The callbacks built by job_deps() capture this fixture and can run on the job thread, so the
// fixture must outlive the manager. The mutex guards the notices and counters, while the two flags
// are atomic.
struct JobFixture : HistoryFixture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notices;  // "code|level|message"
  int dismissals = 0;
  int unloads = 0;
  int tray_syncs = 0;
  std::atomic<bool> file_job_active{false};
  std::atomic<bool> dictation{false};
  // Looked up through the fixture on every call, so a test may replace it even after start(). It
  // has no lock, so replace it only while no job is running.
  std::function<tj::TranscribeOutcome(const std::vector<float>&, tj::JobProgress&)> transcribe =
      [](const std::vector<float>&, tj::JobProgress&) -> tj::TranscribeOutcome {
    return tj::TranscribedFile{"scripted text", history::LanguageChoice{std::string("en"), LanguageSource::Model}};
  };
  // Empty: entries come back not post-processed.
  std::function<tj::PostProcessed(const std::string&, bool, const history::CapturedApp&)> post_process;
  // Copied by job_deps(); a clock assigned after start() has no effect.
  std::shared_ptr<utils::Clock> job_clock = utils::real_clock_ptr();
  std::shared_ptr<tj::TranscriptionJobManager> jobs;

  ~JobFixture() {
    // Null when start() was never called or a derived fixture has already shut the manager down.
    if (jobs) {
      EXPECT_TRUE(jobs->shutdown(std::chrono::seconds(30)));
    }
  }

  tj::JobDeps job_deps() {
    return tj::JobDeps{
        .history = manager,
        .transcribe = [this](const std::vector<float>& s, tj::JobProgress& p) { return transcribe(s, p); },
        .post_process = [this](const std::string& text, bool requested, const history::CapturedApp& app) {
          // Calling an empty std::function throws, hence the check.
          return post_process ? post_process(text, requested, app) : tj::PostProcessed{};
        },
        .set_file_job_active = [this](bool on) { file_job_active = on; },
        .maybe_unload_immediately =
            [this](std::string_view reason) {
              std::lock_guard<std::mutex> g(mu);
              EXPECT_EQ(reason, "background transcription");
              ++unloads;
            },
        .dictation_active = [this] { return dictation.load(); },
        .tray_sync =
            [this] {
              std::lock_guard<std::mutex> g(mu);
              ++tray_syncs;
            },
        .raise_notice =
            [this](std::string_view code, tj::NoticeLevel level, std::optional<std::string> msg) {
              std::lock_guard<std::mutex> g(mu);
              notices.push_back(std::string(code) + "|" + (level == tj::NoticeLevel::Error ? "error" : "warning") +
                                "|" + msg.value_or("<none>"));
            },
        .dismiss_file_notices =
            [this] {
              std::lock_guard<std::mutex> g(mu);
              ++dismissals;
              // Dismissing empties the list, so notice_list() shows only what was raised since the
              // last dismissal.
              notices.clear();
            },
        .events = ipc::callback_emitter(events.fn()),
        .clock = job_clock,
    };
  }

  tj::TranscriptionJobManager& start() {
    // Called before job_deps(), which copies the history manager pointer at that moment.
    m();
    jobs = tj::TranscriptionJobManager::start(job_deps());
    return *jobs;
  }

  // An entry whose recording holds `count` samples of value `level`.
  std::int64_t entry_with_audio(const std::string& name, std::size_t count, float level = 0.25f) {
    m();
    std::vector<float> s(count, level);
    // The recording is written before the entry that names it. If saving fails, the test is marked
    // failed and the id returned is 0.
    EXPECT_TRUE(audio_toolkit::wav::write_wav((recordings() / name).string(), s));
    auto e = m().save_file_entry(name, name + ".mp3");
    EXPECT_TRUE(e);
    return e ? e->id : 0;
  }

  std::vector<std::string> job_events() { return events.payloads("transcription-job"); }

  // Waits (bounded) until the job events contain `payload`.
  bool wait_for_job_event(const std::string& payload, std::chrono::seconds bound = std::chrono::seconds(60)) {
    // Uses real time even when the jobs run on a virtual clock. Each pass compares whole payloads
    // from the start of the list, so an event that arrived before the call counts, unless the
    // events were cleared since. A timeout returns false, so callers must check the result.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& p : job_events())
        if (p == payload) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> notice_list() {
    // Returns a copy made under the lock, since the job thread may still be adding notices.
    std::lock_guard<std::mutex> g(mu);
    return notices;
  }
};

inline std::string queued(std::int64_t id) {
  // These helpers must match the emitted JSON byte for byte, key order included, because waiting
  // compares strings.
  return R"({"entry_id":)" + std::to_string(id) + R"(,"status":{"state":"queued"}})";
}
inline std::string running(std::int64_t id, int percent) {
  return R"({"entry_id":)" + std::to_string(id) + R"(,"status":{"state":"running","percent":)" +
         std::to_string(percent) + "}}";
}
inline std::string finished(std::int64_t id) {
  return R"({"entry_id":)" + std::to_string(id) + R"(,"status":{"state":"finished"}})";
}
inline std::string failed(std::int64_t id, const std::string& error) {
  // The error is inserted without JSON escaping, so pass only text free of quotes and backslashes.
  return R"({"entry_id":)" + std::to_string(id) + R"(,"status":{"state":"failed","error":")" + error + "\"}}";
}

// A gate the scripted transcription waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals over the gate's whole life and never goes down, so wait_arrived(2) means two
  // passes in total, not two waiting at once.
  int arrived = 0;
  void pass() {
    std::unique_lock<std::mutex> lk(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, so release() and wait_arrived() can proceed. After 60 seconds
    // the caller goes on even if the gate is still shut, which keeps a failed test from hanging.
    cv.wait_for(lk, std::chrono::seconds(60), [this] { return open; });
  }
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    // Stays true, so later calls to pass() go straight through.
    open = true;
    cv.notify_all();
  }
};

}  // namespace velto::test
