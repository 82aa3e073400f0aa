// The engine supervisor against real worker processes running scripted
// engine models. Time limits run on a virtual clock.
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "engine_supervisor/supervisor/worker_handle.hpp"

#include <csignal>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace velto::engine_supervisor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using log::Level;

// Real time, unlike the limits under test, which run on the virtual clock. It is reached only when
// something is stuck.
constexpr auto kWatchdog = std::chrono::seconds(30);

// Aborts instead of failing normally: the destructor of a future from std::async waits for its
// task, so leaving the test with a stuck request would hang the whole program.
template <class T>
T get_within(std::future<T>& f) {
  if (f.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "no reply within the test watchdog";
    std::abort();
  }
  return f.get();
}

// The clock and the log capture are shared by the supervisors a test starts. Tests create the
// WorkerDir before the supervisor, so the supervisor is destroyed first and has ended its worker
// before the folder with the launcher and the model is removed.
class SupervisorTest : public ::testing::Test {
 protected:
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  log::Capture cap;

  // Hands the fixture's clock to the supervisor, so that `clock->advance` is what makes its time
  // limits expire.
  std::unique_ptr<EngineSupervisor> start(const WorkerDir& dir, bool gpu_allowed = true) {
    return EngineSupervisor::spawn_engine_thread(config_for(dir, clock, gpu_allowed));
  }
  // Waits until the worker has logged `marker` and the engine thread waits on the clock.
  void wait_for_marker(const char* marker, std::size_t times = 1) {
    // Scripted log entries of level 3 arrive as Error records under the worker's own target, which
    // tells them apart from the supervisor's errors.
    ASSERT_TRUE(eventually([&] { return messages(cap, Level::Error, marker, "transcribe_worker").size() >= times; }))
        << marker;
    // The marker alone does not show that the engine thread has begun its timed wait. Advancing
    // the clock before that could move the start of the limit as well, and the steps of the test
    // would no longer add up.
    ASSERT_TRUE(clock->wait_for_waiters(1));
  }
};

// The log entry comes before the hang, so a test can tell that the run has really begun before it
// cancels it.
const char* kHangingRun = R"({"runs":[{"log":[{"level":3,"text":"run started"}],"hang":true}]})";

TEST_F(SupervisorTest, LoadsTranscribesAndUnloads) {
  WorkerDir dir("basic");
  dir.model(R"({"runs":[{"text":"hello world"}]})");
  auto cfg = config_for(dir, clock);
  // The level asked for here reaches the worker through its environment; the launcher writes it
  // down and `dir.levels()` reads it back as "DEBUG".
  cfg.worker.max_log_level = [] { return std::optional<Level>(Level::Debug); };
  auto sup = EngineSupervisor::spawn_engine_thread(cfg);

  auto loaded = sup->request_load(request_for(dir));
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(loaded->on_gpu);
  ASSERT_TRUE(sup->loaded_info());
  EXPECT_EQ(*sup->loaded_info(), *loaded);

  // The epoch ties the request to the cancellations made so far: one made later raises the count,
  // and a request with the older value is refused as cancelled.
  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->text, "hello world");
  EXPECT_EQ(dir.starts(), 1);
  EXPECT_EQ(dir.levels(), std::vector<std::string>{"DEBUG"});
  EXPECT_EQ(dir.args(), std::vector<std::string>{"--transcribe-worker"});
  ASSERT_EQ(dir.tunables().size(), 1u);
  // Searched for, not compared whole, because settings inherited from the test's own environment
  // may stand in front of it.
  EXPECT_NE(dir.tunables()[0].find("glibc.malloc.hugetlb=1"), std::string::npos) << dir.tunables()[0];

  // Noted before the unload, since both the liveness check and the expected log text need the pid
  // afterwards.
  auto pid = dir.pids().at(0);
  auto done = sup->request_unload();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->wait_for(kWatchdog), std::future_status::ready);
  EXPECT_FALSE(sup->loaded_info());
  // `pid_alive` also counts a zombie as alive, so this holds only if the worker was reaped by the
  // time the unload future became ready.
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("Transcription worker (pid {}) stopped in", pid)));
  EXPECT_TRUE(messages(cap, Level::Warn, "did not exit within").empty());

  auto none = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EngineFailure::failed("no transcription model is loaded"));
}

TEST_F(SupervisorTest, ALoadThatFailsIsReportedAndForgotten) {
  WorkerDir dir("badload");
  auto sup = start(dir);
  auto r = sup->request_load(request_for(dir));  // no model file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Failed to load model: ", 0), 0u) << r.error().text;
  EXPECT_FALSE(sup->loaded_info());
  // A load that failed leaves no stored request behind, so this is answered with an error instead
  // of a fresh worker. Compare a crash after a good load, where the stored request is used again.
  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  EXPECT_EQ(t.error(), EngineFailure::failed("no transcription model is loaded"));
}

TEST_F(SupervisorTest, ACrashOnTheFirstRunIsRetriedInAFreshWorker) {
  WorkerDir dir("crash-once");
  dir.model(R"({"runs":[{"native_lines":100,"crash":true}]})");
  // The launcher counts workers from 0, so "model.1" replaces the crashing model just before the
  // second worker starts.
  dir.model(R"({"runs":[{"text":"recovered text"}]})", "model.1");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));

  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(2), {});
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->text, "recovered text");
  EXPECT_EQ(dir.starts(), 2);

  // The death record carries exactly the last 64 native lines.
  int first_pid = dir.pids().at(0);
  auto deaths = messages(cap, Level::Error, fmt::format("Transcription worker (pid {}) died: signal: 6 (SIGABRT)", first_pid));
  ASSERT_EQ(deaths.size(), 1u);
  std::string tail;
  // 64 lines out of 100 leave the numbers 37 to 100, as 100 - 64 + 1 = 37. The comparison below is
  // exact, so one line too many or too few fails.
  for (int i = 37; i <= 100; ++i) tail += "\nscripted engine native output line " + std::to_string(i);
  const std::string& death = deaths[0];
  auto at = death.find(". Native output before exit:");
  ASSERT_NE(at, std::string::npos) << death;
  EXPECT_EQ(death.substr(at + std::string(". Native output before exit:").size()), tail);

  // The empty text matches every warning of the supervisor, so this checks that there was no other
  // one.
  auto warns = messages(cap, Level::Warn, "");
  EXPECT_EQ(warns, std::vector<std::string>{"Retrying the transcription in a fresh worker"});
  EXPECT_TRUE(cap.contains(Level::Info, "Starting a fresh transcription worker for the loaded model"));
}

// The crash text says how the worker ended, and only that: the engine's
// native output (its debug lines as often as a cause) is in the log, with the
// death record of each worker.
TEST_F(SupervisorTest, AWorkerThatAlwaysCrashesGivesTheCrashText) {
  WorkerDir dir("crash-always");
  // There is no "model.1" here, so the retry loads the same model and crashes as well.
  dir.model(R"({"runs":[{"native_lines":3,"crash":true}]})");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().cancelled);
  const std::string& text = t.error().text;
  // Whether a core is dumped depends on the system's settings, so both forms are accepted.
  // Comparing the whole text also proves that no native output slipped into it.
  EXPECT_TRUE(text == "transcription worker crashed (signal: 6 (SIGABRT))" ||
              text == "transcription worker crashed (signal: 6 (SIGABRT) (core dumped))")
      << text;
  EXPECT_EQ(dir.starts(), 2);  // one retry, no more
  auto deaths = messages(cap, Level::Error, "died: signal: 6 (SIGABRT)");
  ASSERT_EQ(deaths.size(), 2u);
  for (const auto& death : deaths) {
    EXPECT_NE(death.find(". Native output before exit:\n"), std::string::npos) << death;
    EXPECT_TRUE(death.ends_with("\nscripted engine native output line 1\nscripted engine native output line 2\n"
                                "scripted engine native output line 3"))
        << death;
  }
}

// Follows the whole ladder of a request that leaves the device open: the run fails on the GPU,
// fails again in a fresh GPU worker, and only then is the GPU marked and the run moved to a
// CPU-only worker.
TEST_F(SupervisorTest, GpuFailuresMoveTheRunToACpuOnlyWorker) {
  WorkerDir dir("gpu-run");
  dir.library(kGpuLibrary);
  dir.model(R"({"device":1,"backend":"Vulkan","runs":[{"status":8}]})");
  // The launcher copies this over the model file when it sees --cpu-only, so both GPU workers fail
  // with status 8 and only the third worker gives a text.
  dir.model(R"({"device":0,"runs":[{"text":"cpu text"}]})", "model.cpu");
  auto sup = start(dir);
  auto loaded = sup->request_load(request_for(dir));
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->on_gpu);
  EXPECT_FALSE(sup->gpu_unavailable());

  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->text, "cpu text");
  EXPECT_TRUE(sup->gpu_unavailable());

  auto warns = messages(cap, Level::Warn, "");
  // Two warnings for each failed attempt: the failure and the retry on the GPU, then the mark and
  // the retry on the CPU. The first failure alone must not mark the GPU.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_TRUE(warns[0].starts_with("transcription backend failed ("));
  EXPECT_TRUE(warns[0].ends_with(") during transcription on GPU 'Test GPU' (Vulkan); restarting the worker")) << warns[0];
  EXPECT_EQ(warns[1], "Retrying the transcription in a fresh GPU worker");
  EXPECT_TRUE(warns[2].starts_with("Transcription GPU marked unavailable: transcription backend failed ("));
  EXPECT_TRUE(warns[2].ends_with(") during transcription on GPU 'Test GPU' (Vulkan)")) << warns[2];
  EXPECT_EQ(warns[3], "Retrying the transcription in a fresh worker");
  EXPECT_TRUE(cap.contains(Level::Info, "Loading the transcription model on CPU: the GPU failed earlier"));

  // The loaded GPU worker, its restart on the GPU, then the CPU-only worker.
  EXPECT_EQ(dir.args(), (std::vector<std::string>{"--transcribe-worker", "--transcribe-worker",
                                                  "--transcribe-worker --cpu-only"}));

  // The mark stays until it is cleared from outside; the reason given here is repeated in the log.
  sup->clear_gpu_unavailable("the speech engine's accelerator setting changed");
  EXPECT_FALSE(sup->gpu_unavailable());
  EXPECT_TRUE(cap.contains(Level::Info, "Transcription GPU no longer marked unavailable: the speech engine's accelerator setting changed"));
}

TEST_F(SupervisorTest, AGpuWorkerThatDiesAtStartFallsBackToTheCpu) {
  WorkerDir dir("gpu-load");
  // The crash sits in "init", while the CPU-only worker goes through the empty "init_cpu" and
  // starts normally. The first worker thus dies before it has looked at a model.
  dir.library(R"({"library":{"devices":[{"name":"CPU","kind":"CPU","device_type":0}],
                  "init":{"native_lines":2,"crash":true},"init_cpu":{}}})");
  dir.model(R"({"runs":[{"text":"x"}]})");
  auto sup = start(dir);
  auto loaded = sup->request_load(request_for(dir));
  ASSERT_TRUE(loaded) << loaded.error().text;
  auto warns = messages(cap, Level::Warn, "");
  ASSERT_EQ(warns.size(), 2u);
  // The closing bracket is left out of the expected text because "(core dumped)" may stand before
  // it.
  EXPECT_TRUE(warns[0].starts_with("Transcription GPU marked unavailable: a worker for '" + dir.model_path() +
                                   "' with GPU backends transcription worker crashed (signal: 6 (SIGABRT)"))
      << warns[0];
  // Native output belongs to the death record, checked next, and must stay out of the reason for
  // the mark.
  EXPECT_EQ(warns[0].find("native output"), std::string::npos) << warns[0];
  EXPECT_TRUE(cap.contains(Level::Error, "Native output before exit:\nscripted engine native output line 1\n"
                                         "scripted engine native output line 2"));
  EXPECT_EQ(warns[1], "Retrying in a CPU-only worker");
  EXPECT_EQ(dir.args(), (std::vector<std::string>{"--transcribe-worker", "--transcribe-worker --cpu-only"}));
  EXPECT_TRUE(sup->loaded_info());
  EXPECT_TRUE(sup->gpu_unavailable());
}

TEST_F(SupervisorTest, AWorkerThatNeverAnswersHelloIsKilledAfterSixtySeconds) {
  WorkerDir dir("hello-hang");
  // The sleep replaces the shell under the pid already written down, and it answers nothing. It
  // ignores --cpu-only, so the fallback worker hangs in the same way.
  dir.write_launcher("", "exec sleep 1000");
  auto sup = start(dir);
  // `request_load` blocks until it has an answer, and that answer depends on the clock this thread
  // moves, so the call needs a thread of its own.
  auto f = std::async(std::launch::async, [&] { return sup->request_load(request_for(dir)); });
  // Waits until a deadline exactly 60 s ahead is registered. From then on 59 s must change nothing
  // and one more second must end the wait.
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + 60s));
  // The launcher records itself before it turns into the hanging process; a
  // kill before that would leave no trace of the first start.
  ASSERT_TRUE(eventually([&] { return dir.pids().size() == 1; }));
  clock->advance(59s);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return !messages(cap, Level::Warn, "Retrying in a CPU-only worker").empty(); }));
  ASSERT_TRUE(eventually([&] { return dir.args().size() == 2; }));
  // The second worker gets a full limit of its own, counted from the clock as it stands now, not
  // what is left of the first.
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + 60s));
  clock->advance(60s);
  auto r = get_within(f);
  ASSERT_FALSE(r);
  // The caller gets one error for the whole load, although two workers were killed on the way.
  EXPECT_EQ(r.error().text, "transcription worker did not respond within 60s");
  auto hangs = messages(cap, Level::Error, "did not answer hello within 60s; killed it");
  EXPECT_EQ(hangs.size(), 2u);
  EXPECT_EQ(dir.args().back(), "--transcribe-worker --cpu-only");
  for (int pid : dir.pids()) EXPECT_FALSE(pid_alive(pid));
}

TEST_F(SupervisorTest, ABackendInitFailureIsTheWorkersAnswerNotAGpuFailure) {
  WorkerDir dir("init-fails");
  // Status 8 is returned by a worker that stays alive. A worker that answers, even with a failure,
  // is not taken as a broken GPU, unlike one that crashes during the same step.
  dir.library(R"({"library":{"init":{"status":8}}})");
  dir.model(R"({"runs":[{"text":"x"}]})");
  auto sup = start(dir);
  auto r = sup->request_load(request_for(dir));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to initialize ")) << r.error().text;
  EXPECT_EQ(dir.starts(), 1);  // no CPU fallback
  EXPECT_FALSE(sup->gpu_unavailable());
}

TEST_F(SupervisorTest, APinnedGpuRequestFailsAtOnceWithoutMarkingTheGpu) {
  WorkerDir dir("pinned");
  dir.library(kGpuLibrary);
  dir.model(R"({"device":1,"backend":"Vulkan","runs":[{"status":8}]})");
  auto sup = start(dir);
  ModelRequest req = request_for(dir);
  // Index 1 is the GPU in `kGpuLibrary`. Choosing it by index rules out the CPU fallback that the
  // default request gets in GpuFailuresMoveTheRunToACpuOnlyWorker with the same failing model.
  req.device = protocol::DeviceSelection::by_index(1);
  auto loaded = sup->request_load(req);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(loaded->on_gpu);
  auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text.starts_with("transcription backend failed (")) << t.error().text;
  // A mark would also push later requests with an open device choice to the CPU.
  EXPECT_FALSE(sup->gpu_unavailable());
  auto warns = messages(cap, Level::Warn, "");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with("; restarting the worker")) << warns[0];
  // The warning speaks of a restart, but no new worker is started until the next request needs
  // one, so the count is still 1.
  EXPECT_EQ(dir.starts(), 1);
  // The stored request stays: the next transcription starts a fresh worker on the GPU.
  ASSERT_FALSE(sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {}));
  EXPECT_EQ(dir.args(), (std::vector<std::string>{"--transcribe-worker", "--transcribe-worker"}));
}

TEST_F(SupervisorTest, AnUnloadDuringALoadKeepsTheLoadUnpublished) {
  WorkerDir dir("unload-during-load");
  // The log entry shows that the session is being made, and the delay of 1000 ms keeps the load
  // busy long enough for the unload to arrive in the middle of it.
  dir.model(R"({"session":{"log":[{"level":3,"text":"loading"}],"delay_ms":1000},"runs":[{"text":"x"}]})");
  auto sup = start(dir);
  auto f = std::async(std::launch::async, [&] { return sup->request_load(request_for(dir)); });
  ASSERT_TRUE(eventually([&] { return !messages(cap, Level::Error, "loading", "transcribe_worker").empty(); }));
  // Returns a future at once instead of waiting for the load, which is still running on the engine
  // thread.
  auto unloaded = sup->request_unload();
  ASSERT_TRUE(unloaded);
  auto r = get_within(f);
  // The load's caller still gets its success. The unload shows only in `loaded_info` and in the
  // end of the worker.
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(unloaded->wait_for(kWatchdog), std::future_status::ready);
  EXPECT_FALSE(sup->loaded_info());
  EXPECT_FALSE(pid_alive(dir.pids().at(0)));
}

TEST_F(SupervisorTest, TheLastNativeLinesOfADeadWorkerAreKeptAsText) {
  WorkerDir dir("native-lines");
  // Covers the hard cases of the text conversion: CRLF line ends, an empty line and the byte \377,
  // which cannot occur in UTF-8. The launcher runs it for the CPU-only retry too.
  dir.write_launcher("", R"(printf 'first\r\n\n\377bad\ntwo\r\n' >&2; exit 3)");
  auto sup = start(dir);
  auto r = sup->request_load(request_for(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "transcription worker crashed (exit code: 3)");
  // The carriage returns are gone, the empty line stays and the bad byte has become U+FFFD, the
  // bytes EF BF BD. The literal is split before "bad" because b, a and d are hexadecimal digits
  // and would otherwise be read as part of the \xBD escape.
  auto deaths = messages(cap, Level::Error, "died: exit code: 3. Native output before exit:\nfirst\n\n\xEF\xBF\xBD" "bad\ntwo");
  EXPECT_EQ(deaths.size(), 2u);  // the worker and its CPU-only retry
  EXPECT_TRUE(cap.contains(Level::Info, "\xEF\xBF\xBD" "bad"));  // relayed lines
}

TEST_F(SupervisorTest, AnUnreadableReplyStreamIsALostWorker) {
  WorkerDir dir("garbage");
  const std::string worker = std::string(VELTO_BINARY_DIR) + "/velto-worker-test";
  dir.model(R"({"runs":[{"text":"x"}]})");
  // Only the CPU-only start runs the real worker. The other prints bytes that are not a valid
  // reply and then sleeps, so neither an exit nor a closed stream tells the supervisor that it is
  // lost.
  dir.write_launcher("", "case \" $* \" in *' --cpu-only '*) exec '" + worker +
                             "' \"$@\";; esac\nprintf '\\005\\000\\000\\000hello\\000\\000\\000\\000'; exec sleep 1000");
  auto sup = start(dir);
  auto f = std::async(std::launch::async, [&] { return sup->request_load(request_for(dir)); });
  // The clock must stand still until the bad bytes have been noticed; otherwise the limit for an
  // unanswered hello could end the worker first, and the test would check another path.
  ASSERT_TRUE(eventually([&] { return cap.contains(Level::Error, "Transcription worker protocol error: "); }));
  // Neither the error output nor the process ends by itself: 1 s + 1 s.
  for (int i = 0; i < 1000 && f.wait_for(10ms) != std::future_status::ready; ++i)
    if (clock->waiter_count() >= 1) clock->advance(1s);
  auto loaded = get_within(f);
  ASSERT_TRUE(loaded) << loaded.error().text;
  auto deaths = messages(cap, Level::Error, "died: unresponsive after closing its output; killed");
  // Exactly one, since the CPU-only worker that took over the load is still running.
  EXPECT_EQ(deaths.size(), 1u);
  EXPECT_EQ(dir.args().back(), "--transcribe-worker --cpu-only");
}

// The run budgets: GPU max(60 s, audio x 10), CPU max(300 s, audio x 20).
TEST_F(SupervisorTest, RunBudgets) {
  // The rows hit both sides of each maximum. On the GPU 10 s of audio give 100 s, while 3 s give
  // 30 s and are raised to 60 s. On the CPU 3 s give 60 s, raised to 300 s, and 20 s give 400 s.
  struct Row {
    bool gpu;
    double audio_seconds;
    std::chrono::seconds limit;
  } rows[] = {
      {true, 10, 100s},
      {true, 3, 60s},
      {false, 3, 300s},
      {false, 20, 400s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}s", row.gpu ? "GPU" : "CPU", row.audio_seconds));
    // The capture belongs to the fixture and lives through all rows; records kept from an earlier
    // row would be counted in the checks for this one.
    cap.clear();
    WorkerDir dir("budget");
    dir.library(kGpuLibrary);
    // Doubled braces are single ones after formatting. The device index picks the CPU (0) or the
    // GPU (1) from `kGpuLibrary`, and with it the budget.
    dir.model(fmt::format(R"({{"device":{},"runs":[{{"log":[{{"level":3,"text":"run started"}}],"hang":true}}]}})",
                          row.gpu ? 1 : 0));
    dir.model(R"({"device":0,"runs":[{"text":"cpu text"}]})", "model.cpu");
    auto sup = start(dir);
    auto loaded = sup->request_load(request_for(dir));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->on_gpu, row.gpu);

    auto f = std::async(std::launch::async, [&] {
      return sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(row.audio_seconds), {});
    });
    wait_for_marker("run started");
    // One second short of the limit the request must still be open. The short real wait after this
    // gives a limit that is too small the chance to show itself.
    clock->advance(row.limit - 1s);
    EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
    clock->advance(1s);
    auto r = get_within(f);
    auto hang = messages(cap, Level::Error,
                         fmt::format("did not answer transcription within {}s; killed it", row.limit.count()));
    EXPECT_EQ(hang.size(), 1u);
    if (row.gpu) {
      // A GPU time-out marks the GPU and retries once on the CPU.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->text, "cpu text");
      EXPECT_TRUE(sup->gpu_unavailable());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, fmt::format("transcription worker did not respond within {}s", row.limit.count()));
      // A time-out on the CPU has nowhere to fall back to, so there is no second worker.
      EXPECT_EQ(dir.starts(), 1);
    }
  }
}

TEST_F(SupervisorTest, CancellingAHungRunKillsItsWorker) {
  WorkerDir dir("cancel");
  dir.model(kHangingRun);
  dir.model(R"({"runs":[{"text":"after cancel"}]})", "model.1");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));

  // Kept to show later that a request made with the value from before the cancellation stays
  // cancelled.
  const auto old_epoch = sup->cancel_epoch();
  auto f = std::async(std::launch::async,
                      [&] { return sup->request_transcribe(old_epoch, seconds_of_audio(1), {}); });
  wait_for_marker("run started");
  int pid = dir.pids().at(0);
  // Taken from the real clock, because nothing advances the virtual one here: a cancellation that
  // waited for the run's limit would not come back at all.
  auto t0 = std::chrono::steady_clock::now();
  sup->cancel_running();
  auto r = get_within(f);
  // Bounded by the output drain (1 s) and the exit wait (1 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Cancelling the transcription by stopping its worker (pid {})", pid)));
  EXPECT_FALSE(pid_alive(pid));

  // Works with the raised epoch. The model request outlives the killed worker, so a second worker
  // is started and finds "model.1".
  auto next = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->text, "after cancel");
  EXPECT_EQ(dir.starts(), 2);
  EXPECT_TRUE(cap.contains(Level::Info, "Starting a fresh transcription worker for the loaded model"));

  auto stale = sup->request_transcribe(old_epoch, seconds_of_audio(1), {});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().cancelled);
  // The stale request was turned away before a worker was touched.
  EXPECT_EQ(dir.starts(), 2);
}

// A worker the program stops on purpose (a cancellation kills it) ends as
// asked: its death record is information. One that dies unasked, whoever
// ended it, stays an error, native output included.
TEST_F(SupervisorTest, OnlyAWorkerThatDiesUnaskedIsAnError) {
  enum class End { Cancelled, KilledFromOutside, Crashed };
  struct Case {
    const char* name;
    End end;
    Level death_level;
  };
  const Case cases[] = {
      {"cancelled by the program", End::Cancelled, Level::Info},
      {"killed by someone else", End::KilledFromOutside, Level::Error},
      {"crashed by itself", End::Crashed, Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    WorkerDir dir(std::string("death-level-") + std::to_string(&c - cases));
    if (c.end == End::Crashed)
      dir.model(R"({"runs":[{"native_lines":2,"crash":true}]})");
    else
      dir.model(R"({"runs":[{"native_lines":2,"hang":true}]})");
    // For a second worker, should the run be tried again after the first one died. A cancelled run
    // is not, and its request ends as cancelled.
    dir.model(R"({"runs":[{"text":"fresh worker"}]})", "model.1");
    auto sup = start(dir);
    ASSERT_TRUE(sup->request_load(request_for(dir)));
    const auto epoch = sup->cancel_epoch();
    auto f = std::async(std::launch::async, [&] { return sup->request_transcribe(epoch, seconds_of_audio(1), {}); });
    // The worker's native output is relayed before it is ended.
    ASSERT_TRUE(eventually([&] {
      return !messages(cap, Level::Info, "scripted engine native output line 2", "transcribe_worker").empty();
    }));
    const int pid = dir.pids().at(0);
    if (c.end == End::Cancelled) sup->cancel_running();
    if (c.end == End::KilledFromOutside) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    auto r = get_within(f);
    // True only for a failed request whose error says cancelled. The other two endings may succeed
    // through a retry but must not look like a cancellation.
    EXPECT_EQ(!r && r.error().cancelled, c.end == End::Cancelled);

    const std::string died = fmt::format("Transcription worker (pid {}) died: ", pid);
    std::vector<std::pair<Level, std::string>> deaths;
    // Goes through the records directly because `messages` wants a level, and the level is what is
    // being tested here.
    for (const auto& rec : cap.records())
      if (rec.target == kLogTarget && rec.message.starts_with(died)) deaths.emplace_back(rec.level, rec.message);
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0].first, c.death_level);
    EXPECT_NE(deaths[0].second.find(". Native output before exit:\n"), std::string::npos) << deaths[0].second;
    EXPECT_TRUE(deaths[0].second.ends_with("\nscripted engine native output line 1\nscripted engine native output line 2"))
        << deaths[0].second;
    // Only these two end by SIGKILL; the scripted crash ends by another signal.
    if (c.end != End::Crashed) {
      EXPECT_TRUE(deaths[0].second.starts_with(died + "signal: 9 (SIGKILL)"));
    }
    if (c.end == End::Cancelled) {
      // The supervisor's own target is named, so output relayed from the worker does not count.
      EXPECT_TRUE(messages(cap, Level::Error, "", kLogTarget).empty());
      EXPECT_TRUE(messages(cap, Level::Warn, "", kLogTarget).empty());
    }
  }
}

TEST_F(SupervisorTest, ACancellationWithNothingRunningOnlyRaisesTheCount) {
  WorkerDir dir("cancel-idle");
  dir.model(R"({"runs":[{"text":"fine"}]})");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  auto old_epoch = sup->cancel_epoch();
  sup->cancel_running();
  // The count goes up even with nothing to stop, so a request that took its epoch before the
  // cancellation but arrives after it is still refused.
  EXPECT_EQ(sup->cancel_epoch(), old_epoch + 1);
  EXPECT_TRUE(sup->request_transcribe(old_epoch, seconds_of_audio(1), {}).error().cancelled);
  auto r = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "fine");
  // The idle worker was not killed: it answers the next request with its model still loaded.
  EXPECT_EQ(dir.starts(), 1);
}

TEST_F(SupervisorTest, DeviceListingIsCachedAfterTheFirstWorker) {
  WorkerDir dir("devices");
  dir.library(kGpuLibrary);
  auto sup = start(dir);
  // Needs no model: a worker is started just to name its devices.
  auto devices = sup->list_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].description, "Test GPU");
  auto again = sup->list_devices();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *devices);
  // The second list equals the first without another start, so it came from what the supervisor
  // had kept.
  EXPECT_EQ(dir.starts(), 1);
}

// True once the process has ended (a zombie not yet reaped counts as ended).
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a readable entry in /proc the process is gone altogether.
  if (!std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last ')' is the one to look for.
  const auto close = line.rfind(')');
  // In "42 (sh) Z 1" the bracket is at index 6 and the state letter at index 8, hence the 2; Z
  // stands for a zombie. The length check covers a line that is cut short.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Uses `process_ended` and not `pid_alive`, because a worker that died idle may stay a zombie
// until the supervisor looks at it, and `pid_alive` would call that alive.
TEST_F(SupervisorTest, TheDeviceListingWorkerServesTheNextLoadWhenKept) {
  enum class Then { Load, LoadCpu, LoadAfterItDied, Unload };
  struct Case {
    const char* name;
    bool keep;
    Then then;
    int starts;             // workers started in all
    bool listing_pid_used;  // the model sits in the listing worker
  };
  const Case cases[] = {
      {"not kept", false, Then::Load, 2, false},
      {"kept", true, Then::Load, 1, true},
      {"kept, CPU-only load", true, Then::LoadCpu, 2, false},
      {"kept, died idle", true, Then::LoadAfterItDied, 2, false},
      {"kept, unloaded", true, Then::Unload, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table gives each case its own folder, and so its own count of starts.
    WorkerDir dir(std::string("spare-") + std::to_string(&c - cases));
    dir.library(kGpuLibrary);
    dir.model(R"({"runs":[{"text":"kept"}]})");
    auto cfg = config_for(dir, clock);
    cfg.keep_device_worker = c.keep;
    auto sup = EngineSupervisor::spawn_engine_thread(cfg);
    ASSERT_TRUE(sup->list_devices());
    const int listing_pid = dir.pids().at(0);
    if (!c.keep) {
      // The listing does not wait for its worker to end, so the exit is polled for.
      EXPECT_TRUE(eventually([&] { return process_ended(listing_pid); }));
    }

    // An unload must also end a kept worker that holds no model. Nothing is loaded afterwards, so
    // the count stays at 1.
    if (c.then == Then::Unload) {
      auto done = sup->request_unload();
      ASSERT_TRUE(done);
      ASSERT_EQ(done->wait_for(kWatchdog), std::future_status::ready);
      EXPECT_TRUE(process_ended(listing_pid));
      EXPECT_EQ(dir.starts(), c.starts);
      continue;
    }
    if (c.then == Then::LoadAfterItDied) {
      ASSERT_EQ(::kill(listing_pid, SIGKILL), 0);
      // The load must meet a worker that is already dead, not one that is still dying.
      ASSERT_TRUE(eventually([&] { return process_ended(listing_pid); }));
    }
    // A CPU-only load cannot use the worker kept from the listing, which was started without
    // --cpu-only, so a second one is expected.
    auto loaded = sup->request_load(request_for(dir, c.then == Then::LoadCpu ? engine::Backend::Cpu
                                                                             : engine::Backend::Auto));
    ASSERT_TRUE(loaded) << loaded.error().text;
    auto t = sup->request_transcribe(sup->cancel_epoch(), seconds_of_audio(1), {});
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(t->text, "kept");
    EXPECT_EQ(dir.starts(), c.starts);
    // Where the listing worker is not used it must also be gone by now, not left idle beside the
    // one that holds the model.
    EXPECT_EQ(!process_ended(listing_pid), c.listing_pid_used);
    // A kept worker that died idle is simply replaced; its death is not held against the GPU.
    EXPECT_FALSE(sup->gpu_unavailable());
  }
}

TEST_F(SupervisorTest, TheWorkerDoesNotOutliveTheSupervisor) {
  WorkerDir dir("shutdown");
  dir.model(R"({"runs":[{"text":"x"}]})");
  int pid;
  {
    auto sup = start(dir);
    ASSERT_TRUE(sup->request_load(request_for(dir)));
    pid = dir.pids().at(0);
    EXPECT_TRUE(pid_alive(pid));
  }
  EXPECT_FALSE(pid_alive(pid));
  // The worker left by itself in time and did not have to be forced.
  EXPECT_TRUE(messages(cap, Level::Warn, "did not exit within").empty());
}

// ---- live streams ------------------------------------------------------------------

const char* kStreamModel = R"({"runs":[{"text":"batch"}],"capabilities":{"supports_streaming":true},
 "stream":{"begin":{"log":[{"level":3,"text":"stream begun"}]},
   "feeds":[
     {"status":3},
     {"update":{"result_changed":true,"revision":1,"input_received_ms":100,"audio_committed_ms":0,"buffered_ms":100,"tentative_changed":true},
      "text":{"full":"hel","committed":"","tentative":"hel"}},
     {"update":{"result_changed":true,"revision":2,"input_received_ms":200,"audio_committed_ms":200,"committed_changed":true},
      "text":{"full":"hello","committed":"hello","tentative":""}},
     {"update":{"revision":2,"input_received_ms":300,"audio_committed_ms":200}}],
   "finalize":{"update":{"is_final":true,"revision":3,"input_received_ms":300,"audio_committed_ms":300},
               "text":{"full":"hello there","committed":"hello there","tentative":""}},
   "reset":{"log":[{"level":3,"text":"stream reset"}]}}})";

// Gathers what a stream delivers. The callback may run on another thread than the test, hence the
// lock, and it holds a pointer to this object, which must therefore outlive the stream.
struct Collected {
  std::mutex mu;
  std::vector<StreamFed> feds;
  StreamCallback callback() {
    return [this](const StreamFed& f) {
      std::lock_guard<std::mutex> g(mu);
      feds.push_back(f);
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return feds.size();
  }
};

TEST_F(SupervisorTest, AStreamBeginsFeedsAndFinalizes) {
  WorkerDir dir("stream");
  dir.model(kStreamModel);
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  Collected got;
  // Returns a handle that stands for the stream in the worker. It is either given up to
  // `request_stream`, which finalizes it, or destroyed, which ends the stream unfinished.
  auto h = sup->begin_stream(sup->cancel_epoch(), {}, {}, got.callback());
  ASSERT_TRUE(h) << h.error().text;
  // The first feed fails with the worker's own error; the stream goes on.
  for (int i = 0; i < 4; ++i) h->push_samples(std::vector<float>(1600, 0.0f));
  // The handle is moved in, so nothing can be pushed after this. The feeds still queued are worked
  // off before the finalization, which is why their results are complete below.
  auto fin = sup->request_stream(std::move(*h), false);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->text.full, "hello there");
  EXPECT_TRUE(fin->update.is_final);
  EXPECT_FALSE(fin->language);
  // Four feeds were pushed, but the one that failed with status 3 gives a warning and no callback.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.feds[0].text->tentative, "hel");
  EXPECT_EQ(got.feds[1].text->committed, "hello");
  // The third successful feed reports progress without a change of text, so only its update is
  // filled in.
  EXPECT_FALSE(got.feds[2].text);
  EXPECT_EQ(got.feds[2].update.input_received_ms, 300);
  auto failed = messages(cap, Level::Warn, "Stream feed failed: ");
  ASSERT_EQ(failed.size(), 1u);

  // A released, unfinished stream is ended in the worker.
  std::size_t resets = 0;
  {
    auto h2 = sup->begin_stream(sup->cancel_epoch(), {}, {}, got.callback());
    ASSERT_TRUE(h2);
    // Two, because the first stream has already logged the same marker once.
    ASSERT_TRUE(eventually([&] { return messages(cap, Level::Error, "stream begun", "transcribe_worker").size() == 2; }));
    // Finalizing the first stream may have logged resets of its own, so only a rise above this
    // count proves that destroying `h2` ended its stream.
    resets = messages(cap, Level::Error, "stream reset", "transcribe_worker").size();
  }
  EXPECT_TRUE(eventually([&] { return messages(cap, Level::Error, "stream reset", "transcribe_worker").size() > resets; }));
  EXPECT_EQ(dir.starts(), 1);
}

TEST_F(SupervisorTest, ASecondBeginResetsTheFirst) {
  WorkerDir dir("stream-twice");
  dir.model(kStreamModel);
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  Collected got;
  auto first = sup->begin_stream(sup->cancel_epoch(), {}, {}, got.callback());
  ASSERT_TRUE(first);
  // The first handle is still held here, so the reset has to come from the new begin and not from
  // a release.
  auto second = sup->begin_stream(sup->cancel_epoch(), {}, {}, got.callback());
  ASSERT_TRUE(second);
  EXPECT_NE(first->id(), second->id());
  ASSERT_TRUE(eventually([&] { return messages(cap, Level::Error, "stream begun", "transcribe_worker").size() == 2; }));
  // Worker order: begin, reset, begin.
  std::vector<std::string> order;
  for (const auto& r : cap.records())
    if (r.target == "transcribe_worker" &&
        (r.message.ends_with("stream begun") || r.message.ends_with("stream reset"))) {
      std::string word = r.message.substr(r.message.rfind(' ') + 1);
      // Equal words in a row are taken as one, since a stream may be reset more than once; only
      // the order matters.
      if (order.empty() || order.back() != word) order.push_back(word);
    }
  EXPECT_EQ(order, (std::vector<std::string>{"begun", "reset", "begun"}));

  // The first handle now refers to a stream that has been replaced. Its finalization fails, is not
  // reported as cancelled and leaves the second stream untouched.
  EXPECT_EQ(sup->request_stream(std::move(*first), false).error(), StreamFinalizeError::Failed);
  auto fin = sup->request_stream(std::move(*second), false);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->text.full, "hello there");
}

TEST_F(SupervisorTest, TenQueuedFeedsThenACancelDeliverNothingMore) {
  WorkerDir dir("stream-cancel");
  // The first feed hangs. The entry after it would answer, so any queued feed that slipped through
  // after the cancellation would show as a callback and a second marker.
  dir.model(R"({"capabilities":{"supports_streaming":true},"stream":{"feeds":[
      {"log":[{"level":3,"text":"feed started"}],"hang":true},
      {"log":[{"level":3,"text":"feed started"}],"update":{"revision":1},"text":{"full":"x"}}]}})");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  Collected got;
  auto h = sup->begin_stream(sup->cancel_epoch(), {}, {}, got.callback());
  ASSERT_TRUE(h);
  // Pushing only queues the samples: all ten calls return although the worker hangs in the first
  // feed.
  for (int i = 0; i < 10; ++i) h->push_samples(std::vector<float>(1600, 0.1f));
  wait_for_marker("feed started");
  int pid = dir.pids().at(0);
  sup->cancel_running();
  auto fin = sup->request_stream(std::move(*h), false);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), StreamFinalizeError::Cancelled);
  EXPECT_EQ(got.size(), 0u);
  // One marker means that the other nine feeds were dropped before reaching a worker.
  EXPECT_EQ(messages(cap, Level::Error, "feed started", "transcribe_worker").size(), 1u);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Cancelling the stream feed by stopping its worker (pid {})", pid)));
  EXPECT_FALSE(pid_alive(pid));
  // Dropped feeds do not bring up a replacement worker either.
  EXPECT_EQ(dir.starts(), 1);
}

TEST_F(SupervisorTest, AHungStreamBeginFailsAfterThirtySecondsAndIsNotCancelled) {
  WorkerDir dir("stream-begin-hang");
  dir.model(R"({"capabilities":{"supports_streaming":true},
                "stream":{"begin":{"log":[{"level":3,"text":"begin started"}],"hang":true}}})");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  auto f = std::async(std::launch::async,
                      [&] { return sup->begin_stream(sup->cancel_epoch(), {}, {}, [](const StreamFed&) {}); });
  wait_for_marker("begin started");
  sup->cancel_running();  // a begin is not a running operation
  EXPECT_FALSE(cap.contains(Level::Info, "Cancelling the"));
  // The cancellation has not shortened the limit: 29 s leave the begin open and the 30th second
  // ends it.
  clock->advance(29s);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  clock->advance(1s);
  auto r = get_within(f);
  ASSERT_FALSE(r);
  // A time-out, not a cancellation, although the epoch was raised while the begin was waiting.
  EXPECT_EQ(r.error(), EngineFailure::failed("transcription worker did not respond within 30s"));
  EXPECT_EQ(messages(cap, Level::Error, "did not answer stream begin within 30s; killed it").size(), 1u);
}

TEST_F(SupervisorTest, TheFinalizationBudgetGrowsWithTheBacklog) {
  WorkerDir dir("stream-backlog");
  // The backlog is audio received but not committed, here 10000 - 0 ms. The "buffered_ms" of 300
  // is set low on purpose of contrast: a budget taken from it would stay at the floor of 120 s.
  dir.model(R"({"capabilities":{"supports_streaming":true},"stream":{
      "feeds":[{"update":{"input_received_ms":10000,"audio_committed_ms":0,"buffered_ms":300}}],
      "finalize":{"log":[{"level":3,"text":"finalize started"}],"hang":true}}})");
  auto sup = start(dir);
  ASSERT_TRUE(sup->request_load(request_for(dir)));
  auto h = sup->begin_stream(sup->cancel_epoch(), {}, {}, [](const StreamFed&) {});
  ASSERT_TRUE(h);
  // Only 0.1 s of audio is really sent, so the 200 s limit must come from the progress the worker
  // reports.
  h->push_samples(std::vector<float>(1600, 0.0f));
  auto f = std::async(std::launch::async, [&] { return sup->request_stream(std::move(*h), false); });
  wait_for_marker("finalize started");
  clock->advance(199s);  // CPU: 10 s of backlog x 20
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  clock->advance(1s);
  auto r = get_within(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamFinalizeError::Failed);
  EXPECT_EQ(messages(cap, Level::Error, "did not answer stream finalize within 200s; killed it").size(), 1u);
}

// The worker's heap may use huge pages; allocator settings the user gave the
// program are passed on, and a huge-page choice of their own stands.
TEST(WorkerAllocator, TunablesAddHugePagesToTheInheritedOnes) {
  // No value means the variable is not set, which must give the same result as an empty one. Other
  // settings are kept in front and joined with a colon, and an inherited huge-page setting, be it
  // 0 or 2, is not added to or replaced.
  struct Row {
    std::optional<std::string> inherited;
    std::string expected;
  } rows[] = {
      {std::nullopt, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(worker_allocator_tunables(row.inherited), row.expected) << row.inherited.value_or("(none)");
  }
}

TEST(SupervisorBudget, TimeoutForSamples) {
  // At 16 samples per millisecond, 3000 ms on the CPU give 3 s x 20 = 60 s, raised to the floor of
  // 120 s, and 10000 ms give 200 s. On the GPU 2 s x 10 = 20 s is raised to 30 s, while 5.5 s give
  // 55 s, so half seconds are not rounded away. These floors are lower than those of a whole run
  // in RunBudgets.
  struct Row {
    const TimeBudget* table;
    std::uint64_t samples;
    Duration expected;
  } rows[] = {
      {&kCpuBudget, 3000 * 16, 120s},        // finalisation with a 3000 ms backlog
      {&kCpuBudget, 10000 * 16, 200s},       // with a 10000 ms backlog
      {&kGpuBudget, 16000 * 2, 30s},
      {&kGpuBudget, 16000 * 5 + 8000, 55s},  // 5.5 s of audio
  };
  for (const auto& r : rows) EXPECT_EQ(timeout_for_samples(*r.table, r.samples), r.expected);
  // The log and error texts rely on this form: whole seconds without a fraction, a fraction only
  // where needed, and milliseconds below one second.
  EXPECT_EQ(debug_duration(12500ms), "12.5s");
  EXPECT_EQ(debug_duration(250ms), "250ms");
  EXPECT_EQ(debug_duration(60s), "60s");
}

}  // namespace
}  // namespace velto::engine_supervisor
